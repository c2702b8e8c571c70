/*
 * Does the file-system work behind media scanning: hashing files, comparing and moving them,
 * judging who owns a data folder, and gathering what a scan reports. The scan first asks
 * foreign_owner_refusal whether the folder is another database's; a refusal keeps the media
 * folders from being walked. Referenced files are then identified, sized and hashed, and the audio
 * found is sorted and matched against the references. Ownership rests on a mark file written by
 * mark_data_folder and read by data_folder_owner, and on a database kept in the folder. Failures
 * come back as text or as an empty result.
 */
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cwctype>
#include <system_error>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/in_flight.hpp"
#include "quibex_json/writer.hpp"
#include "quibex_core/media_scan/blake3.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/replace_file.hpp"

namespace quibex_core::media_scan {

namespace {

std::string errno_text(int err) { return io_error_text(std::error_code(err, std::system_category())); }

// Built on the first call and kept for the life of the process. Passing it to towlower_l keeps
// path_key independent of the locale the process has set. Without "C.UTF-8" it falls back to "C",
// so which letters are folded can differ between systems.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// Decodes well-formed UTF-8 (the caller replaced invalid sequences already).
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else {
            // Whatever lead byte is left is taken as the start of four bytes, which is right only
            // because the input is well formed; a stray continuation byte would land here too.
            cp = b & 0x07;
            extra = 3;
        }
        ++i;
        // Each continuation byte adds six bits. For C3 A9 the lead gives 0xC3 & 0x1F = 3, then (3
        // << 6) | 0x29 = 0xE9. The size check keeps a sequence cut off at the end from reading
        // past it.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        out.push_back(cp);
    }
    return out;
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Written without the dot, as split_name returns an extension.
constexpr std::array<std::string_view, 9> kAudioExtensions = {"wav", "mp3", "aif", "aiff", "flac",
                                                              "ogg", "m4a", "aac", "wma"};

// Folds A to Z alone, byte by byte, so the answer depends on no locale and bytes of non-ASCII
// characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
        if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la + 32);
        if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb + 32);
        if (la != lb) return false;
    }
    return true;
}

}  // namespace

// Judged by the last extension and never by content: "Take 1.WAV" passes, "take.wav.bak" does not,
// and ".wav" has no extension at all.
bool is_audio_name(std::string_view name) {
    const auto [stem, ext] = split_name(name);
    if (!ext) return false;
    return std::any_of(kAudioExtensions.begin(), kAudioExtensions.end(),
                       [&](std::string_view e) { return ascii_iequal(*ext, e); });
}

// Keeps the number beside the system's text, as in "No such file or directory (os error 2)", so
// the cause stays clear when the message is translated.
std::string io_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Compares component by component, so a folder's contents stay together. As plain text "a-b" sorts
// before "a/b", because '-' is less than '/'; here "a" is compared with "a-b" first and "a/b"
// comes first.
bool PathLess::operator()(const fs::path& a, const fs::path& b) const {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0;
    }
    // With all shared components equal, the shorter path comes first; equal paths give false, as a
    // strict ordering must.
    return ia == a.end() && ib != b.end();
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. A read error fails the
// whole call: a digest of part of a file would pass for that of other content.
Result<std::string> hash_file_contents(const fs::path& path) {
    // A FIFO or device found where a media file was listed is refused, never waited on.
    const auto f = regular_file::open(path, regular_file::Mode::Read);
    // A refusal that came from no system call has no error number, so its own text is used.
    if (!f) return Result<std::string>::failure(f.os_error ? errno_text(f.os_error) : f.error);
    Blake3 hasher;
    std::vector<std::uint8_t> block(65536);
    for (;;) {
        const ssize_t got = ::read(f.fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Result<std::string>::failure(errno_text(errno));
        }
        if (got == 0) break;
        hasher.update(std::span(block.data(), static_cast<std::size_t>(got)));
    }
    return hasher.finalize_hex();
}

// Makes a key for comparing paths, not for opening files: "Media\Kick.WAV" and "media/kick.wav"
// both give "media/kick.wav". Invalid bytes are replaced first because decode_utf8 relies on
// well-formed input.
std::string path_key(const fs::path& path) {
    std::string text = database::lossy_utf8(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    for (char32_t cp : decode_utf8(text)) {
        quibex_json::append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)));
    }
    return out;
}

// Compares text and never touches the disk, so links and ".." are not resolved; lies_inside does
// that. Unlike there, a folder counts as within itself.
bool is_within(const fs::path& path, const fs::path& folder) {
    const std::string p = path_key(path);
    std::string f = path_key(folder);
    if (p == f) return true;
    // The closing slash makes the match end at a component: without it "/media2/a.wav" would count
    // as within "/media".
    if (f.empty() || f.back() != '/') f.push_back('/');
    return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

// Splits at the last dot: "a.tar.gz" gives "a.tar" and "gz". A name whose only dot leads it, such
// as ".wav", is all stem. "a." has an extension that is present but empty, so joining the parts
// again restores the dot.
std::pair<std::string, std::optional<std::string>> split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// Finds a free name but creates nothing, so the caller has to use it before asking again. With
// "kick.wav" taken it tries "kick-2.wav", then "kick-3.wav".
fs::path unique_destination(const fs::path& folder, std::string_view name) {
    fs::path candidate = folder / fs::path(std::string(name));
    if (!exists_at(candidate)) return candidate;
    const auto [stem, ext] = split_name(name);
    for (std::uint64_t n = 2;; ++n) {
        std::string file = stem + "-" + std::to_string(n);
        if (ext) file += "." + *ext;
        candidate = folder / fs::path(file);
        if (!exists_at(candidate)) return candidate;
    }
}

// Returns the error text, or nothing on success, so a true result in a condition means the move
// failed.
std::optional<std::string> move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return std::nullopt;
    // A rename cannot cross file systems, so any failed rename is retried as copy and remove.
    // Overwriting matches rename, which also replaces an existing target.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_error_text(ec);
    // The source goes only after the copy succeeded. If removing it fails, the file exists in both
    // places and the error is reported.
    fs::remove(from, ec);
    if (ec) return io_error_text(ec);
    return std::nullopt;
}

// Appends to `out` without clearing it, which lets the recursion and several calls share one list.
// A folder that cannot be listed adds nothing and raises no error.
void walk_audio_files(const fs::path& folder, std::vector<std::pair<fs::path, std::uint64_t>>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path p = it->path();
        struct stat st {};
        // lstat does not follow links, so a linked folder is not entered and a link back to a
        // parent cannot make the recursion endless.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk_audio_files(p, out);
            continue;
        }
        if (!is_audio_name(p.filename().native())) continue;
        out.emplace_back(p, static_cast<std::uint64_t>(st.st_size));
    }
}

// A name that is missing, a link or a plain file is left out, so callers walk and delete only
// under real folders.
std::vector<fs::path> media_folders(const fs::path& data_dir) {
    std::vector<fs::path> out;
    for (const auto name : kMediaFolderNames) {
        fs::path p = data_dir / fs::path(std::string(name));
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
    }
    return out;
}

// The first media folder that holds the path decides, by the file's name. The other two results
// tell a path elsewhere in the data folder from one outside it.
DeleteCheck check_deletable_media(const fs::path& path, const fs::path& data_dir) {
    for (const auto& folder : media_folders(data_dir)) {
        if (!lies_inside(path, folder)) continue;
        return is_audio_name(path.filename().native()) ? DeleteCheck::Allowed : DeleteCheck::NotAudio;
    }
    return lies_inside(path, data_dir) ? DeleteCheck::OutsideMediaFolders : DeleteCheck::OutsideDataFolder;
}

namespace {

// What the program itself keeps directly in a data folder.
bool is_program_entry(const std::string& name) {
    if (std::find(kMediaFolderNames.begin(), kMediaFolderNames.end(), name) != kMediaFolderNames.end()) return true;
    if (name == "quibex_control_endpoints.json" || name == "quibex_panic.log" || name == "quibex.lock" ||
        name == "quibex_ui_address.json")
        return true;
    // The database with its journals and backups, a copy of the show saved when another file
    // took the database's place, and the peak caches with theirs.
    if (name.starts_with("quibex.db") || name.starts_with("quibex-recovered-")) return true;
    for (const char* tail : {".pek", ".pek-wal", ".pek-shm", ".pek-journal"})
        if (name.ends_with(tail)) return true;
    return false;
}

}  // namespace

bool is_program_file_name(std::string_view name) {
    if (name == kDataFolderMark) return true;
    const std::string text(name);
    // is_program_entry accepts the media folders too, but this question is about files, so their
    // names are turned down first.
    if (std::find(kMediaFolderNames.begin(), kMediaFolderNames.end(), name) != kMediaFolderNames.end()) return false;
    return is_program_entry(text);
}

namespace {

// The entries of a folder sorted by name (hidden ones left out), or the error of listing it.
std::optional<std::string> sorted_names(const fs::path& folder, std::vector<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return io_error_text(ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return io_error_text(ec);
        std::string name = it->path().filename().native();
        if (!name.starts_with(".")) names.push_back(std::move(name));
    }
    // Directory order is arbitrary; sorting makes a refusal name the same entry each time.
    std::sort(names.begin(), names.end());
    return std::nullopt;
}

// The first audio file below `folder` (in name order, links not followed) that no reference
// reaches, as a path relative to `base`.
std::optional<std::string> first_unused_audio(const fs::path& folder, const fs::path& base,
                                              const ReferencedFiles* in_use) {
    std::vector<std::string> names;
    if (auto error = sorted_names(folder, names)) return std::nullopt;  // nothing listed, nothing scanned
    for (const auto& name : names) {
        const fs::path p = folder / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto found = first_unused_audio(p, base, in_use)) return found;
            continue;
        }
        if (!is_audio_name(name)) continue;
        // Without a reference list nothing can be shown to be in use, so the first audio file
        // found is reported.
        if (in_use && in_use->refers_to(p)) continue;
        return p.lexically_relative(base).native();
    }
    return std::nullopt;
}

}  // namespace

namespace {
constexpr std::string_view kMarkText = "This folder holds the media of Quibex.\n";
// Written by mark_data_folder and searched for by data_folder_owner. If it changed, marks already
// on disk would read as naming no database.
constexpr std::string_view kOwnerKey = "database=";
}  // namespace

// With an empty `db` the mark names no owner, and data_folder_owner then finds none. A failed
// write is not reported to the caller.
void mark_data_folder(const fs::path& folder, const fs::path& db) {
    const fs::path mark = folder / fs::path(std::string(kDataFolderMark));
    std::string text(kMarkText);
    if (!db.empty()) text += std::string(kOwnerKey) + file_identity::lexically_normal_path(db).native() + "\n";
    (void)replace_file::write_file(mark, text);
}

// Returns the path on the first owner line that has one. A mark that is absent, a link, unreadable
// or without such a line gives the same empty result, so callers that must tell these apart check
// for the mark themselves.
std::optional<fs::path> data_folder_owner(const fs::path& folder) {
    const fs::path mark = folder / fs::path(std::string(kDataFolderMark));
    const auto f = regular_file::open(mark, regular_file::Mode::Read, regular_file::Links::Refuse);
    if (!f) return std::nullopt;
    std::string text;
    char block[1024];
    for (;;) {
        const ssize_t n = ::read(f.fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<std::size_t>(n));
        // Bounds what a large file under the mark's name can cost: reading stops once the text
        // passes 64 KiB, at most one block over.
        if (text.size() > 65536) break;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        if (line.starts_with(kOwnerKey) && line.size() > kOwnerKey.size()) return fs::path(std::string(line.substr(kOwnerKey.size())));
        at = end + 1;
    }
    return std::nullopt;
}

// Returns the refusal text, or nothing when no sign of another database is found, which is not yet
// proof of ownership. With an empty `db`, any named owner or kept database counts as foreign.
std::optional<std::string> foreign_owner_refusal(const fs::path& folder, const fs::path& db) {
    const std::string text = database::lossy_utf8(folder.native());
    if (const auto owner = data_folder_owner(folder); owner && (db.empty() || !file_identity::same_file(*owner, db)))
        return "The data folder " + text + " belongs to another Quibex database (" + database::lossy_utf8(owner->native()) +
               "): its media is not this library's";
    // A database kept in the folder tells whose it is, also where the mark was lost (to a copy
    // or a backup that skips hidden files) or is of the older form that names none.
    const fs::path kept = folder / kDatabaseFileName;
    struct stat st {};
    if (::lstat(kept.c_str(), &st) == 0 && (db.empty() || !file_identity::same_file(kept, db)))
        return "The data folder " + text + " holds another Quibex database (" + database::lossy_utf8(kept.native()) +
               "): its media is not this library's";
    return std::nullopt;
}

bool owns_data_folder(const fs::path& folder, const fs::path& db) {
    if (db.empty() || foreign_owner_refusal(folder, db)) return false;
    // Once foreign owners are ruled out, an owner named by the mark can only be `db`, so its
    // presence is enough. Otherwise the database in the folder must be `db`; a folder with neither
    // is not owned.
    return data_folder_owner(folder) || file_identity::same_file(folder / kDatabaseFileName, db);
}

std::optional<std::string> claim_data_folder(const fs::path& folder, const fs::path& db) {
    // Must come before the write, or another database's mark would be replaced.
    if (auto refusal = foreign_owner_refusal(folder, db)) return refusal;
    if (db.empty()) return std::nullopt;
    // A mark that names no database also ends up here and is rewritten with `db` as its owner.
    if (!data_folder_owner(folder)) mark_data_folder(folder, db);
    return std::nullopt;
}

// Returns why the folder cannot be used for storage, or nothing when it can. It changes nothing on
// disk; claim_data_folder writes the mark.
std::optional<std::string> data_folder_refusal(const fs::path& folder, const fs::path& db,
                                               const ReferencedFiles* in_use) {
    const std::string text = database::lossy_utf8(folder.native());
    if (!folder.is_absolute()) return "Storage location must be an absolute path: " + text;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;  // made new
        return "Storage location cannot be read: " + text + ": " + errno_text(errno);
    }
    std::error_code ec;
    // Follows links, so a link to a folder is accepted as the storage location itself, unlike a
    // link under a media folder's name below.
    if (!fs::is_directory(folder, ec)) return "Storage location is not a folder: " + text;
    // Another installation's folder: its clean-up would take that installation's media.
    if (auto foreign = foreign_owner_refusal(folder, db)) return foreign;
    // A mark of the older form names no database: the folder was some installation's, and
    // only the database it keeps could say it was this one's.
    if (exists_at(folder / fs::path(std::string(kDataFolderMark))) && !data_folder_owner(folder) &&
        !owns_data_folder(folder, db))
        return "The data folder " + text + " carries a Quibex mark that names no database: its media may be another installation's";
    std::vector<std::string> names;
    if (auto error = sorted_names(folder, names)) return "Storage location cannot be read: " + text + ": " + *error;
    auto foreign = [&text](const std::string& entry) {
        return "Storage location must be an empty folder or a Quibex data folder: " + text + " holds \"" +
               database::lossy_utf8(entry) + "\"";
    };
    // Hidden entries were left out by sorted_names, so they do not make a folder count as foreign.
    for (const auto& name : names)
        if (!is_program_entry(name)) return foreign(name);
    // A folder this database has used: its mark names it, or it is the database's own folder.
    // A mark that names no database tells nothing: its audio must be the projects'.
    const bool used = owns_data_folder(folder, db);
    for (const auto name : kMediaFolderNames) {
        const fs::path media = folder / fs::path(std::string(name));
        if (::lstat(media.c_str(), &st) != 0) continue;
        // A link or a file under a media folder's name is not the program's folder.
        if (!S_ISDIR(st.st_mode)) return foreign(std::string(name));
        // This database's own folder may hold audio that no project refers to any more, so only
        // other folders are searched for it.
        if (used) continue;
        if (auto unused = first_unused_audio(media, folder, in_use)) return foreign(*unused);
    }
    return std::nullopt;
}

bool LatestScan::lists_orphan(const std::string& path) const {
    // Needs `orphans` sorted in plain string order, and finds a path only in the exact spelling
    // listed.
    return std::binary_search(orphans.begin(), orphans.end(), path);
}

// Sorts copies of both lists, so order does not matter but the whole group must be given: two
// paths of a group of three match nothing, nor does a path given twice.
std::optional<std::string> LatestScan::group_hash(const std::vector<std::string>& paths) const {
    std::vector<std::string> asked = paths;
    std::sort(asked.begin(), asked.end());
    for (const auto& [hash, files] : groups) {
        std::vector<std::string> listed = files;
        std::sort(listed.begin(), listed.end());
        if (listed == asked) return hash;
    }
    return std::nullopt;
}

MediaScanFsResult scan_file_system(const MediaScanInputs& inputs) {
    MediaScanFsResult result;
    // When set, this holds the reason and the audio lists stay empty, so an empty list need not
    // mean that there are no orphans.
    result.orphans_withheld = foreign_owner_refusal(inputs.data_dir, inputs.database);
    for (const auto& [path, projects] : inputs.referenced_paths) {
        std::error_code ec;
        // A reference whose file is gone or is not a regular file gets no identity, size or hash.
        if (!fs::is_regular_file(path, ec)) continue;
        result.identities.emplace(path, file_identity::identify(path));
        const auto size = fs::file_size(path, ec);
        if (!ec) result.sizes.emplace(path, size);
        if (inputs.cached_hashes.count(path)) continue;
        // A file that cannot be read is left without a hash and the scan goes on.
        if (auto h = hash_file_contents(path)) result.new_hashes.emplace(path, h.take());
    }
    // Orphans are sought only where the program keeps its own media, in a data folder this
    // database owns, and never among the files the program is still writing.
    if (!result.orphans_withheld)
        for (const auto& folder : media_folders(inputs.data_dir)) walk_audio_files(folder, result.audio_files);
    std::erase_if(result.audio_files, [](const auto& f) { return in_flight::is_in_flight(f.first); });
    std::stable_sort(result.audio_files.begin(), result.audio_files.end(), [](const auto& a, const auto& b) {
        // Written as two calls because PathLess only answers "less"; size decides when neither
        // path comes first.
        if (PathLess{}(a.first, b.first)) return true;
        if (PathLess{}(b.first, a.first)) return false;
        return a.second < b.second;
    });
    // A file that any reference reaches, under any spelling, is in use; with the references
    // unknown, every file is.
    std::optional<ReferencedFiles> refs;
    if (inputs.reference_texts) refs = ReferencedFiles::identify(*inputs.reference_texts);
    // Entry i answers for audio_files[i], so this is filled only after the list has been filtered
    // and sorted.
    result.audio_referenced.reserve(result.audio_files.size());
    for (const auto& [path, size] : result.audio_files) result.audio_referenced.push_back(!refs || refs->refers_to(path));
    return result;
}

}  // namespace quibex_core::media_scan

namespace quibex_core::media_scan {

// Resolves links and ".." in the parent but leaves the last name alone, so a link counts by where
// it lies, not by where it points. "/data/media/../x.wav" becomes "/data/x.wav" and is not inside
// "/data/media". A path that cannot be resolved counts as outside.
bool lies_inside(const fs::path& path, const fs::path& folder) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return false;
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec) return false;
    const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || root.empty()) return false;
    const fs::path full = parent / name;
    // Comparing whole components keeps "/data/media2/x.wav" out of "/data/media".
    auto ir = root.begin(), ip = full.begin();
    for (; ir != root.end(); ++ir, ++ip) {
        if (ir->empty()) continue;  // a trailing separator of the folder
        if (ip == full.end() || ip->native() != ir->native()) return false;
    }
    // Something must remain after the folder's components, so the folder is not inside itself.
    return ip != full.end();
}

}  // namespace quibex_core::media_scan
