#pragma once

// The folder that one pack or package import writes its audio into.
//
// An import must never leave half its files behind: the audio goes into a hidden folder beside
// the final one, and takes the final name only when every entry has been written; the import
// is kept only once the project that plays the files is stored. The final name is reserved (an
// empty folder) from the start, so that the paths stored in the project stay right whatever
// runs beside the import. Dropped before it is kept, the folder is removed with everything in
// it (hidden or already renamed) and the reservation released. A program that ends while the
// files are still hidden leaves the hidden folder unlocked; the next start, and the next import
// in the same root, remove it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quibex_core/in_flight.hpp"

namespace quibex_core::pack {

class ImportFolder {
public:
    ImportFolder() = default;
    // Reserves the first free name of `base`, `base`_2, `base`_3 … in `root` (created with its
    // parents when missing) and makes the hidden folder beside it. `base` is reduced to one safe
    // path component that does not start with a dot (`fallback` when nothing is left). Throws
    // ZipError.
    static ImportFolder create(const std::filesystem::path& root, const std::string& base,
                               const std::string& fallback = "pack");

    ImportFolder(ImportFolder&& other) noexcept;
    ImportFolder& operator=(ImportFolder&& other) noexcept;
    ImportFolder(const ImportFolder&) = delete;
    ImportFolder& operator=(const ImportFolder&) = delete;
    ~ImportFolder();

    // Where the files will be once committed: the paths to store.
    const std::filesystem::path& path() const { return final_; }
    // The hidden folder the files are written into, and a descriptor of it for openat().
    const std::filesystem::path& staging() const { return staging_; }
    int fd() const { return fd_; }
    bool committed() const { return committed_; }

    // Gives the hidden folder its final name. Throws ZipError. Until keep(), dropping this
    // object still removes the folder.
    void commit();
    // The import is done: the folder stays.
    void keep() { kept_ = true; }

private:
    void discard() noexcept;

    std::filesystem::path final_;
    std::filesystem::path staging_;
    std::filesystem::path made_root_;  // the root, when this import created it
    int fd_ = -1;
    bool committed_ = false;
    bool kept_ = false;
    in_flight::Hold hold_;
};

// Removes what imports that never finished (the program ended mid-way) left in `root`: each
// hidden folder that no running import holds, with everything in it, and the empty folder it
// reserved beside it, with a line each. Only folders directly in `root` are touched, a link is
// never followed, and nothing happens when `root` itself is not a plain folder.
void sweep_abandoned_imports(const std::filesystem::path& root);

// Free bytes for an unprivileged user on the disk that holds `folder`; none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// Tests replace the free-space reading (a disk of a chosen size without mounting one); an
// empty function restores the real one.
void set_free_space_probe(std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> probe);

// What an import keeps free on the data folder's disk.
inline constexpr std::uint64_t kKeepFree = std::uint64_t{1} << 30;

// "1.5 GB", "12 MB", "3 KB", "512 bytes": a byte count as the import texts show it.
std::string size_text(std::uint64_t bytes);

// Refuses an import whose audio (`declared` bytes) would leave less than kKeepFree on the disk of
// `root`, with a text that names both sizes. Throws ZipError. An unknown free space passes.
void check_free_space(const std::filesystem::path& root, std::uint64_t declared);

}  // namespace quibex_core::pack
