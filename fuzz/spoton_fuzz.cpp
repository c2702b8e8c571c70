// Feeds arbitrary bytes to the package reader as a file: indexing may fail, but never crash,
// hang, leak or read beyond the file. The silence test's decoder is left out (it is FFmpeg's).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quibex_core/spoton/spoton.hpp"

std::optional<float> quibex_core::spoton::decoded_peak_db(std::span<const std::uint8_t>) { return -96.0f; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("spoton_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    try {
        auto index = quibex_core::spoton::index_pkg("/proc/self/fd/" + std::to_string(fd));
        for (const auto& e : index.entries)
            if (e.audio_offset > index.file_size || e.audio_len > index.file_size - e.audio_offset) __builtin_trap();
    } catch (const quibex_core::spoton::PkgError&) {
    }
    ::close(fd);
    return 0;
}
