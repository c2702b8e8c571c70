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
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
