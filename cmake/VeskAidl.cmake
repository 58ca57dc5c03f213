# vesk_aidl_ndk_library(<target> ROOT <dir> PACKAGE <path/of/package> INTERFACES ... PARCELABLES ...)
#
# Generates the NDK stubs of the given .aidl files with Debian's `aidl --lang=ndk`
# at build time and builds them into a static library linked to binder_ndk.
# The generated sources are never checked in.
find_program(VESK_AIDL aidl REQUIRED)

function(vesk_aidl_ndk_library target)
  cmake_parse_arguments(ARG "" "ROOT;PACKAGE" "INTERFACES;PARCELABLES" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(sources)
  foreach(type IN LISTS ARG_INTERFACES ARG_PARCELABLES)
    set(aidl_file ${ARG_ROOT}/${ARG_PACKAGE}/${type}.aidl)
    if(type IN_LIST ARG_INTERFACES)
      string(REGEX REPLACE "^I" "" stem ${type})
    else()
      set(stem ${type})
    endif()
    set(outputs
        ${gen}/src/${ARG_PACKAGE}/${type}.cpp
        ${gen}/include/aidl/${ARG_PACKAGE}/${type}.h
        ${gen}/include/aidl/${ARG_PACKAGE}/Bn${stem}.h
        ${gen}/include/aidl/${ARG_PACKAGE}/Bp${stem}.h)
    set(initialise_fields)
    if(type IN_LIST ARG_PARCELABLES)
      # This generator leaves a parcelable's scalar fields uninitialised, so a
      # stub's own out record would carry stack bytes into a reply; newer
      # generators zero them, and so do we.
      set(initialise_fields
          COMMAND sed -i -E
                  "s/^(  (char16_t|int8_t|int32_t|int64_t|float|double|bool) [A-Za-z0-9_]+)\;$/\\1 = {}\;/"
                  ${gen}/include/aidl/${ARG_PACKAGE}/${type}.h)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${VESK_AIDL} --lang=ndk -I ${ARG_ROOT} -h ${gen}/include -o ${gen}/src ${aidl_file}
      ${initialise_fields}
      DEPENDS ${aidl_file} ${VESK_AIDL}
      COMMENT "aidl --lang=ndk ${type}.aidl"
      VERBATIM)
    # Headers too: every unit may include every other type's headers, so all
    # of them must exist before any unit compiles.
    list(APPEND sources ${outputs})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${gen}/include>
                                               $<INSTALL_INTERFACE:include>)
  # For the install rules of the client SDK.
  set_target_properties(${target} PROPERTIES VESK_AIDL_INCLUDE_DIR ${gen}/include)
  target_link_libraries(${target} PUBLIC binder_ndk)
endfunction()
