// The probe's database commands on real files, as a tool or a person would use them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
    int status;
    std::string out;
};

class ProbeDb : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quibex-probe-db-XXXXXX").string();
        dir_ = fs::path(::mkdtemp(tmpl.data()));
        db_ = (dir_ / "quibex.db").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Runs the probe with `args`; `input` goes to standard input. Standard error is kept
    // apart from standard output so that data lines stay exact.
    ProbeRun probe(const std::string& args, const std::string& input = "", std::string* err = nullptr) {
        std::string in = (dir_ / "in.json").string(), errf = (dir_ / "err.txt").string();
        std::ofstream(in) << input;
        std::string cmd = std::string(QUIBEX_PROBE_PATH) + " " + args + " < " + in + " 2> " + errf;
        ProbeRun r{0, {}};
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.status = WEXITSTATUS(pclose(p));
        if (err) {
            std::ifstream e(errf);
            err->assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
        }
        return r;
    }
    fs::path dir_;
    std::string db_;
};

TEST_F(ProbeDb, CreateSaveLoadAndListProjects) {
    EXPECT_EQ(probe("db open " + db_).out, "user_version=16\n");
    ProbeRun created = probe("db create " + db_ + " 'Show Two'");
    ASSERT_EQ(created.status, 0);
    std::string id = created.out.substr(0, created.out.find('\n'));
    EXPECT_EQ(probe("db projects " + db_).out, id + "\t1\tShow Two\n");

    const std::string project =
        R"({"buttons":[{"name":"Intro","color":[200,40,40],"fade_in_secs":0,"fade_out_secs":1.5}],"cart_mode":"SingleOutput"})";
    ASSERT_EQ(probe("db save " + db_ + " " + id, project).status, 0);
    ProbeRun loaded = probe("db load " + db_ + " " + id);
    ASSERT_EQ(loaded.status, 0);
    // A load fills the grid up to 100 slots; the first is the one saved.
    EXPECT_EQ(loaded.out.rfind(R"({"buttons":[{"file_path":null,"name":"Intro","color":[200,40,40],)", 0), 0u);
    EXPECT_NE(loaded.out.find(R"("cart_mode":"SingleOutput")"), std::string::npos);
    // What was loaded saves and loads back to the same text.
    ASSERT_EQ(probe("db save " + db_ + " " + id, loaded.out).status, 0);
    EXPECT_EQ(probe("db load " + db_ + " " + id).out, loaded.out);
}

TEST_F(ProbeDb, SettingsReadBackAsAStrictRecord) {
    probe("db open " + db_);
    ProbeRun s = probe("settings " + db_);
    ASSERT_EQ(s.status, 0);
    ProbeRun again = probe("record GlobalSettings", s.out);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, s.out);
}

TEST_F(ProbeDb, FailuresAreReportedAndLeaveFilesAlone) {
    // A file that is not a database is moved aside whole, as at start-up, for a new database.
    std::ofstream(db_) << "this is not a database, but someone's notes\n";
    ProbeRun open = probe("db open " + db_);
    EXPECT_EQ(open.status, 0);
    const std::string marker = "Backup saved at ";
    const std::size_t at = open.out.find(marker);
    ASSERT_NE(at, std::string::npos) << open.out;
    const std::size_t end = open.out.find(".\n", at);
    std::ifstream f(open.out.substr(at + marker.size(), end - at - marker.size()));
    std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "this is not a database, but someone's notes\n");

    fs::remove(db_);
    probe("db open " + db_);
    EXPECT_EQ(probe("db save " + db_ + " 77", R"({"buttons":[]})").status, 1);
    EXPECT_EQ(probe("db save " + db_ + " 1", "{").status, 1);
}

}  // namespace
