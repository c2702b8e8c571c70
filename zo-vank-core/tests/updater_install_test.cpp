// The installation: download with progress, the signature checked before anything is written,
// the package unpacked beside the install folder and swapped in; every failure leaves the
// installed folder as it was.

#include <gtest/gtest.h>
#include <pwd.h>

#include "update_fixtures.hpp"
#include "zo_vank_core/minisign.hpp"
#include "zo_vank_core/updater.hpp"

using namespace zo_vank_core;
using namespace update_fixtures;
using updater::UpdateInstallEvent;
using updater::UpdateInstallPhase;

namespace {

// Entries of the package that a successful install must reproduce. The symlink target is relative
// to the link's own folder, while the hard link names its target by its full path in the archive.
// No entry exists for docs, so the unpacker has to create that folder itself. The unusual modes
// 0750 and 0444 show whether modes are carried over.
std::vector<TarEntry> new_version() {
    return {
        {"Quibex-0.8.0", AE_IFDIR, 0755},
        {"Quibex-0.8.0/quibex", AE_IFREG, 0755, "new program"},
        {"Quibex-0.8.0/lib", AE_IFDIR, 0750},
        {"Quibex-0.8.0/lib/data.txt", AE_IFREG, 0600, "new data"},
        {"Quibex-0.8.0/lib/current", AE_IFLNK, 0777, "", "data.txt"},
        {"Quibex-0.8.0/lib/same.txt", AE_IFREG, 0600, "", "Quibex-0.8.0/lib/data.txt", true},
        {"Quibex-0.8.0/docs/readme", AE_IFREG, 0444, "read me"},
    };
}

// The server, key pair and package are shared by the whole suite; the installed folder is new for
// each SetUp call. Tests first serve a package, then pass info() to install() and look at the
// events and the folder.
class InstallTest : public ::testing::Test {
protected:
    // The temporary folder comes first because the server is constructed on its path.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = new TlsServer(dir_->path());
        key_ = new KeyPair();
        package_ = new std::string(make_tar_gz(new_version()));
    }
    // The folder goes last, after the server that was built on it.
    static void TearDownTestSuite() {
        delete server_;
        delete key_;
        delete package_;
        delete dir_;
    }

    // Tests that loop over cases also call this by hand. Each call forgets the server's replies
    // and builds the old version in a folder of its own, so one pass can't see what another
    // installed or served. Anything served before the call is lost.
    void SetUp() override {
        server_->clear();
        root_ = dir_->path() / ("case-" + std::to_string(++cases_));
        fs::create_directories(root_ / "Quibex" / "lib");
        write_file(root_ / "Quibex" / "quibex", "old program");
        write_file(root_ / "Quibex" / "lib" / "data.txt", "old data");
        fs::create_symlink("data.txt", root_ / "Quibex" / "lib" / "current");
        // Explicit 0755, whatever the umask gave: other users may enter and read the folder but
        // not write to it, which the test that switches to another user depends on.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // Taken last and over root_ rather than only Quibex, so a staging folder or old copy left
        // as a sibling also counts as a difference.
        before_ = tree_listing(root_);
    }

    // Describes an update from 0.7.6 to 0.8.0 of the folder made by the latest SetUp, so call it
    // after SetUp. The signature is passed on unchecked, which lets tests hand in malformed ones;
    // the default path is the one serve() answers.
    updater::UpdateInfo info(const std::string& signature, const std::string& path = "/pkg") {
        updater::UpdateInfo i;
        i.version = "0.8.0";
        auto& u = i.update;
        u.download_url = server_->base() + path;
        u.signature = signature;
        u.format = "app";
        u.bundle_path = root_ / "Quibex";
        u.current_version = std::get<semver::Version>(semver::parse("0.7.6"));
        u.version = std::get<semver::Version>(semver::parse("0.8.0"));
        u.pubkey = key_->pubkey();
        u.ca_file = server_->ca_file();
        // Generous: a loaded test machine can take seconds for a TLS handshake.
        u.limits.connect_timeout = std::chrono::milliseconds(30000);
        u.limits.low_speed_time = std::chrono::seconds(20);
        u.limits.package_timeout = std::chrono::milliseconds(120000);
        return i;
    }

    // The handler runs later, when the request arrives, so it keeps its own copy of the body.
    void serve(const std::string& body, bool with_length = true) {
        server_->on("/pkg", [body, with_length](const std::string&) {
            return reply(200, "OK", body, with_length, "application/octet-stream");
        });
    }

    // The callback writes to a local vector, so this relies on install_update delivering its
    // events before it returns.
    static std::vector<UpdateInstallEvent> install(const updater::UpdateInfo& i) {
        std::vector<UpdateInstallEvent> events;
        updater::install_update(i, [&](const UpdateInstallEvent& e) { events.push_back(e); });
        return events;
    }
    // The outcome is read from the last event, which must be Finished. An empty result means
    // success.
    static std::optional<std::string> final_error(const std::vector<UpdateInstallEvent>& events) {
        EXPECT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, UpdateInstallEvent::Kind::Finished);
        return events.back().error;
    }
    // Collapses runs of the same phase: Preparing, Downloading, Downloading, Verifying gives three
    // items. A phase that came back after a different one would be listed again, so comparing the
    // result also checks the order.
    static std::vector<UpdateInstallPhase> phases(const std::vector<UpdateInstallEvent>& events) {
        std::vector<UpdateInstallPhase> out;
        for (const auto& e : events)
            if (e.kind == UpdateInstallEvent::Kind::Progress && (out.empty() || out.back() != e.progress.phase))
                out.push_back(e.progress.phase);
        return out;
    }
    // The installed folder is byte for byte what it was and nothing was left beside it.
    void expect_untouched() {
        EXPECT_EQ(tree_listing(root_), before_);
    }

    static inline TempDir* dir_ = nullptr;
    static inline TlsServer* server_ = nullptr;
    static inline KeyPair* key_ = nullptr;
    static inline std::string* package_ = nullptr;
    // Not reset between tests, which keeps the case folder names unique within the shared
    // temporary folder.
    static inline int cases_ = 0;
    fs::path root_;
    std::string before_;
};

TEST_F(InstallTest, GoodPackageReplacesTheFolder) {
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
        // The first pass has already replaced its folder, so the second needs an old version
        // again.
        SetUp();
        serve(*package_);
        const auto events = install(info(key_->signature(*package_, prehashed)));
        EXPECT_EQ(final_error(events), std::nullopt);
        EXPECT_EQ(phases(events), (std::vector<UpdateInstallPhase>{UpdateInstallPhase::Preparing, UpdateInstallPhase::Downloading,
                                                                  UpdateInstallPhase::Verifying, UpdateInstallPhase::Installing}));
        // Content, modes, links: the package's, under the installed folder's own name; the
        // staging folder and the old copy are gone.
        const fs::path q = root_ / "Quibex";
        EXPECT_EQ(read_file(q / "quibex"), "new program");
        EXPECT_EQ(fs::status(q / "quibex").permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::status(q / "lib").permissions() & fs::perms::all, fs::perms(0750));
        EXPECT_EQ(fs::status(q / "docs" / "readme").permissions() & fs::perms::all, fs::perms(0444));
        EXPECT_EQ(fs::read_symlink(q / "lib" / "current"), "data.txt");
        // This entry had no content of its own in the archive; the text can only come from the
        // file it links to.
        EXPECT_EQ(read_file(q / "lib" / "same.txt"), "new data");
        // Two names for one file: the hard link was kept as a link and not turned into a copy.
        EXPECT_EQ(fs::hard_link_count(q / "lib" / "data.txt"), 2u);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"Quibex"});
        // Progress: a total from Content-Length, the final read adds nothing.
        std::vector<updater::InstallProgress> downloads;
        for (const auto& e : events)
            if (e.kind == UpdateInstallEvent::Kind::Progress && e.progress.phase == UpdateInstallPhase::Downloading)
                downloads.push_back(e.progress);
        // Also guards the index below: with fewer than two events, size() - 2 would wrap around or
        // miss.
        ASSERT_GE(downloads.size(), 2u);
        EXPECT_EQ(downloads.back().downloaded, package_->size());
        EXPECT_EQ(downloads[downloads.size() - 2].downloaded, package_->size());
        EXPECT_EQ(downloads.back().total, package_->size());
        for (const auto& e : events)
            if (e.kind == UpdateInstallEvent::Kind::Progress) EXPECT_TRUE(e.progress.elapsed);
    }
}

TEST_F(InstallTest, WithoutContentLengthTheTotalIsTheBytesReceived) {
    serve(*package_, false);
    const auto events = install(info(key_->signature(*package_)));
    EXPECT_EQ(final_error(events), std::nullopt);
    for (const auto& e : events) {
        if (e.kind != UpdateInstallEvent::Kind::Progress) continue;
        // The total stays empty through Verifying, although all bytes have arrived by then, and is
        // filled in only for Installing.
        if (e.progress.phase == UpdateInstallPhase::Installing) EXPECT_EQ(e.progress.total, package_->size());
        else EXPECT_EQ(e.progress.total, std::nullopt);
    }
}

TEST_F(InstallTest, FailuresLeaveTheInstalledFolderUntouched) {
    KeyPair other;
    std::string wrong_comment = key_->signature_file(*package_);
    // Changes one digit and keeps the length. The signature over the package still matches, but
    // minisign also signs the trusted comment, and that second signature no longer does.
    wrong_comment.replace(wrong_comment.find("timestamp:1"), 11, "timestamp:2");
    // The server setup is a function because it has to run after SetUp, which clears the replies.
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string signature;
        std::string error;
    };
    const std::string pkg = *package_;
    // Every row but the last fails before unpacking. The last carries a valid signature for its
    // plain text, so it passes verification and fails as an archive instead.
    const std::vector<Case> cases = {
        {"404", [] { server_->clear(); }, key_->signature(pkg), "`Download request failed with status: 404 Not Found`"},
        {"wrong key", [&] { serve(pkg); }, other.signature(pkg), minisign::WRONG_KEY},
        {"one byte appended", [&] { serve(pkg + "x"); }, key_->signature(pkg), minisign::VERIFICATION_FAILED},
        {"trusted comment changed", [&] { serve(pkg); }, minisign::base64_encode(wrong_comment), minisign::VERIFICATION_FAILED},
        {"signature not base64", [&] { serve(pkg); }, "%%%", "the update signature is not valid base64"},
        {"signature of two lines", [&] { serve(pkg); }, minisign::base64_encode("untrusted comment: x\nRWQ=\n"), minisign::INVALID_ENCODING},
        {"truncated",
         [&] {
             // The header still announces the full length while the end of the body is cut off: a
             // package of 1000 bytes is announced as 1000 but only 500 are sent.
             server_->on("/pkg", [pkg](const std::string&) {
                 Reply r = reply(200, "OK", pkg, true, "application/octet-stream");
                 r.raw.resize(r.raw.size() - pkg.size() / 2);
                 return r;
             });
         },
         key_->signature(pkg), "The download from 127.0.0.1 stopped before it was complete. Try again later."},
        {"not a package", [&] { serve("plain text"); }, key_->signature("plain text"), "Unrecognized archive format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.serve();
        const auto events = install(info(c.signature));
        const auto error = final_error(events);
        ASSERT_TRUE(error);
        // Compares only the start, so a message may go on after the expected text.
        EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
        expect_untouched();
        // With an error status no Downloading event is reported at all.
        if (std::string(c.name) == "404") {
            EXPECT_EQ(phases(events), std::vector<UpdateInstallPhase>{UpdateInstallPhase::Preparing});
        }
    }
}

// The limit is one byte below the package size. With a Content-Length the excess is announced up
// front; without one it shows only as the bytes are counted, so both ways are tried.
TEST_F(InstallTest, OversizePackageStopsTheDownload) {
    for (bool with_length : {true, false}) {
        SetUp();
        serve(*package_, with_length);
        auto i = info(key_->signature(*package_));
        i.update.limits.package_max_bytes = package_->size() - 1;
        EXPECT_EQ(final_error(install(i)), std::string(updater::PACKAGE_TOO_LARGE));
        expect_untouched();
    }
}

// Each package is signed with the right key, so the refusal has to come from the unpacker and not
// from the signature check.
TEST_F(InstallTest, HostileEntriesAreRefused) {
    struct Case {
        const char* name;
        std::vector<TarEntry> extra;
        std::string entry;
        std::string reason;
    };
    // In the first row, one ".." cancels Quibex-0.8.0 and the next leaves the unpack folder. "up"
    // is an acceptable link by itself, as lib lies inside the package; only the file written
    // through it is refused.
    const std::vector<Case> cases = {
        {"climbs out", {{"Quibex-0.8.0/../../escaped", AE_IFREG, 0644, "x"}}, "Quibex-0.8.0/../../escaped",
         "the entry's path leaves the package folder"},
        {"absolute", {{"/tmp/zo-vank-absolute", AE_IFREG, 0644, "x"}}, "/tmp/zo-vank-absolute", "the entry's path is absolute or empty"},
        {"link out", {{"Quibex-0.8.0/lib/out", AE_IFLNK, 0777, "", "../../../escaped"}}, "Quibex-0.8.0/lib/out",
         "the link points outside the package folder"},
        {"absolute link", {{"Quibex-0.8.0/etc", AE_IFLNK, 0777, "", "/etc"}}, "Quibex-0.8.0/etc",
         "the link points outside the package folder"},
        {"write through a link", {{"Quibex-0.8.0/up", AE_IFLNK, 0777, "", "lib"}, {"Quibex-0.8.0/up/x", AE_IFREG, 0644, "x"}},
         "Quibex-0.8.0/up/x", "Not a directory"},
        {"hard link out", {{"Quibex-0.8.0/hl", AE_IFREG, 0644, "", "../outside", true}}, "Quibex-0.8.0/hl",
         "the link points outside the package folder"},
        {"device", {{"Quibex-0.8.0/null", AE_IFCHR, 0666}}, "Quibex-0.8.0/null",
         "entries of this kind are not allowed in an update package"},
        {"fifo", {{"Quibex-0.8.0/pipe", AE_IFIFO, 0666}}, "Quibex-0.8.0/pipe",
         "entries of this kind are not allowed in an update package"},
        {"second top folder", {{"Other/x", AE_IFREG, 0644, "x"}}, "Other/x", "the package holds more than one top-level folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto entries = new_version();
        // The extra entries follow the good ones, so ordinary files come before the refused entry
        // and expect_untouched() also shows that the staging folder is removed.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        const std::string pkg = make_tar_gz(entries);
        serve(pkg);
        const auto error = final_error(install(info(key_->signature(pkg))));
        ASSERT_TRUE(error);
        // The staging folder's name goes on after this prefix with a part the test can't predict,
        // so the message is checked at its start here and at its end below.
        EXPECT_EQ(error->rfind("failed to unpack `" + c.entry + "` into `" + root_.string() + "/.Quibex.update-", 0), 0u) << *error;
        // The size comparison comes first to keep the subtraction from going below zero.
        EXPECT_TRUE(error->size() > c.reason.size() && error->substr(error->size() - c.reason.size()) == c.reason) << *error;
        expect_untouched();
        // expect_untouched() covers only root_; this looks one level higher.
        EXPECT_FALSE(fs::exists(dir_->path() / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/zo-vank-absolute"));
    }
}

// The parent folder cannot be written by this user: the folder stays as it is. Run as an
// unprivileged user (root may write anywhere).
TEST_F(InstallTest, UnwritableParentRefusesTheMove) {
    serve(*package_);
    const auto i = info(key_->signature(*package_));
    // The child has its own memory, and a failed expectation there would not reach this process,
    // so it sends its error text through a pipe and the parent does the checking.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // A process that gives up root can't take it back, so the user is switched in a child and the
    // other tests keep their rights.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        if (::geteuid() == 0) {
            // The group has to change first: after setuid the process would no longer be allowed
            // to change it. Exit code 3 marks a failed switch, so it isn't mistaken for an install
            // error.
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        } else {
            fs::permissions(root_, fs::perms::owner_write, fs::perm_options::remove);
        }
        // Also what the parent receives if the install succeeds, so an unexpected success fails
        // the comparison with MOVE_FAILED.
        std::string error = "<none>";
        updater::install_update(i, [&](const UpdateInstallEvent& e) {
            if (e.kind == UpdateInstallEvent::Kind::Finished) error = e.error.value_or("<none>");
        });
        // The child leaves through _exit so that it runs no exit handlers or destructors for
        // fixtures that still belong to the parent.
        if (::write(pipefd[1], error.data(), error.size()) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string error;
    char buf[512];
    // Reads until end of file, which comes only once every write end is closed, the parent's own
    // included. Reading before waitpid means the child can't get stuck on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child's permission change was made on disk and outlives it. If the test runs as root the
    // bit was never removed, and this changes nothing.
    fs::permissions(root_, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(error, updater::MOVE_FAILED);
    expect_untouched();
}

// The command-line form prints the check's answer and then each event as one JSON line.
TEST_F(InstallTest, ProbePrintsEventsAsJsonLines) {
    serve(*package_);
    // The probe gets its update from a feed instead of info(), so the whole path from check to
    // install is run. The feed leaves out date and notes, which the output then shows as null.
    const std::string feed = R"({"version":"0.8.0","url":")" + server_->base() + R"(/pkg","signature":")" +
                             key_->signature(*package_) + R"(","format":"app"})";
    server_->on("/feed.json", [feed](const std::string&) { return reply(200, "OK", feed); });
    write_file(root_ / "Quibex" / "quibex", "old program");
    const fs::path out = root_ / "probe.out";
    // The probe is given the program's path, not its folder; the folder to replace has to be
    // worked out from it. 0.7.6 is older than the feed's 0.8.0, so an update is offered.
    const int rc = run_program({QUIBEX_PROBE_PATH, "update-install", "--endpoint", server_->base() + "/feed.json",
                                "--current-version", "0.7.6", "--exe", (root_ / "Quibex" / "quibex").string(),
                                "--pubkey", key_->pubkey(), "--ca-file", server_->ca_file()},
                               out.string());
    EXPECT_EQ(rc, 0);
    const std::string text = read_file(out);
    EXPECT_EQ(text.rfind(R"({"update":{"version":"0.8.0","pub_date":null,"notes":null,"url":")", 0), 0u) << text;
    // The newline in front shows that the event starts a line of its own after the check's answer.
    EXPECT_NE(text.find("\n{\"phase\":\"Preparing\",\"downloaded\":0,\"total\":null}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"phase\":\"Verifying\""), std::string::npos);
    const std::string last = "{\"finished\":true,\"error\":null}\n";
    EXPECT_TRUE(text.size() > last.size() && text.substr(text.size() - last.size()) == last) << text;
    EXPECT_EQ(read_file(root_ / "Quibex" / "quibex"), "new program");
}

// The folder that counts is the one holding the installed folder, here apps and not Quibex,
// because the swap renames entries in it.
TEST(InstallRule, ParentMustBeWritable) {
    TempDir dir;
    fs::create_directories(dir.path() / "apps" / "Quibex");
    write_file(dir.path() / "apps" / "Quibex" / "quibex", "p");
    EXPECT_EQ(updater::unwritable_parent(dir.path() / "apps" / "Quibex" / "quibex"), std::nullopt);
    // A program directly under the root has no folder around it that could be swapped. The answer
    // is "/" even when the test runs as root.
    EXPECT_EQ(updater::unwritable_parent("/quibex"), fs::path("/"));
    // Permission bits don't stop root, so this part would not hold there.
    if (::geteuid() != 0) {
        fs::permissions(dir.path() / "apps", fs::perms::owner_write, fs::perm_options::remove);
        EXPECT_EQ(updater::unwritable_parent(dir.path() / "apps" / "Quibex" / "quibex"), dir.path() / "apps");
        fs::permissions(dir.path() / "apps", fs::perms::owner_write, fs::perm_options::add);
    }
}

// Debian's minisign and our verifier agree, in both directions and both forms.
TEST(Minisign, AgreesWithTheMinisignTool) {
    TempDir dir;
    const fs::path d = dir.path();
    const std::string data = "package bytes\n";
    write_file(d / "pkg", data);
    // -W creates the key without a password, so the tool doesn't stop to ask for one.
    ASSERT_EQ(run_program({"minisign", "-G", "-W", "-p", (d / "k.pub").string(), "-s", (d / "k.sec").string()}), 0);
    // Keys and signatures are passed to verify as base64 of the entire minisign file, comment
    // lines included.
    const std::string pubkey = minisign::base64_encode(read_file(d / "k.pub"));
    for (bool legacy : {false, true}) {
        std::vector<std::string> sign = {"minisign", "-S", "-s", (d / "k.sec").string(), "-m", (d / "pkg").string(), "-t", "trusted text"};
        // -l asks for the legacy form, which signs the data itself rather than its hash.
        if (legacy) sign.push_back("-l");
        ASSERT_EQ(run_program(sign), 0);
        const std::string sig = minisign::base64_encode(read_file(d / "pkg.minisig"));
        EXPECT_EQ(minisign::verify(pubkey, sig, data), std::nullopt) << legacy;
        EXPECT_EQ(minisign::verify(pubkey, sig, data + "x"), std::string(minisign::VERIFICATION_FAILED));
    }
    KeyPair ours;
    write_file(d / "ours.pub", ours.public_file());
    for (bool prehashed : {true, false}) {
        // Replaces the tool's own signature; pkg.minisig is where minisign -V looks by default
        // when given pkg.
        write_file(d / "pkg.minisig", ours.signature_file(data, prehashed));
        EXPECT_EQ(run_program({"minisign", "-V", "-p", (d / "ours.pub").string(), "-m", (d / "pkg").string()}), 0) << prehashed;
        EXPECT_EQ(minisign::verify(ours.pubkey(), ours.signature(data, prehashed), data), std::nullopt);
    }
    // Keys of another algorithm, or of the wrong size.
    std::string raw = "Xx" + std::string(40, 'k');
    EXPECT_EQ(minisign::verify(minisign::base64_encode("c\n" + minisign::base64_encode(raw) + "\n"), ours.signature(data), data),
              std::string(minisign::UNSUPPORTED_ALGORITHM));
    // The reverse case: the algorithm letters "Ed" are right, but 4 bytes are too few for a key.
    EXPECT_EQ(minisign::verify(minisign::base64_encode("c\n" + minisign::base64_encode("Ed12") + "\n"), ours.signature(data), data),
              std::string(minisign::INVALID_ENCODING));
}

}  // namespace
