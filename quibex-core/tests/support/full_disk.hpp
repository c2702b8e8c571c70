#pragma once

// A folder whose disk is full, for the tests of what a failed write leaves behind.
//
// Where the test may mount (root, as the CI runs), the folder is a small tmpfs of its own,
// mounted here and unmounted when the fixture goes, and full() fills it to the last block: every
// write into it then fails with ENOSPC, as on a real full disk. Where mounting is not permitted
// the folder is a plain one and full() limits the size of any file the process writes
// (RLIMIT_FSIZE, with SIGXFSZ ignored): a write past the limit fails with EFBIG. Both are the
// kernel's own refusals in the middle of a write; how() names the one in use.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class FullDisk {
public:
    // The folder is `scratch`/`name` (made here); `bytes` is the tmpfs's size.
    explicit FullDisk(const std::filesystem::path& scratch, std::size_t bytes = 1 << 20, const std::string& name = "full")
        : folder_(scratch / name) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0)
            mounted_ = true;
        else
            mount_error_ = std::strerror(errno);
    }
    ~FullDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    bool mounted() const { return mounted_; }
    std::string how() const {
        return mounted_ ? "a full tmpfs at " + folder_.string()
                        : "no file may grow past a small limit (a tmpfs could not be mounted: " + mount_error_ + ")";
    }

    // While it lives nothing more fits: the tmpfs is filled up (the filling is removed again
    // when it goes), or no file of the process may grow past `limit` bytes.
    class Full {
    public:
        Full(const FullDisk& disk, std::size_t limit) {
            if (disk.mounted_) {
                filler_ = disk.folder_ / "filler";
                const int fd = ::open(filler_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                EXPECT_GE(fd, 0) << std::strerror(errno);
                const std::vector<char> block(4096, 'f');
                // Written until the file system refuses, then byte by byte into the last block.
                for (std::size_t size = block.size(); fd >= 0 && size > 0; size /= 2)
                    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
                    }
                if (fd >= 0) ::close(fd);
                return;
            }
            EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
            old_action_ = ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = old_;
            lim.rlim_cur = static_cast<rlim_t>(limit);
            EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0) << std::strerror(errno);
        }
        ~Full() {
            if (filler_) {
                ::unlink(filler_->c_str());
                return;
            }
            ::setrlimit(RLIMIT_FSIZE, &old_);
            ::signal(SIGXFSZ, old_action_);
        }
        Full(const Full&) = delete;
        Full& operator=(const Full&) = delete;

    private:
        std::optional<std::filesystem::path> filler_;
        struct rlimit old_ {};
        sighandler_t old_action_ = SIG_DFL;
    };

    // `limit`: the largest file size allowed where no tmpfs could be mounted; it must be below
    // the size of what the test expects to fail.
    Full full(std::size_t limit = 4096) const { return Full(*this, limit); }

    // The names in the folder (the filling left out), to show that nothing was left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder_))
            if (e.path().filename() != "filler") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string mount_error_;
};

}  // namespace test_support
