# vesk_add_test(<name> SOURCES ... [LIBS ...] [CONCURRENCY])
#
# Builds a GoogleTest binary and registers each of its tests with CTest.
# CONCURRENCY marks tests that exercise threads; they also run under
# ThreadSanitizer (ctest -L concurrency).
if(VESK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(vesk_add_test name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                        GTest::gmock Threads::Threads)
  # One label per test: gtest_discover_tests flattens a list of them.
  set(label unit)
  if(ARG_CONCURRENCY)
    set(label concurrency)
  endif()
  # NO_PRETTY_VALUES: a case is named by its suite's name generator alone,
  # not followed by the bytes of its parameter.
  # A developer's ANDROID_LOG_TAGS would hide the log lines that tests read
  # from the daemons they start.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${label} TIMEOUT 300
                                  ENVIRONMENT_MODIFICATION ANDROID_LOG_TAGS=unset:)
endfunction()
