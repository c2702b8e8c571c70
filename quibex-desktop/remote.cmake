# The HTTP server under the HTTP JSON API and the UI bridge: Boost.Beast's request parser on
# Boost.Asio (epoll), header-only.
find_package(Boost 1.74 REQUIRED)
# The worker-thread support (run_worker, failure reports) lives here, once, for the HTTP server's
# threads and the remote inputs alike.
add_library(quibex_http ${QUIBEX_LIB_KIND}
  src/velko_quibex/remote/worker_support.cpp
  src/velko_quibex/http/message.cpp
  src/velko_quibex/http/request_parser.cpp
  src/velko_quibex/http/work_pool.cpp
  src/velko_quibex/http/server.cpp
  src/velko_quibex/http/connection_quotas.cpp
  src/velko_quibex/http/connection_request.cpp
  src/velko_quibex/http/connection_response.cpp)
target_include_directories(quibex_http PUBLIC src)
target_compile_definitions(quibex_http PUBLIC BOOST_BEAST_USE_STD_STRING_VIEW BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(quibex_http PUBLIC quibex_core Boost::headers Threads::Threads)
if(QUIBEX_TESTS)
  # The test build can make a listener thread fail on purpose (QUIBEX_TEST_WORKER_FAULT).
  target_compile_definitions(quibex_http PRIVATE QUIBEX_TEST_HOOKS)
endif()

# The remote-control servers (OSC listener, HTTP JSON API) and the MIDI, MTC and LTC readers.
add_library(quibex_remote ${QUIBEX_LIB_KIND}
  src/velko_quibex/remote/controller_page.cpp
  src/velko_quibex/osc_control.cpp
  src/velko_quibex/open_control_api.cpp
  src/velko_quibex/remote/midi_input.cpp
  src/velko_quibex/midi_control.cpp
  src/velko_quibex/mtc_control.cpp
  src/velko_quibex/ltc_control.cpp)
target_include_directories(quibex_remote PUBLIC src)
if(QUIBEX_TESTS)
  # The test build can make a listener thread fail on purpose (QUIBEX_TEST_WORKER_FAULT).
  target_compile_definitions(quibex_remote PRIVATE QUIBEX_TEST_HOOKS)
endif()
# The web controller's page and icon are linked in from web/, its fonts from their packages:
# the UI's npm packages (installed by the UI bundle's build step) and Debian's DejaVu.
set(_quibex_web_dir "${CMAKE_CURRENT_SOURCE_DIR}/web")
set(_quibex_ui_modules "${CMAKE_CURRENT_SOURCE_DIR}/ui/node_modules")
set(_quibex_font_outfit "${_quibex_ui_modules}/@fontsource/outfit/files/outfit-latin-400-normal.woff2")
set(_quibex_font_symbols
    "${_quibex_ui_modules}/@fontsource/material-symbols-rounded/files/material-symbols-rounded-latin-400-normal.woff2")
set(_quibex_font_digits "${_quibex_ui_modules}/dseg/fonts/DSEG7-Classic/DSEG7Classic-Regular.ttf")
set(_quibex_font_mono "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf")
file(GLOB_RECURSE _quibex_web_files CONFIGURE_DEPENDS "${_quibex_web_dir}/*")
set_source_files_properties(src/velko_quibex/remote/controller_page.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUIBEX_WEB_DIR=\"${_quibex_web_dir}\";QUIBEX_FONT_OUTFIT=\"${_quibex_font_outfit}\";QUIBEX_FONT_SYMBOLS=\"${_quibex_font_symbols}\";QUIBEX_FONT_DIGITS=\"${_quibex_font_digits}\";QUIBEX_FONT_MONO=\"${_quibex_font_mono}\""
  OBJECT_DEPENDS "${_quibex_web_files};${UI_EMBED}")
# The npm fonts exist once the UI bundle has been built (its step runs npm ci).
add_dependencies(quibex_remote quibex_ui_bundle)
target_link_libraries(quibex_remote PUBLIC quibex_core drevo_ltc quibex_http Threads::Threads)
if(TARGET quibex_commands)
  target_link_libraries(quibex_remote PUBLIC quibex_commands)
endif()
# RtMidi backs the MIDI inputs when it is installed; without it no MIDI port opens.
pkg_check_modules(REMOTE_RTMIDI IMPORTED_TARGET rtmidi)
if(REMOTE_RTMIDI_FOUND)
  target_link_libraries(quibex_remote PUBLIC PkgConfig::REMOTE_RTMIDI)
endif()
target_link_libraries(quibex_shell PUBLIC quibex_remote)

if(QUIBEX_TESTS AND NOT QUIBEX_FUZZ)
  include(${PROJECT_SOURCE_DIR}/cmake/tests.cmake)
  quibex_add_tests(${CMAKE_CURRENT_SOURCE_DIR}/src/velko_quibex/remote_tests quibex_remote)
  # The tests run a real show on NullHost with the core's test fixtures.
  file(GLOB _remote_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/velko_quibex/remote_tests/*_test.cpp")
  foreach(_src IN LISTS _remote_tests)
    get_filename_component(_name "${_src}" NAME_WE)
    target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR}/quibex-core/tests
                                               ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endforeach()
endif()

# The LTC reader's audio test feeds signals made by libltc's encoder (a test peer only).
if(QUIBEX_TESTS AND NOT QUIBEX_FUZZ AND TARGET ltc_reader_test)
  pkg_check_modules(REMOTE_LTC IMPORTED_TARGET ltc)
  if(REMOTE_LTC_FOUND)
    target_link_libraries(ltc_reader_test PRIVATE PkgConfig::REMOTE_LTC)
    target_include_directories(ltc_reader_test PRIVATE ${PROJECT_SOURCE_DIR}/drevo-ltc/tests)
    target_compile_definitions(ltc_reader_test PRIVATE QUIBEX_HAVE_LTC_ENCODER=1)
  endif()
endif()

# Benchmarks of the remote inputs over loopback; they need this library, so they live here
# rather than under bench/.
if(QUIBEX_BENCH AND NOT QUIBEX_FUZZ)
  find_package(benchmark QUIET)
endif()
if(QUIBEX_BENCH AND NOT QUIBEX_FUZZ AND benchmark_FOUND)
  add_executable(remote_inputs_bench src/velko_quibex/remote_bench/remote_inputs_bench.cpp)
  target_include_directories(remote_inputs_bench PRIVATE ${PROJECT_SOURCE_DIR}/quibex-core/tests)
  target_link_libraries(remote_inputs_bench PRIVATE quibex_remote benchmark::benchmark benchmark::benchmark_main)
  # Beside the core's benchmarks, so that `make bench` runs it with them.
  set_target_properties(remote_inputs_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
