#pragma once

// Files the program is still writing: a take being recorded, an import's staging folder, a
// conversion's output, an export's target. Each is registered for as long as it is written and
// until the show refers to the result, so that clean-up never lists or removes it. A folder
// registered covers everything below it.

#include <filesystem>
#include <memory>
#include <vector>

namespace quibex_core::in_flight {

// One registration, released when the last copy goes.
class Hold {
public:
    Hold() = default;
    explicit Hold(std::vector<std::filesystem::path> paths);
    explicit Hold(std::filesystem::path path) : Hold(std::vector<std::filesystem::path>{std::move(path)}) {}
    // Adds one more path to this registration.
    void add(const std::filesystem::path& path);
    bool empty() const { return !entry_; }

private:
    struct Entry;
    std::shared_ptr<Entry> entry_;
};

// Whether `path` is, or lies below, a path that is being written. Compared on the path as it
// resolves on disk (links and "..") and, for a path that does not resolve, its normal form.
bool is_in_flight(const std::filesystem::path& path);

}  // namespace quibex_core::in_flight
