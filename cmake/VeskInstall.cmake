# The client SDK: `cmake --install <build> --prefix <dir>` puts the interface's
# headers (the generated NDK stubs), the host binder NDK's headers and
# libraries, the host daemon, the tools, the test kit and a CMake package
# under <dir>, so that a camera-side client builds and tests out of tree:
#   find_package(veskservice REQUIRED)
#   target_link_libraries(my_client PRIVATE veskservice::client)
# It installs what `cmake --build <build>` built, and says so before it
# installs anything when a piece is missing.
# What is not the project's own by name lives under a veskservice/
# subdirectory, so that the prefix can be shared with anything else:
#   bin/veskctl  bin/veskdisplay  bin/veskplot
#   bin/veskservice                            the host daemon, simulated sensors
#   bin/veskservice_fast                       the same without the start-up pause (the kit's)
#   include/aidl/android/vesk/*.h              the interface
#   include/veskservice/client_constants.h     its modes, result codes, Event layouts
#   include/veskservice/android/binder_*.h     the host binder NDK
#   bin/vesksim                                the shell's control of a host daemon's world
#   include/veskservice/testing/*.h            the test kit (world.h: the daemon's world)
#   include/aidl/vesk/sim/*.h                  the world's control interface (host only)
#   include/veskservice/sim_control/client.h   finding it
#   lib/veskservice/lib*.a                     binder_ndk, the host's logger, the stubs, the test kit
#   lib/cmake/veskservice/                     the package
#   share/veskservice/aidl/                    the .aidl files
#   share/veskservice/scenes/                  the daemon's bundled traces
#   share/doc/veskservice/                     the README and the example client
# A client's tests start a private daemon with veskservice::testing.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veskservice)
set(VESK_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/veskservice)

# Everything built that the install takes: checked first, so that an install
# from a partial build (scripts/run.sh builds only the daemon and its tools)
# stops before it has installed anything, and says what to run.
set(vesk_sdk_built veskservice veskservice_fast veskctl veskdisplay vesksim vesk_testing
                   vesk_aidl_ndk vesk_sim_control_client vesk_sim_control_aidl binder_ndk vesk_host_log)
set(vesk_sdk_files "")
foreach(target IN LISTS vesk_sdk_built)
  list(APPEND vesk_sdk_files "$<TARGET_FILE:${target}>")
endforeach()
install(CODE "
  set(missing \"\")
  foreach(file IN ITEMS ${vesk_sdk_files})
    if(NOT EXISTS \"\${file}\")
      string(APPEND missing \"\n  \${file}\")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR \"The SDK is not built completely; nothing was installed. Build it first:\n  cmake --build ${CMAKE_BINARY_DIR}\nMissing:\${missing}\")
  endif()")

# What a client links: the interface's stubs and constants, and the binder NDK.
add_library(vesk_client INTERFACE)
target_link_libraries(vesk_client INTERFACE vesk_aidl_ndk vesk_client_constants binder_ndk)
set_target_properties(vesk_client PROPERTIES EXPORT_NAME client)
add_library(veskservice::client ALIAS vesk_client)

# The binder NDK is static; liblog and libbase come with it for the link:
# Debian's (android-liblog, android-libbase), found again by the package, and
# the host's logger over them.
install(TARGETS vesk_client vesk_aidl_ndk vesk_client_constants binder_ndk log base vesk_host_log
        EXPORT veskserviceTargets
        ARCHIVE DESTINATION ${VESK_LIB_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/VeskPlatformLibraries.cmake DESTINATION ${VESK_CMAKE_DIR})
install(TARGETS veskctl veskdisplay EXPORT veskserviceTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/veskplot/veskplot.py
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME veskplot)

# The daemon with its simulated sensors, and the test kit that runs it.
set(VESK_SCENES_DIR ${CMAKE_INSTALL_DATADIR}/veskservice/scenes)
install(TARGETS veskservice veskservice_fast EXPORT veskserviceTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vesk_testing EXPORT veskserviceTargets ARCHIVE DESTINATION ${VESK_LIB_DIR})
# The simulated world's control service, as the kit and vesksim reach it.
install(TARGETS vesk_sim_control_client vesk_sim_control_aidl EXPORT veskserviceTargets
        ARCHIVE DESTINATION ${VESK_LIB_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/sim_control/include/sim_control
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veskservice)
get_target_property(vesk_sim_aidl_include vesk_sim_control_aidl VESK_AIDL_INCLUDE_DIR)
install(DIRECTORY ${vesk_sim_aidl_include}/aidl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/sim_control/aidl/vesk/sim/ISimControl.aidl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/veskservice/aidl/vesk/sim)
install(TARGETS vesksim EXPORT veskserviceTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/testing/include/veskservice
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/sensors/scenes/ DESTINATION ${VESK_SCENES_DIR}
        FILES_MATCHING PATTERN "*.jsonl")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/binder_ndk/include/android
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veskservice)
get_target_property(vesk_aidl_include vesk_aidl_ndk VESK_AIDL_INCLUDE_DIR)
install(DIRECTORY ${vesk_aidl_include}/aidl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/camera/veskservice/aidl/include/veskservice/client_constants.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veskservice)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/camera/veskservice/aidl/android
        DESTINATION ${CMAKE_INSTALL_DATADIR}/veskservice/aidl
        FILES_MATCHING PATTERN "*.aidl")

# The SDK's docs: the README (its SDK section) and the example client.
set(VESK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/veskservice)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VESK_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${VESK_DOC_DIR}/examples
        FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h" PATTERN "CMakeLists.txt")

install(EXPORT veskserviceTargets NAMESPACE veskservice:: DESTINATION ${VESK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veskserviceConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veskserviceConfig.cmake
  INSTALL_DESTINATION ${VESK_CMAKE_DIR}
  PATH_VARS VESK_SCENES_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veskserviceConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veskserviceConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/veskserviceConfigVersion.cmake
        DESTINATION ${VESK_CMAKE_DIR})
