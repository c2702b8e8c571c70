#pragma once

// The command contract as the build wrote it (commands/contract.hpp): the JSON table of every
// command with the arguments it reads and their types. The program gives it to its registry,
// which then refuses an argument a command does not take, or of the wrong type.

#include <string_view>

namespace velko_quibex::commands::contract {

std::string_view command_table_json();

}  // namespace velko_quibex::commands::contract
