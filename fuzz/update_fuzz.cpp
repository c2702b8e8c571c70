// The updater's readers of downloaded bytes: version and date texts from the feed, minisign
// keys and signatures, and update packages (unpacked into a scratch folder, which must never
// gain anything outside it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "zo_vank_core/minisign.hpp"
#include "zo_vank_core/package_unpack.hpp"
#include "zo_vank_core/semver.hpp"
#include "zo_vank_core/updater.hpp"

namespace fs = std::filesystem;

// The first byte modulo 3 picks the reader and the rest is its input: a first byte of 7 gives 1,
// the signature check. An empty input has no byte to pick with.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto v = zo_vank_core::semver::parse(rest);
        if (auto* ok = std::get_if<zo_vank_core::semver::Version>(&v)) {
            // A version that parses must print as text that parses again and compares equal.
            auto again = zo_vank_core::semver::parse(ok->to_string());
            if (!std::holds_alternative<zo_vank_core::semver::Version>(again) ||
                zo_vank_core::semver::compare(*ok, std::get<zo_vank_core::semver::Version>(again)) != 0)
                std::abort();
        }
        (void)zo_vank_core::updater::format_pub_date(std::string(rest));
        break;
    }
    case 1: {
        const auto a = rest.find('\0');
        // Two NULs split the input into three texts; the third keeps any further NULs. "k\0s\0d"
        // gives a = 1 and b = 3, so the middle one is substr(2, 1), "s". With no first NUL, b
        // takes npos too, since a + 1 would wrap to 0.
        const auto b = a == std::string_view::npos ? a : rest.find('\0', a + 1);
        if (b == std::string_view::npos) break;
        (void)zo_vank_core::minisign::verify(rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1));
        break;
    }
    default: {
        // Removed again when the fuzzer ends.
        static const struct Scratch {
            fs::path path;
            Scratch() {
                // mkdtemp writes the final name over the X's, so it needs a writable string.
                std::string t = (fs::temp_directory_path() / "update-fuzz-XXXXXX").string();
                if (!::mkdtemp(t.data())) std::abort();
                path = t;
            }
            ~Scratch() {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } scratch_folder;
        const fs::path& scratch = scratch_folder.path;
        const fs::path target = scratch / "t";
        fs::create_directory(target);
        const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) std::abort();
        (void)zo_vank_core::unpack::unpack_tar_gz(rest, fd, target.string(), {1u << 20, 256});
        ::close(fd);
        // Nothing beside the target folder.
        for (const auto& e : fs::directory_iterator(scratch))
            if (e.path() != target) std::abort();
        std::error_code ec;
        // An unpacked folder may lack the owner's permissions, which would stop its removal. They
        // are added before increment steps into the folder. Symlinks are passed over because
        // fs::permissions follows them and would change what they point to.
        for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        // The next input starts with a new, empty target.
        fs::remove_all(target, ec);
        break;
    }
    }
    return 0;
}
