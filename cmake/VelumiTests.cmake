# velumi_add_tests(<folder> LIBS <targets...>)
# Every <folder>/*_test.cpp becomes its own GoogleTest program, so one module's tests
# build and fail on their own. Tests find their fixtures through VELUMI_SOURCE_DIR.
# Programs named in VELUMI_THREAD_TESTS get the label "threads" and are what the target
# velumi_thread_tests builds (the ThreadSanitizer run).
include(${CMAKE_CURRENT_LIST_DIR}/ThreadTests.cmake)
function(velumi_add_tests folder)
  if(NOT VELUMI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  file(GLOB test_support CONFIGURE_DEPENDS ${folder}/support/*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${test_support})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      VELUMI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VELUMI_TEST_FIXTURES="${folder}/fixtures")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(thread_label)
    if(name IN_LIST VELUMI_THREAD_TESTS)
      set(thread_label LABELS threads)
      add_dependencies(velumi_thread_tests ${name})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      PROPERTIES
        ${thread_label}
        TIMEOUT 300
        # One variable only: gtest_discover_tests keeps the first of a list. The sanitizers'
        # other options and suppression files come from scripts/sanitizer-env.sh.
        ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endfunction()
include(GoogleTest)
