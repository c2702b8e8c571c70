#pragma once

// Unpacks an update package (a gzip-compressed tar archive whose entries all lie under one
// top-level folder) into an empty folder, with that top-level folder removed from every path.
// Every entry stays inside the target: absolute paths, ".." components, links that point out,
// devices, FIFOs and sockets are refused; nothing is written through a symbolic link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo_vank_core::unpack {

struct Limits {
    std::uint64_t max_total_bytes = 4ull << 30;  // sum of the regular files' sizes
    std::uint64_t max_entries = 200000;
};

// `target_fd` is an open, empty directory; `target_name` names it in messages. None on
// success; otherwise the reason. On failure the target may hold a part of the package.
std::optional<std::string> unpack_tar_gz(std::string_view package, int target_fd, const std::string& target_name,
                                         const Limits& limits);

}  // namespace zo_vank_core::unpack
