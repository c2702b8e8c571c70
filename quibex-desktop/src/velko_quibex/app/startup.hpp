#pragma once

// The steps of start-up that do not need the window: where ONNX Runtime lies, the legacy
// database carry-over, the data folder and the install-location rule.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velko_quibex::app {

inline constexpr const char* PRODUCT_NAME = "Quibex";
inline constexpr const char* VERSION = "0.7.6";
inline constexpr const char* WINDOW_TITLE = "Velko Quibex \u2014 Sound Cart Player for Live Broadcast and Stage";
inline constexpr const char* ONNX_RUNTIME_FILE = "libonnxruntime.so";
inline constexpr const char* DATABASE_FILE = "quibex.db";

// Shown when updates cannot replace the install folder (start-up line, "Check for Updates").
inline constexpr const char* UPDATES_UNAVAILABLE_NOTICE =
    "Quibex cannot update itself: the folder that holds the Quibex folder is not writable. Move the Quibex "
    "folder into a folder you can write to and restart.";

// The running program's path (/proc/self/exe), none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// Unless ORT_DYLIB_PATH is set to valid UTF-8, points it at libonnxruntime.so beside the
// executable when that file exists. With DEBUG_STEMS set, reports what it did on stderr.
void locate_onnx_runtime(const std::optional<std::filesystem::path>& exe);

// When the database is missing and a legacy one lies beside the executable: copy it (with its
// side files) into place and rename the legacy files to *.legacy. Failures print one line.
void carry_over_legacy_database(const std::filesystem::path& db_path,
                                const std::optional<std::filesystem::path>& exe_dir);

// The install rule: the program is a self-contained folder with the executable at its top, and
// an update replaces that folder, so updates are possible when the folder's parent can be
// written by this user. Returns the problem text (naming the parent folder), or none; none as
// well when the program's path is not known.
std::optional<std::string> install_location_problem(const std::optional<std::filesystem::path>& exe_canonical);

// The database-failure dialog's text. It never advises deleting the database: a file that is
// not a database is moved aside at the open, so what is left is a matter of the disk or of
// permissions, and the file holds every show.
std::string database_failure_message(const std::string& error, bool disk_full, bool held_elsewhere = false);
// The dialog's text when the file at the database's place is another program's database: it
// is left as it is, and Quibex does not start on it.
std::string foreign_database_message(const std::string& error);

// One Quibex per data folder: an exclusive lock (flock) on the folder of the database and on
// this file in it, taken before the database is touched and held until the process ends.
inline constexpr const char* INSTANCE_LOCK_FILE = "quibex.lock";
// Takes the lock; false when another process holds it. A lock file that cannot be opened at all
// does not stop start-up (true): the database's own errors will tell what is wrong.
bool lock_data_folder(const std::filesystem::path& folder);
// The standard-error line and the dialog's text for a second start on a folder in use.
std::string already_running_line(const std::filesystem::path& folder);
std::string already_running_message(const std::filesystem::path& folder);

}  // namespace velko_quibex::app
