#pragma once

// What the show refers to on disk, for every decision to keep, relink, move or delete media:
// the paths that slots, playlist tracks and stem records of all projects name, and the files
// those paths reach. A file is "in use" when any of them reaches it, however it is spelt.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quibex_core/file_identity.hpp"
#include "quibex_core/state/handle.hpp"

namespace quibex_core::state {
class AppState;
using StateHandle = SharedHandle<AppState>;
}  // namespace quibex_core::state

namespace quibex_core::media_scan {

namespace fs = std::filesystem;
using file_identity::FileIdentity;

// Every path text that a slot, a playlist track or a stem record (the file the stem was
// separated from) refers to: the rows of every project in the database but `except_project`,
// and the open project as it is in memory (unless it is that project). Sorted, each text once.
// Read with the state lock held; touches no file. None when the database cannot be read: then
// no file can be said to be unused.
std::optional<std::vector<std::string>> reference_texts(state::AppState& s,
                                                        std::optional<std::int64_t> except_project = std::nullopt);

// What a set of references reaches on disk, found by looking at each one (never with the
// state lock held, unless the caller holds it for its whole work anyway).
class ReferencedFiles {
public:
    static ReferencedFiles identify(const std::vector<std::string>& texts);
    // Looks at one more reference (a text already known is not looked at again).
    void add(const std::string& text);

    // Whether a reference reaches `file`: the same file on disk. Erring on the side of keeping,
    // also a reference whose normal form is the file's, and a reference that reaches no file
    // and differs from the file's path only in letter case or separator kind.
    bool refers_to(const fs::path& file) const;
    bool refers_to(const FileIdentity& id, const fs::path& file) const;

    // Each reference's text with the file it reaches.
    const std::map<std::string, FileIdentity>& by_text() const { return by_text_; }

private:
    std::map<std::string, FileIdentity> by_text_;
    std::set<FileIdentity> ids_;
    std::set<std::string> normals_;
    std::set<std::string> missing_keys_;
};

// The references as they stand when a file is about to be deleted or moved: read under the
// state lock, looked at on disk without it, and read again under the lock until nothing changed
// in between (after a few rounds, one hold covers the last read and look). None when the
// references cannot be read.
std::optional<ReferencedFiles> settled_references(const state::StateHandle& h);

}  // namespace quibex_core::media_scan
