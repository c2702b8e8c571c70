#pragma once

// The media library's file functions and records: content hashes, path keys, moves, the walk
// for audio files under the data folder, and the records of a scan for duplicates and orphans
// and of a consolidation. Nothing here touches the show state; the scan phases that read it
// are in scan.hpp and the consolidation is a method of AppState.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/file_identity.hpp"

namespace quibex_core::media_scan {

namespace fs = std::filesystem;
using audio_backend::Result;

// Orders paths component by component, each component by its bytes, so that all files of a
// folder sort together before a sibling whose name merely extends the folder's name.
struct PathLess {
    bool operator()(const fs::path& a, const fs::path& b) const;
};

// A system error as the library reports it: the system's text and its number, as in
// "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec);

// The BLAKE3 digest of the file's whole content as 64 lower-case hexadecimal characters,
// read in blocks of 64 KiB; the error is the system's text of the failed open or read.
Result<std::string> hash_file_contents(const fs::path& path);

// The form in which the library compares paths: the path's text (invalid UTF-8 replaced),
// backslashes turned into slashes, lower-cased.
std::string path_key(const fs::path& path);
// True when `path` is `folder` itself or lies anywhere below it (compared on path keys).
bool is_within(const fs::path& path, const fs::path& folder);

// The guard for every delete and move of media: true when `path` lies below `folder`, both
// resolved on disk (links and "..", the path's own last name kept so a link is not followed)
// and compared case-sensitively, component by component. The folder itself is not below it.
bool lies_inside(const fs::path& path, const fs::path& folder);

// The name's stem and extension: the extension follows the last dot unless that dot is the
// name's first character.
std::pair<std::string, std::optional<std::string>> split_name(std::string_view name);
// `folder`/`name` when nothing is there, else the first free "stem-N.ext" (or "stem-N")
// counting from 2.
fs::path unique_destination(const fs::path& folder, std::string_view name);
// Renames, else copies and removes the source; the error text of the copy or the removal.
// A failed removal leaves both files in place.
std::optional<std::string> move_file(const fs::path& from, const fs::path& to);

// Appends every audio file under `folder` (depth first, links not followed) with its size.
// Folders that cannot be listed and entries that cannot be read are skipped silently.
void walk_audio_files(const fs::path& folder, std::vector<std::pair<fs::path, std::uint64_t>>& out);

// ---- the program's own media folders -----------------------------------------------------------

// The data folder's sub-folders that hold only media the program made or took in. The scan
// looks for orphans in these alone, and media is deleted from these alone: never the database
// beside them, its journals, backups and peak caches, nor anything else the data folder holds.
inline constexpr std::array<std::string_view, 7> kMediaFolderNames = {
    "library", "recorded_audio", "converted_audio", "imported_audio", "separated_stems", "consolidated", "orphaned"};

// Whether a file name ends in one of the audio extensions the scan lists (any letter case).
bool is_audio_name(std::string_view name);

// The media folders of a data folder that exist as real folders. A link standing in for one
// (to the operator's music, say) is not the program's folder and is left out.
std::vector<fs::path> media_folders(const fs::path& data_dir);

// Why a file must not be deleted as the program's media, checked on disk (links and "..",
// case-sensitive): allowed only for an audio file inside one of the media folders.
enum class DeleteCheck { Allowed, NotAudio, OutsideMediaFolders, OutsideDataFolder };
DeleteCheck check_deletable_media(const fs::path& path, const fs::path& data_dir);

class ReferencedFiles;

// Whether a name is one of the files the program keeps beside its database and in its data
// folder: the database with its journals and backups ("quibex.db…"), the instance lock, the
// page's address, the control ports, the panic log, peak caches and the folder's mark.
bool is_program_file_name(std::string_view name);

// The hidden file that marks a folder the program has taken as its data folder, and its
// writing (a failure is ignored: the folder is then judged by what it holds). The mark names
// the database that owns the folder: a data folder belongs to one database, and another
// installation's database never lists or removes the media in it.
inline constexpr std::string_view kDataFolderMark = ".quibex-data-folder";
// The name of the database in the program's own folder (the default data folder).
inline constexpr std::string_view kDatabaseFileName = "quibex.db";
void mark_data_folder(const fs::path& folder, const fs::path& database = {});
// The database a folder's mark names; none when the folder has no mark, or an older mark that
// names none.
std::optional<fs::path> data_folder_owner(const fs::path& folder);
// Why `database` does not own `folder`, or none when nothing says another does: the mark names
// another database, or the folder keeps a database that is not this one (compared as files on
// disk), with or without a mark. A folder with neither is nobody's yet.
std::optional<std::string> foreign_owner_refusal(const fs::path& folder, const fs::path& database);
// Whether the folder is known to be `database`'s: its mark names it, or the folder keeps that
// very database (a mark lost or of the older form), and nothing says another owns it.
bool owns_data_folder(const fs::path& folder, const fs::path& database);
// Marks the folder for `database` unless another database owns it; the refusal when one does.
std::optional<std::string> claim_data_folder(const fs::path& folder, const fs::path& database);

// Why a folder cannot become `database`'s data folder, or none. It must be an absolute path,
// must not belong to another database (foreign_owner_refusal) nor carry a mark that names no
// database (unless it keeps this very database), and it must not exist yet, be
// empty, or hold only what the program keeps in a data folder (its media folders, databases and
// their journals and backups, the instance lock, peak caches, the ports file; hidden entries are
// not counted). A media folder name is the program's only as a real folder, and audio in it
// only in a folder this database owns (owns_data_folder) or when a project (`in_use`) refers to
// that audio. Anything else means it is someone's own folder, whose files a media scan would
// list for deletion; the refusal names the first such entry.
std::optional<std::string> data_folder_refusal(const fs::path& folder, const fs::path& database,
                                               const ReferencedFiles* in_use = nullptr);

// ---- scan records ------------------------------------------------------------------------------

struct MediaScanInputs {
    fs::path data_dir;
    // Every media path that a slot or track of any project uses, with the sorted distinct names
    // of the projects that use it.
    std::map<fs::path, std::vector<std::string>, PathLess> referenced_paths;
    std::map<fs::path, std::string, PathLess> cached_hashes;
    // Every path a slot, track or stem record of any project names (none when they could not
    // be read): a file any of them reaches is not an orphan.
    std::optional<std::vector<std::string>> reference_texts;
    // The database the references were read from: orphans are sought only in a data folder
    // it owns.
    fs::path database;
    // The show was opened from a database rebuilt at start-up that may have lost rows.
    bool recovery_lost_rows = false;
};

struct MediaScanFsResult {
    std::map<fs::path, std::string, PathLess> new_hashes;
    // Sizes and identities of the referenced files that exist, read here so that the report is
    // built without touching the disk.
    std::map<fs::path, std::uint64_t, PathLess> sizes;
    std::map<fs::path, file_identity::FileIdentity, PathLess> identities;
    std::vector<std::pair<fs::path, std::uint64_t>> audio_files;
    // For each of audio_files: whether a reference reaches it.
    std::vector<bool> audio_referenced;
    // Why no orphans were sought (the data folder belongs to another database).
    std::optional<std::string> orphans_withheld;
};

struct DuplicateFile {
    std::string path;
    std::vector<std::string> projects;
    bool operator==(const DuplicateFile&) const = default;
};

struct DuplicateGroup {
    std::string hash;
    std::vector<DuplicateFile> files;
    std::uint64_t file_size = 0;
    std::uint64_t wasted_bytes = 0;
};

struct OrphanedFile {
    std::string path;
    std::uint64_t size_bytes = 0;
    bool in_orphaned_folder = false;
};

struct MediaScanReport {
    std::vector<DuplicateGroup> duplicate_groups;
    std::vector<OrphanedFile> orphaned_files;
    std::uint64_t referenced_count = 0;
    std::uint64_t hashed_count = 0;
    std::uint64_t duplicate_bytes = 0;
    std::uint64_t orphaned_bytes = 0;
    // Why no orphaned files are listed although there may be some (the data folder belongs to
    // another database); none otherwise.
    std::optional<std::string> orphans_withheld;
    // The database was rebuilt at start-up and may have lost rows: a listed file may belong to a
    // slot that could not be read, so none is chosen for the user.
    bool recovery_lost_rows = false;
};

// What the latest media scan found, kept by the show state: consolidation takes only its
// duplicate groups and orphan deletion only its orphaned files, and only while the data folder
// is the one it scanned.
struct LatestScan {
    fs::path data_dir;
    // Each group's content hash and its paths as the report lists them.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::vector<std::string> orphans;  // sorted
    bool lists_orphan(const std::string& path) const;
    // The group's hash when `paths` are exactly the files of one group (in any order).
    std::optional<std::string> group_hash(const std::vector<std::string>& paths) const;
};

struct ConsolidateResult {
    fs::path consolidated_path;
    std::uint64_t buttons_relinked = 0;
    std::uint64_t tracks_relinked = 0;
    std::uint64_t paths_relinked = 0;
    std::uint64_t moved_to_orphaned = 0;
    bool verified = false;
};

// The file-system phase of a scan, run without the state lock: hashes every referenced file
// that has no current cache row, and walks the media folders for audio files.
MediaScanFsResult scan_file_system(const MediaScanInputs& inputs);

}  // namespace quibex_core::media_scan
