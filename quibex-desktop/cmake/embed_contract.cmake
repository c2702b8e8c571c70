# Writes the command contract's JSON table into a C++ source, so that the program checks the
# arguments of every command against the same table the page is checked against.
#   cmake -DJSON=<table.json> -DOUT=<file.cpp> -P embed_contract.cmake
file(READ "${JSON}" text)
set(body "// Made by the build from the command contract; do not edit.\n#include \"velko_quibex/commands/contract_table.hpp\"\n\nnamespace velko_quibex::commands::contract {\n\nstd::string_view command_table_json() {\n    return R\"QBXCONTRACT(${text})QBXCONTRACT\";\n}\n\n}  // namespace velko_quibex::commands::contract\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
