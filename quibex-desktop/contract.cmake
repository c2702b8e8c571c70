# The page's command contract: a TypeScript module of every registered command with the
# arguments it reads, written by a small program over the command registry whenever that
# program (and so the registry) changes. The UI bundle imports it and the UI's type check
# checks the page's calls against it, in the build and in the UI tests.
add_executable(quibex-command-contract contract/command_contract_main.cpp)
target_link_libraries(quibex-command-contract PRIVATE quibex_commands)

set(COMMAND_CONTRACT_JSON "${CMAKE_CURRENT_BINARY_DIR}/command_contract.json")
# The files are rewritten only when their text changes, so the stamp is what the build tracks.
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp"
  BYPRODUCTS "${COMMAND_CONTRACT_TS}" "${COMMAND_CONTRACT_JSON}"
  COMMAND quibex-command-contract "${COMMAND_CONTRACT_TS}" "${COMMAND_CONTRACT_JSON}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp"
  DEPENDS quibex-command-contract
  COMMENT "Writing the page's command contract"
  VERBATIM)
add_custom_target(command_contract DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp")
# The UI bundle, embedded in the shell, imports the contract.
add_dependencies(quibex_shell command_contract)

# The page and its tests type-checked against the contract: a call the registry does not
# answer fails the build. After the bundle, whose step installs the UI's packages.
file(GLOB_RECURSE UI_TEST_SOURCES CONFIGURE_DEPENDS "${UI_DIR}/tests/*")
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/ui_typecheck.stamp"
  COMMAND "${CMAKE_COMMAND}" -DDIR=${UI_DIR} -DSCRIPT=typecheck -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/npm_run.cmake"
  COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_CURRENT_BINARY_DIR}/ui_typecheck.stamp"
  DEPENDS "${UI_EMBED}" ${UI_SOURCES} ${UI_TEST_SOURCES} "${COMMAND_CONTRACT_TS}" "${UI_DIR}/tsconfig.json"
  COMMENT "Checking the page's calls against the command contract"
  VERBATIM)
add_custom_target(ui_typecheck ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/ui_typecheck.stamp")

# The same table inside the program: its registry checks every call's arguments against it.
set(COMMAND_CONTRACT_CPP "${CMAKE_CURRENT_BINARY_DIR}/command_contract_table.cpp")
add_custom_command(
  OUTPUT "${COMMAND_CONTRACT_CPP}"
  COMMAND "${CMAKE_COMMAND}" -DJSON=${COMMAND_CONTRACT_JSON} -DOUT=${COMMAND_CONTRACT_CPP}
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_contract.cmake"
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_contract.cmake"
  COMMENT "Embedding the command contract"
  VERBATIM)
target_sources(quibex_shell PRIVATE "${COMMAND_CONTRACT_CPP}")
