# The UI command layer: the plain command functions, their records and their registration.
add_library(quibex_commands ${QUIBEX_LIB_KIND}
  src/velko_quibex/commands/slot_views.cpp
  src/velko_quibex/commands/cart_views.cpp
  src/velko_quibex/commands/info_json.cpp
  src/velko_quibex/commands/playback_commands.cpp
  src/velko_quibex/commands/trigger_commands.cpp
  src/velko_quibex/commands/slot_edit_commands.cpp
  src/velko_quibex/commands/action_slot_commands.cpp
  src/velko_quibex/commands/layout_commands.cpp
  src/velko_quibex/commands/settings_commands.cpp
  src/velko_quibex/commands/device_commands.cpp
  src/velko_quibex/commands/output_status.cpp
  src/velko_quibex/commands/job_commands.cpp
  src/velko_quibex/commands/preview_commands.cpp
  src/velko_quibex/commands/recording_commands.cpp
  src/velko_quibex/commands/recorder_service.cpp
  src/velko_quibex/commands/streamdeck_app.cpp
  src/velko_quibex/commands/lock_out.cpp
  src/velko_quibex/commands/register_commands.cpp
  src/velko_quibex/commands/combined_commands.cpp
  src/velko_quibex/commands/grid_commands.cpp
  src/velko_quibex/commands/media_commands.cpp
  src/velko_quibex/commands/save_target.cpp
  src/velko_quibex/commands/import_commands.cpp
  src/velko_quibex/commands/pack_commands.cpp
  src/velko_quibex/commands/spoton_commands.cpp
  src/velko_quibex/commands/menu_commands.cpp
  src/velko_quibex/commands/project_commands.cpp
  src/velko_quibex/commands/database_repair_commands.cpp
  src/velko_quibex/commands/audit_commands.cpp
  src/velko_quibex/commands/preferences_commands.cpp
  src/velko_quibex/commands/clip_editor_commands.cpp
  src/velko_quibex/commands/playlist_gang_commands.cpp
  src/velko_quibex/commands/stems_commands.cpp
  src/velko_quibex/commands/program_commands.cpp
  src/velko_quibex/commands/contract.cpp
  src/velko_quibex/commands/registry.cpp)
target_include_directories(quibex_commands PUBLIC src)
target_link_libraries(quibex_commands PUBLIC quibex_core Threads::Threads)
target_link_libraries(quibex_shell PUBLIC quibex_commands)

if(QUIBEX_TESTS AND NOT QUIBEX_FUZZ)
  include(${PROJECT_SOURCE_DIR}/cmake/tests.cmake)
  quibex_add_tests(${CMAKE_CURRENT_SOURCE_DIR}/src/velko_quibex/commands/tests quibex_commands)
  file(GLOB _command_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/velko_quibex/commands/tests/*_test.cpp")
  foreach(_src IN LISTS _command_tests)
    get_filename_component(_name "${_src}" NAME_WE)
    target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR}/quibex-core/tests)
  endforeach()
  # The stem commands' tests run the tiny model of the separation library's tests.
  target_include_directories(stems_commands_test PRIVATE ${PROJECT_SOURCE_DIR}/stem-splitter-core/tests)
  stem_splitter_place_runtime(stems_commands_test)
endif()
