# The platform's liblog and libbase as Debian ships them (android-liblog,
# android-libbase; headers from their -dev packages), as two imported targets:
#   vesk::platform_log    <log/log.h>, <android/log.h>, liblog.so
#   vesk::platform_base   <android-base/*.h>, libbase.so
# Used by the build and by the installed package alike. Sets
# VESK_PLATFORM_LIBRARIES_FOUND and, when false, VESK_PLATFORM_LIBRARIES_MISSING
# (what is missing, with the packages to install). With VESK_PLATFORM_LINK_ONLY
# set, the targets give the libraries alone: a client of the installed package
# links them but includes none of their headers (their -dev packages).
set(_vesk_android_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_library(VESK_PLATFORM_LOG_LIBRARY NAMES log PATHS ${_vesk_android_libdir} NO_DEFAULT_PATH)
find_library(VESK_PLATFORM_BASE_LIBRARY NAMES base PATHS ${_vesk_android_libdir} NO_DEFAULT_PATH)
if(NOT VESK_PLATFORM_LINK_ONLY)
  find_path(VESK_PLATFORM_INCLUDE_DIR NAMES log/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
endif()

set(VESK_PLATFORM_LIBRARIES_FOUND TRUE)
set(VESK_PLATFORM_LIBRARIES_MISSING "")
if(NOT VESK_PLATFORM_LOG_LIBRARY OR NOT VESK_PLATFORM_BASE_LIBRARY)
  set(VESK_PLATFORM_LIBRARIES_FOUND FALSE)
  set(VESK_PLATFORM_LIBRARIES_MISSING
      "liblog.so or libbase.so not found in ${_vesk_android_libdir}: install the Debian packages android-liblog and android-libbase")
elseif(NOT VESK_PLATFORM_LINK_ONLY AND
       NOT EXISTS "${VESK_PLATFORM_INCLUDE_DIR}/android-base/logging.h")
  set(VESK_PLATFORM_LIBRARIES_FOUND FALSE)
  set(VESK_PLATFORM_LIBRARIES_MISSING
      "<log/log.h> or <android-base/logging.h> not found in /usr/include/android: install the Debian packages android-liblog-dev and android-libbase-dev")
endif()

if(VESK_PLATFORM_LIBRARIES_FOUND AND NOT TARGET vesk::platform_log)
  add_library(vesk::platform_log SHARED IMPORTED)
  set_target_properties(vesk::platform_log PROPERTIES IMPORTED_LOCATION ${VESK_PLATFORM_LOG_LIBRARY})
  add_library(vesk::platform_base SHARED IMPORTED)
  set_target_properties(vesk::platform_base PROPERTIES
                        IMPORTED_LOCATION ${VESK_PLATFORM_BASE_LIBRARY}
                        INTERFACE_LINK_LIBRARIES vesk::platform_log)
  if(NOT VESK_PLATFORM_LINK_ONLY)
    # Imported include directories are system ones: the headers' own warnings
    # (clang pragmas under g++) stay out of the -Werror build.
    set_target_properties(vesk::platform_log vesk::platform_base PROPERTIES
                          INTERFACE_INCLUDE_DIRECTORIES ${VESK_PLATFORM_INCLUDE_DIR})
  endif()
endif()
unset(_vesk_android_libdir)
