// The lengths of a show's slots through a repair of its database and every project read after
// it (a switch by reference, a switch by id, a pack import and a switch back): the program
// driven over its bridge, as the page drives it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "database_fixtures.hpp"
#include "program_runner.hpp"

namespace {

namespace fs = std::filesystem;
using programtest::bridge_of;
using programtest::BridgeAddress;
using programtest::Program;
using quibex_json::Value;

class SlotLengths : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("quibex_lengths_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "media");
    }
    void TearDown() override { fs::remove_all(home_); }

    std::string tone(const std::string& name, double secs) {
        constexpr std::uint32_t rate = 22050;
        const std::string path = (home_ / "media" / name).string();
        audio_fixtures::write_wav_f32(path, 1, rate, audio_fixtures::sine(std::size_t(secs * rate), 1, rate, 440.0, 0.2));
        return path;
    }

    // The command's answer; a refusal fails the test with its text.
    Value call(const BridgeAddress& bridge, const std::string& name, const std::string& body = "{}") {
        auto reply = testhttp::exchange(bridge.port, "POST", "/bridge/" + name, bridge.auth, body, std::chrono::seconds(60));
        EXPECT_TRUE(reply) << name;
        if (!reply) return {};
        const Value v = Value::parse(reply->body);
        EXPECT_TRUE(v.find("ok") && v.find("ok")->as_bool()) << name << ": " << reply->body;
        const Value* result = v.find("result");
        return result ? *result : Value();
    }

    // The first slots' lengths as get_buttons gives them (-1 for none).
    std::vector<double> lengths(const BridgeAddress& bridge, std::size_t n) {
        std::vector<double> out;
        const Value buttons = call(bridge, "get_buttons");
        if (!buttons.is_array()) return out;
        for (std::size_t i = 0; i < n && i < buttons.as_array().size(); ++i) {
            const Value* d = buttons.as_array()[i].find("duration_secs");
            out.push_back(d && d->is_number() ? d->as_f64().value_or(-1.0) : -1.0);
        }
        return out;
    }

    // Polls until the first slots have the lengths wanted (to the millisecond); a generous bound
    // only catches a length that never comes.
    bool lengths_become(const BridgeAddress& bridge, const std::vector<double>& wanted, std::vector<double>& seen) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            seen = lengths(bridge, wanted.size());
            bool all = seen.size() == wanted.size();
            for (std::size_t i = 0; all && i < wanted.size(); ++i) all = std::fabs(seen[i] - wanted[i]) < 0.001;
            if (all) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string cache_rows() {
        sqlite3* h = nullptr;
        std::string out = "unreadable";
        const fs::path db = home_ / "Documents" / "Quibex" / "quibex.db";
        // From a copy of the file with its log: the running program keeps every other process
        // out of the file itself.
        const dbtest::CommittedCopy copy(db);
        if (sqlite3_open_v2(copy.path().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '%/media/%'", -1, &st, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                out = std::to_string(sqlite3_column_int64(st, 0));
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return out;
    }

    fs::path home_;
};

std::string print(const std::vector<double>& v) {
    std::string out;
    for (double d : v) out += (out.empty() ? "" : ", ") + std::to_string(d);
    return "[" + out + "]";
}

TEST_F(SlotLengths, EverySlotHasItsLengthAfterARepairAndAnyProjectRead) {
    const std::vector<std::string> files = {tone("one.wav", 1.0), tone("two.wav", 2.0), tone("three.wav", 3.0)};
    const std::vector<double> wanted = {1.0, 2.0, 3.0};
    Program p(home_, {});
    ASSERT_TRUE(p.wait_for_stderr("[quibex] UI: http://127.0.0.1:", std::chrono::seconds(60))) << p.err();
    const BridgeAddress bridge = bridge_of(p.err());
    for (std::size_t i = 0; i < files.size(); ++i)
        call(bridge, "load_path_into_button",
             R"({"slot":)" + std::to_string(i) + R"(,"path":)" + Value(files[i]).dump() + "}");
    std::vector<double> seen;
    ASSERT_TRUE(lengths_become(bridge, wanted, seen)) << print(seen);

    // The repair leaves the new file's duration cache empty; each read of the project after it
    // gives every slot its length again, and the lengths are cached anew.
    call(bridge, "repair_database");
    const std::string pack = (home_ / "Show.qpack").string();
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"switch_project_ref", R"({"reference":"PRJ001"})"},
        {"switch_project", R"({"project_id":1})"},
        {"import_quibex_pack", R"({"path":)" + Value(pack).dump() + R"(,"target":"new"})"},
        {"switch_project_ref", R"({"reference":"PRJ001"})"},
    };
    call(bridge, "export_quibex_pack", R"({"path":)" + Value(pack).dump() + "}");
    for (const auto& [name, body] : reads) {
        call(bridge, name, body);
        EXPECT_TRUE(lengths_become(bridge, wanted, seen)) << "after " << name << " " << body << ": " << print(seen);
    }
    EXPECT_EQ(cache_rows(), "3");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}

}  // namespace
