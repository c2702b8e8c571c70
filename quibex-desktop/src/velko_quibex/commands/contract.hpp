#pragma once

// The page's contract with the command layer, taken from the registry: every command's name,
// how it runs, the lane a page sends it in, and the arguments it reads with their types. The
// build writes it out as a TypeScript module that types the page's bridge client, so that a
// call with an unknown command, or a misspelt, missing or mistyped argument, fails the page's
// build instead of doing nothing in front of the user.
//
// The arguments are found by calling each command: its readers note on the argument log what
// they read (arguments.hpp). Finding them runs the commands, so it is done on a show of its
// own (a scratch folder, a null audio host), never on the user's.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands::contract {

struct Argument {
    arguments::ArgumentRead read;
    // Asked for: the command answers "Missing argument" without it.
    bool required = false;
};

// How a page sends a command.
//  Ordered - changes the show: sent after the page's earlier ordered commands have been
//            applied, and holds the later ones until it has been applied itself.
//  After   - sent once the earlier ordered commands have been applied, but holds nothing back:
//            reads (they see what the page changed before), long jobs, the pickers.
//  Now     - the operator's controls (triggers, stops, the tone, the page flip, the lock-out):
//            sent at once, never behind an edit.
enum class Lane { Ordered, After, Now };

Lane lane_of(std::string_view name, Kind kind);

struct CommandEntry {
    std::string name;
    Kind kind = Kind::Quick;
    Lane lane = Lane::Ordered;
    std::vector<Argument> arguments;
};

// The arguments a command reads, in the order it first reads them: the command is called with
// none, then with each argument it reports missing set to a value its reader accepts, until it
// asks for nothing more; the optional ones are those its readers noted on that last call. An
// error text when the command asks for an argument that no reader noted.
std::variant<std::vector<Argument>, std::string> discover(const Registry& registry, const std::string& name);

// Every command of the registry, by name; the first command whose arguments cannot be found
// gives the error.
std::variant<std::vector<CommandEntry>, std::string> describe(const Registry& registry);

// The TypeScript module: the argument types per command (`CommandArgs`) and, for the bridge
// client and the tests, each command's kind, lane and arguments (`COMMANDS`).
std::string typescript(const std::vector<CommandEntry>& commands);
// The same table as JSON, for tests that are not written in TypeScript.
std::string json(const std::vector<CommandEntry>& commands);

}  // namespace velko_quibex::commands::contract
