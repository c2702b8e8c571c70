// What a full disk leaves behind. Every export written over an existing file answers the
// failure and leaves that file whole, with nothing beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "command_fixture.hpp"
#include "quibex_core/audit.hpp"
#include "support/full_disk.hpp"

namespace {

using namespace commandtest;
namespace fs = std::filesystem;
namespace qa = quibex_core::audit;

std::string quoted(const std::string& s) { return Value(s).dump(); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_plain(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every file below `folder`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory() && it->path().filename() != "filler")
            out.push_back(it->path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

class FullDiskCommands : public CommandFixture {
protected:
    FullDiskCommands() : disk(dir.path()) {}

    // The disk's own text: "No space left on device" on the tmpfs, "File too large" past the
    // size limit.
    std::string no_room() const { return std::strerror(disk.mounted() ? ENOSPC : EFBIG); }

    test_support::FullDisk disk;
};

// ---- exports over an existing file ---------------------------------------------------------------

TEST_F(FullDiskCommands, AnExportThatFailsLeavesTheFileItWouldReplaceWhole) {
    SCOPED_TRACE(disk.how());
    const std::string clip_path = clip("bed.wav", 0.25f, 2.0);
    launch(project_with({clip_path}));
    {
        // A log long enough that its export is far bigger than the file it replaces.
        auto g = lock();
        for (std::uint64_t i = 0; i < 3000; ++i) {
            qa::AuditLogEntry e;
            e.timestamp_unix_ms = 1'700'000'000'000 + i;
            e.kind = qa::AuditEventKind::ClipStart;
            e.source = "ui";
            e.message = "clip started on the main output, entry " + std::to_string(i) + " of the long log";
            e.button_name = "Bed";
            g->append_audit(e);
        }
    }
    const std::string old_bytes(95000, 'x');
    const std::string ports_before = "{\n  \"web_api_port\": 8000,\n  \"osc_port\": 9000\n}";
    struct Case {
        const char* command;
        fs::path target;
        std::string args;
        std::string old;
        std::size_t limit;  // the largest file where no tmpfs could be mounted
        std::string error;  // the whole answer, or (for the pack, whose writer adds its step) a part
    };
    const fs::path csv = disk.folder() / "quibex-audit-log.csv";
    const fs::path txt = disk.folder() / "quibex-audit-log.txt";
    const fs::path pack = disk.folder() / "show.qpack";
    const fs::path ports = disk.folder() / "quibex_control_endpoints.json";
    const Case cases[] = {
        {"export_audit_log_csv", csv, R"({"path":)" + quoted(csv.string()) + "}", old_bytes, 65536, no_room()},
        {"export_audit_log_text", txt, R"({"path":)" + quoted(txt.string()) + "}", old_bytes, 65536, no_room()},
        {"export_quibex_pack", pack, R"({"path":)" + quoted(pack.string()) + "}", old_bytes, 512, no_room()},
        {"save_control_ports", ports, R"({"web_api_port":8100,"osc_port":9100})", ports_before, 16,
         "failed to write " + ports.string() + ": " + no_room()},
    };
    lock()->data_dir = disk.folder();
    for (const auto& c : cases) write_plain(c.target, c.old);
    const auto before = files_below(disk.folder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string error;
        {
            const auto full = disk.full(c.limit);
            error = err(c.command, c.args);
        }
        if (c.target == pack) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_TRUE(read_file(c.target) == c.old) << c.target << " was changed";
        EXPECT_EQ(files_below(disk.folder()), before);
    }
    EXPECT_EQ(lock()->web_api_port, 8000u);
    // With room again, each replaces its file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ok(c.command, c.args);
        EXPECT_NE(read_file(c.target), c.old);
    }
    EXPECT_TRUE(read_file(csv).starts_with("timestamp_unix_ms,time,kind,"));
    EXPECT_EQ(files_below(disk.folder()), before);
}

}  // namespace
