#pragma once

// The command registry: the one table through which the UI bridge (and later the other
// remote inputs) reach the command layer. A command has a name, a kind and a handler that
// takes a JSON object of arguments and returns a JSON result or an error text.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quibex_json/value.hpp"

namespace velko_quibex::commands {

// How a command may be run.
//  Quick    - takes the state lock briefly; run at once on the caller's thread.
//  Blocking - may wait on files, devices or dialogs; run on a caller that may block.
//  LongJob  - runs for seconds or more (imports, conversions); the reply comes when it ends.
//  Stop     - stops sound (everything, a slot, an output, a gang), and the controls that stop
//             a playing slot (a click on its card, its key): takes the state lock briefly, or
//             hands the stop to the action runner, and returns. Run on a lane of its own that
//             shares no thread or queue with anything that may wait on files, devices,
//             networks or dialogs, so that no amount of such work delays it.
enum class Kind { Quick, Blocking, LongJob, Stop };

struct Error {
    std::string text;
};
using Result = std::variant<quibex_json::Value, Error>;
using Handler = std::function<Result(const quibex_json::Value& args)>;

struct Command {
    Kind kind = Kind::Quick;
    Handler handler;
};

// One argument a command reads, as the contract names it: its name, its type ("integer",
// "number", "bool", "text", "path", "text_list", "choice" or "record") and whether the command
// asks for it.
struct ArgumentSpec {
    std::string name;
    std::string type;
    bool required = false;
};

class Registry {
public:
    // Adds or replaces a command.
    void add(std::string name, Kind kind, Handler handler);
    bool contains(std::string_view name) const;
    std::optional<Kind> kind_of(std::string_view name) const;
    std::vector<std::string> names() const;
    // Commands whose arguments may be large (records, lists): the others' arguments always fit
    // in a few kilobytes, and a caller may refuse more without reading it.
    void allow_large_arguments(std::string_view name);
    bool takes_large_arguments(std::string_view name) const;
    // The arguments each command takes, from the contract the build writes (an object of
    // command names, each with "args": [{"name", "type", "required"}]). A command that has
    // them refuses, before it runs, an argument it does not take or one of the wrong type,
    // with an error naming it; nothing is changed then. False when the table cannot be read.
    bool set_argument_table(const quibex_json::Value& table);
    void set_arguments(std::string_view name, std::vector<ArgumentSpec> arguments);
    // Runs a command; an unknown name, non-object arguments, an argument the command does not
    // take or of the wrong type, or a handler that throws give an error text, never an exception.
    Result call(std::string_view name, const quibex_json::Value& args) const;

private:
    mutable std::mutex m_;
    std::map<std::string, Command, std::less<>> commands_;
    std::map<std::string, std::vector<ArgumentSpec>, std::less<>> arguments_;
    std::set<std::string, std::less<>> large_arguments_;
};

// Helpers for handlers: the argument of that name with that type, or none.
// Waits, without the state lock, for the save that the edits of this thread asked for last
// (taking it, so the registry does not wait again): the error an answer gives when that save
// failed or the disk has not answered in time; none when it is in the file or none was asked.
std::optional<std::string> wait_for_own_save();

const quibex_json::Value* arg(const quibex_json::Value& args, std::string_view name);
std::optional<std::string> arg_string(const quibex_json::Value& args, std::string_view name);

}  // namespace velko_quibex::commands
