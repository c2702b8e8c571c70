// Opening a project by id starts the media follow-up (the duration scan, then the presence
// sweep) for the project it opened; the duration cache keeps one entry per path however the
// path is spelled.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "command_fixture.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/playlist.hpp"
#include "velko_quibex/commands/combined_commands.hpp"

namespace commandtest {
namespace {

namespace fs = std::filesystem;
using quibex_core::database::cache_path_key;

class FollowUp : public CommandFixture {
protected:
    FollowUp() {
        services.job_progress = [this](const std::string& job, std::uint64_t done, std::uint64_t total) {
            if (jobs.empty() || jobs.back() != job) jobs.push_back(job);
            if (job == "scan_missing_durations") probes.emplace_back(done, total);
        };
    }
    // Another project in the database, holding `session`; its id.
    std::int64_t add_project(const std::string& name, const qb::SessionData& session) {
        auto g = lock();
        auto id = g->db.create_project(name);
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(g->db.save_project(id.value(), session).ok());
        return id.value();
    }
    std::vector<std::string> jobs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> probes;
};

TEST_F(FollowUp, OpeningAProjectScansItsDurationsThenFindsItsMissingMedia) {
    launch(project_with({}));
    const std::string a = clip("a.wav", 0.1f, 0.5);
    const std::string gone = (dir.path() / "gone.wav").string();
    const std::int64_t other = add_project("Other", project_with({a, gone}));
    {
        auto g = lock();
        EXPECT_FALSE(g->db.get_cached_duration(a));
        g->missing_media.clear();
    }
    const Value info = ok("switch_project", "{\"project_id\":" + std::to_string(other) + "}");
    EXPECT_EQ(info.find("project_name")->as_string(), "Other");
    EXPECT_EQ(info.find("project_id")->as_i64(), other);
    // The runner ran the follow-up after the switch: the scan first, then the sweep.
    EXPECT_EQ(jobs, (std::vector<std::string>{"scan_missing_durations", "refresh_media_presence"}));
    auto g = lock();
    EXPECT_EQ(g->project_id, other);
    ASSERT_GE(g->buttons.size(), 2u);
    EXPECT_EQ(g->buttons[0].duration, std::chrono::milliseconds(500));
    EXPECT_NEAR(g->db.get_cached_duration(a).value_or(0), 0.5, 1e-9);
    EXPECT_EQ(g->missing_media.size(), 1u);
    EXPECT_TRUE(g->missing_media.count(gone));
}

TEST_F(FollowUp, ARefusedSwitchStartsNothing) {
    launch(project_with({clip("a.wav", 0.1f, 0.5)}));
    EXPECT_EQ(err("switch_project", R"({"project_id":987})"), "Project not found");
    EXPECT_EQ(err("switch_project", "{}"), "Missing argument: project_id");
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(registry.kind_of("switch_project"), cmd::Kind::Blocking);
}

TEST_F(FollowUp, SwitchingByReferenceLeavesTheMediaToThePeriodicTasks) {
    // switch_project_ref does not start the follow-up; the root component's
    // periodic presence sweep picks the new project up.
    launch(project_with({}));
    add_project("Other", project_with({clip("a.wav", 0.1f, 0.5)}));
    const Value info = ok("switch_project_ref", R"({"reference":"PRJ:002"})");
    EXPECT_EQ(info.find("project_name")->as_string(), "Other");
    EXPECT_TRUE(jobs.empty());
}

TEST(CachePathKey, DropsEmptyPartsAndInnerDotsOnly) {
    EXPECT_EQ(cache_path_key("/media//show/./a.wav").native(), "/media/show/a.wav");
    EXPECT_EQ(cache_path_key("/media/show/").native(), "/media/show");
    EXPECT_EQ(cache_path_key("show/././a.wav").native(), "show/a.wav");
    EXPECT_EQ(cache_path_key("./a.wav").native(), "./a.wav");                  // as same_path keeps it
    EXPECT_EQ(cache_path_key("/media/../a.wav").native(), "/media/../a.wav");  // a link could make .. differ
    EXPECT_EQ(cache_path_key("/").native(), "/");
    EXPECT_EQ(cache_path_key("").native(), "");
    // Equal keys exactly where the scan's de-duplication sees one path.
    for (const char* p : {"/m//a.wav", "/m/./a.wav", "/m/a.wav/", "/m/.//a.wav"})
        EXPECT_TRUE(quibex_core::playlist::same_path(p, "/m/a.wav")) << p;
}

TEST_F(FollowUp, EverySpellingOfAPathSharesOneDurationEntry) {
    const std::string a = clip("a.wav", 0.1f, 0.5);
    const std::string root = dir.path().string();
    qb::SessionData session = project_with({a});
    quibex_core::playlist::PlaylistData pl;
    pl.id = 1;
    pl.name = "List";
    pl.tracks = {fs::path(root + "/./a.wav"), fs::path(root + "//a.wav")};
    session.playlists = {pl};
    launch(session);
    {
        auto g = lock();
        for (auto& b : g->buttons) b.duration.reset();
    }
    cmd::scan_missing_durations(handle, services);
    // The three spellings are one path: one probe, stored under one key.
    EXPECT_EQ(probes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
    {
        auto g = lock();
        EXPECT_EQ(g->buttons[0].duration, std::chrono::milliseconds(500));
        for (const std::string& spelling : {a, root + "/./a.wav", root + "//a.wav", root + "/././a.wav"})
            EXPECT_NEAR(g->db.get_cached_duration(spelling).value_or(0), 0.5, 1e-9) << spelling;
        // One row for all of them.
        auto q = g->db.connection().prepare("SELECT COUNT(*) FROM file_cache");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.get_i64(0), std::optional<std::int64_t>(1));
    }
    // Nothing is measured again, whichever spelling asks.
    probes.clear();
    cmd::scan_missing_durations(handle, services);
    EXPECT_TRUE(probes.empty());
}

}  // namespace
}  // namespace commandtest
