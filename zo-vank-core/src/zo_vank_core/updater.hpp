#pragma once

// The application's own updates: the check of the update feed and the download, signature
// check and installation of a package. Both run on threads of their own and report over
// channels; neither touches anything shared.
//
// On Linux the program is a self-contained folder with the executable at its top. An update
// replaces that whole folder: the package is unpacked beside it (in the same parent folder,
// so the swap is one rename) and the two folders are exchanged atomically.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zo_vank_core/channel.hpp"
#include "zo_vank_core/semver.hpp"

namespace zo_vank_core::updater {

inline constexpr const char* TARGET = "linux";
inline constexpr const char* ARCH = "x86_64";
inline constexpr const char* PLATFORM_KEY = "linux-x86_64";

inline constexpr const char* NO_ENDPOINTS = "Updater does not have any endpoints set.";
inline constexpr const char* NO_EXTRACT_PATH = "Failed to determine updater package extract path.";
inline constexpr const char* NO_VALID_RELEASE = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* UNKNOWN_FORMAT = "Unkown updater format, expected one of 'nsis', 'wix', 'app' or 'appimage'";
inline constexpr const char* MOVE_FAILED = "Failed to move the new app into place";
inline constexpr const char* FEED_TOO_LARGE = "the update description is larger than the allowed size";
inline constexpr const char* PACKAGE_TOO_LARGE = "the update package is larger than the allowed size";

// Bounds of every network step and of the unpacking.
struct UpdaterLimits {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::seconds low_speed_time{30};  // slower than 1 byte/s for this long ends a transfer
    std::chrono::milliseconds feed_timeout{60000};
    std::uint64_t feed_max_bytes = 1u << 20;
    std::chrono::milliseconds package_timeout{30 * 60 * 1000};
    std::uint64_t package_max_bytes = 512ull << 20;
    std::uint64_t unpacked_max_bytes = 4ull << 30;
    std::uint64_t unpacked_max_entries = 200000;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // feed URLs, tried in order; may hold the placeholders
    std::string pubkey;                  // base64 of the minisign public key file's text
    std::string current_version;
    // The program's path; none: the running program (/proc/self/exe, read once).
    std::optional<std::filesystem::path> executable;
    // Trusted certificates in place of the system's (tests); verification is never turned off.
    std::optional<std::string> ca_file;
    UpdaterLimits limits;
};

// What the installer needs; the rest of the program carries it unopened.
struct ReleaseDescriptor {
    std::string download_url;
    std::string signature;
    std::string format;
    std::filesystem::path bundle_path;  // the install folder that installation replaces
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::milliseconds> timeout;
    semver::Version current_version;
    semver::Version version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string target = TARGET;
    std::optional<std::string> ca_file;
    UpdaterLimits limits;
};

struct UpdateInfo {
    ReleaseDescriptor update;
    std::string version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
};

// The one message of a check: an error text, or no update, or an update.
struct UpdateCheckResult {
    std::optional<std::string> error;
    std::optional<UpdateInfo> update;
};

enum class UpdateInstallPhase { Preparing = 0, Downloading = 1, Verifying = 2, Installing = 3 };

struct InstallProgress {
    UpdateInstallPhase phase = UpdateInstallPhase::Preparing;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::chrono::nanoseconds> elapsed;
    bool operator==(const InstallProgress&) const = default;
};

struct UpdateInstallEvent {
    enum class Kind { Progress, Finished } kind = Kind::Progress;
    InstallProgress progress;          // Progress
    std::optional<std::string> error;  // Finished: none when the new folder is in place
};

// The running program's path, read once.
std::optional<std::filesystem::path> running_executable();

// The install folder of a program at `exe`: its own folder, after refusing a path that passes
// through a symbolic link. The folder, or the error text.
std::variant<std::filesystem::path, std::string> install_folder_for(const std::filesystem::path& exe);

// The install rule: updates are possible when the install folder's parent folder can be
// written by this user. None when they are; otherwise the folder that cannot be written.
std::optional<std::filesystem::path> unwritable_parent(const std::filesystem::path& exe);

// The request URL of an endpoint, placeholders replaced.
std::string fill_placeholders(const std::string& endpoint, const semver::Version& current);

// The publication date as shown ("2025-03-01 14:05:00.0 +00:00:00"), or the parser's reason.
std::variant<std::string, std::string> format_pub_date(const std::string& rfc3339);

// The check and the installation, run on the calling thread.
UpdateCheckResult check_for_update(const UpdaterConfig& config);
void install_update(const UpdateInfo& info, const std::function<void(const UpdateInstallEvent&)>& emit);

class Updater {
public:
    using CheckReceiver = Channel<UpdateCheckResult>::Receiver;
    using InstallReceiver = Channel<UpdateInstallEvent>::Receiver;
    // Each starts one detached thread with its own copy of the input and returns at once.
    // None when no thread could be started.
    static std::optional<CheckReceiver> spawn_check(const UpdaterConfig& config);
    static std::optional<InstallReceiver> spawn_install(const UpdateInfo& info);
};

}  // namespace zo_vank_core::updater
