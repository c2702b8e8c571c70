// Feeds arbitrary bytes to the pack archive reader as a file: listing and reading every entry
// may fail, but never crash, hang, leak or grow beyond the declared-size caps.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quibex_core/pack/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("zip_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    quibex_core::pack::ZipLimits limits;
    limits.max_total_uncompressed = 64u << 20;
    try {
        quibex_core::pack::ZipReader zip("/proc/self/fd/" + std::to_string(fd), limits);
        std::byte buf[65536];
        for (std::size_t i = 0; i < zip.entries().size(); ++i) {
            try {
                auto r = zip.open(i);
                while (r->read(buf) > 0) {
                }
            } catch (const quibex_core::pack::ZipError&) {
            }
        }
    } catch (const quibex_core::pack::ZipError&) {
    }
    ::close(fd);
    return 0;
}
