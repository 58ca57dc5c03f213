if(VESK_SANITIZE STREQUAL "address")
  set(_vesk_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
elseif(VESK_SANITIZE STREQUAL "thread")
  set(_vesk_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(VESK_SANITIZE STREQUAL "fuzzer")
  # clang: libFuzzer's coverage in every library, with ASan + UBSan.
  set(_vesk_san_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
elseif(NOT VESK_SANITIZE STREQUAL "")
  message(FATAL_ERROR
          "VESK_SANITIZE must be empty, address, thread or fuzzer, not '${VESK_SANITIZE}'")
endif()
if(_vesk_san_flags)
  add_compile_options(${_vesk_san_flags} -g)
  add_link_options(${_vesk_san_flags})
endif()
