#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace stem_tests {

// A private folder under /tmp for one test, removed with everything in it when the test ends,
// so copies of the suite running at once never share files.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/stem_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) throw std::runtime_error("cannot make a temporary folder");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace stem_tests
