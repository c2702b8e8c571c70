# The page's command contract: a TypeScript module of every registered command with the
# arguments it reads, written by a small program over the command registry whenever that
# program (and so the registry) changes. The UI bundle imports it and the UI's type check
# checks the page's calls against it, in the build and in the UI tests.
# QUIBEX_CONTRACT_PROGRAM names a contract program built already (by another build folder of the
# same sources): the build-graph test uses it so as not to compile the command layer again.
set(QUIBEX_CONTRACT_PROGRAM "" CACHE FILEPATH "A built quibex-command-contract to use instead of building one")
if(QUIBEX_CONTRACT_PROGRAM)
  set(_quibex_contract_program "${QUIBEX_CONTRACT_PROGRAM}")
else()
  add_executable(quibex-command-contract contract/command_contract_main.cpp)
  target_link_libraries(quibex-command-contract PRIVATE quibex_commands)
  set(_quibex_contract_program quibex-command-contract)
endif()

set(COMMAND_CONTRACT_JSON "${CMAKE_CURRENT_BINARY_DIR}/command_contract.json")
# The files are rewritten only when their text changes; the stamp records that the step ran.
# All three are the step's outputs, so that every generator knows the rule that makes the
# contract the page reads.
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp" "${COMMAND_CONTRACT_TS}" "${COMMAND_CONTRACT_JSON}"
  COMMAND ${_quibex_contract_program} "${COMMAND_CONTRACT_TS}" "${COMMAND_CONTRACT_JSON}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp"
  DEPENDS ${_quibex_contract_program}
  COMMENT "Writing the page's command contract"
  VERBATIM)
add_custom_target(command_contract DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/command_contract.stamp"
                                           "${COMMAND_CONTRACT_TS}" "${COMMAND_CONTRACT_JSON}")
# The UI bundle imports the contract.
add_dependencies(quibex_ui_bundle command_contract)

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
add_dependencies(ui_typecheck quibex_ui_bundle)

# The same table inside the program: its registry checks every call's arguments against it.
# The embedding is a target of its own, run after the contract's and before the shell, so that
# the shell compiles the file without ever holding the contract step's rule (each step keeps one
# rule, in one target, whatever the generator). The file is rewritten only when its text changes.
set(COMMAND_CONTRACT_CPP "${CMAKE_CURRENT_BINARY_DIR}/command_contract_table.cpp")
add_custom_target(command_contract_table
  COMMAND "${CMAKE_COMMAND}" -DJSON=${COMMAND_CONTRACT_JSON} -DOUT=${COMMAND_CONTRACT_CPP}
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_contract.cmake"
  BYPRODUCTS "${COMMAND_CONTRACT_CPP}"
  COMMENT "Embedding the command contract"
  VERBATIM)
add_dependencies(command_contract_table command_contract)
add_dependencies(quibex_shell command_contract_table)
target_sources(quibex_shell PRIVATE "${COMMAND_CONTRACT_CPP}")
