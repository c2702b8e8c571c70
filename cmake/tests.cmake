# quibex_add_tests(<dir> <libs...>): one GoogleTest program per *_test.cpp file, so a
# module's tests build and fail on their own.
function(quibex_add_tests dir)
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      QUIBEX_PROBE_PATH="$<TARGET_FILE:quibex-probe>"
      QUIBEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # One CTest entry per program: starting a sanitized program costs more than most of its
    # cases, so each program runs all of its cases in one process.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
