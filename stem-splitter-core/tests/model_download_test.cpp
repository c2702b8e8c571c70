// Model resolution against a scripted server on the loopback address: the registry and the
// manifest reader, retries with their lines, the cache path, the digest check, the limits on
// what a download may do, and one download at a time in the process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_server.hpp"
#include "stem_splitter_core/io/crypto.hpp"
#include "stem_splitter_core/io/net.hpp"
#include "stem_splitter_core/model/model_manager.hpp"
#include "stem_splitter_core/model/registry.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace ssc = stem_splitter_core;
namespace net = stem_splitter_core::io::net;
namespace reg = stem_splitter_core::model::registry;
using ssc::model::model_manager::ensure_model;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using stem_tests::TempDir;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, which then fails the comparison with the model's bytes.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hashes with the library's own file routine, so the bytes go through a temporary file. The tests
// that use it check that digests are compared, not that the hash itself is right.
std::string sha256_of(const std::string& bytes) {
    TempDir d;
    std::ofstream(d.path() / "f", std::ios::binary) << bytes;
    return ssc::io::crypto::sha256_file(d.path() / "f").value();
}

// A model file's bytes: long enough to cross several read and chunk borders.
std::string model_bytes() {
    std::string s;
    // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so a
    // misplaced block shows up. Byte 0 is 0, for example, while byte 256 is (1792 + 1) & 0xff = 1.
    for (int i = 0; i < 300000; ++i) s += static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Builds a manifest with a single artifact and no entry field. The arguments are pasted into the
// JSON unescaped, so a test can pass a name that holds an escape sequence of its own.
std::string manifest_json(const std::string& model_url, const std::string& digest, std::uint64_t size,
                          const std::string& name = "tiny_model") {
    return R"({"name":")" + name + R"(","sample_rate":44100,"window":343980,"hop":257985,)" +
           R"("artifacts":[{"file":"model.onnx","sha256":")" + digest + R"(","url":")" + model_url +
           R"(","size_bytes":)" + std::to_string(size) + "}]}";
}

// Every test gets its own cache folder.
class ModelDownload : public ::testing::Test {
protected:
    // Runs before each test body, so ensure_model stores its files below this test's folder and
    // models() names the same place.
    void SetUp() override { setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1); }
    fs::path models() const { return cache_.path() / "stem-splitter-core" / "models"; }

    TempDir cache_;
    // A new server per test, with no scripts and no counts left from another one.
    loopback::Server server_;
    const std::string model_ = model_bytes();
    // Computed from model_, which therefore has to be declared before it: members are initialised
    // in declaration order.
    const std::string digest_ = sha256_of(model_);
};

}  // namespace

TEST(ModelRegistry, ResolvesNamesAndTheDefault) {
    auto by_default = reg::resolve_manifest_url("");
    ASSERT_TRUE(by_default.ok());
    EXPECT_EQ(by_default.value().rfind("https://", 0), 0u);
    EXPECT_EQ(reg::resolve_manifest_url("htdemucs_ort_v1").value(), by_default.value());
    // Names are matched by exact case, so the capitalised spelling is unknown although the
    // lower-case one resolves.
    auto missing = reg::resolve_manifest_url("HTDemucs_ort_v1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "Registry error: Model `HTDemucs_ort_v1` not found in registry");
    // The registry's default names the model looked up by an empty name.
    auto r = reg::read_registry(R"({"default":"b","models":[{"name":"a","manifest":"https://x/a"},)"
                                R"({"name":"b","manifest":"https://x/b"}]})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(reg::resolve_in(r.value(), "").value(), "https://x/b");
}

TEST(ModelManifestReader, ReadsDefaultsAliasesAndRefusals) {
    const std::string artifact = R"("artifacts":[{"file":"m.onnx","sha256":"ab","url":"https://h/m","size_bytes":3}])";
    auto m = reg::read_manifest(R"({"name":"n","sample_rate":44100,"window":10,"hop":5,)" + artifact + "}");
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(m.value().name, "n");
    // Optional fields that are absent read as an empty string, an empty optional, zero or an empty
    // list, and are no error.
    EXPECT_TRUE(m.value().version.empty());
    EXPECT_FALSE(m.value().opset.has_value());
    EXPECT_EQ(m.value().filesize, 0u);
    EXPECT_TRUE(m.value().stems.empty());
    ASSERT_EQ(m.value().artifacts.size(), 1u);
    EXPECT_EQ(m.value().artifacts[0].size_bytes, 3u);

    // An empty error_part means that just the refusal is checked, not its text. The table shows
    // that sample_rate_hz is another name for sample_rate, so giving both is a duplicate; that
    // unknown fields are skipped and a null opset is accepted; and that a negative or fractional
    // opset, and text after the closing brace, are refused.
    struct Case {
        std::string json;
        bool reads;
        std::string error_part;
    } cases[] = {
        {R"({"name":"n","sample_rate_hz":44100,"window":1,"hop":1,"extra":{"x":[1]}})", true, ""},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"opset":null})", true, ""},
        {R"({"name":"n","sample_rate":44100,"sample_rate_hz":44100,"window":1,"hop":1})", false, "duplicate field `sample_rate`"},
        {R"({"sample_rate":44100,"window":1,"hop":1})", false, "missing field `name`"},
        {R"({"name":"n","window":1})", false, "missing field `sample_rate`"},
        {R"({"name":"n","sample_rate":44100,"hop":1})", false, "missing field `window`"},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"opset":-1})", false, ""},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"opset":1.5})", false, ""},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"inputs":[{"name":"x","shape":[1,2]}]})", false, ""},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"inputs":[{"dtype":"f"}]})", false, "missing field `name`"},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"artifacts":[{"file":"m","sha256":"a","url":"u"}]})",
         false, "missing field `size_bytes`"},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1} trailing)", false, ""},
    };
    for (const auto& c : cases) {
        auto r = reg::read_manifest(c.json);
        EXPECT_EQ(r.ok(), c.reads) << c.json;
        if (!r.ok() && !c.error_part.empty()) {
            EXPECT_THAT(r.error().display(), HasSubstr(c.error_part)) << c.json;
        }
    }
    // Shape entries are strings, so a symbolic size such as "T" can stand beside "1"; the numeric
    // shape in the table above is refused.
    auto shapes = reg::read_manifest(
        R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"inputs":[{"name":"x","shape":["1","T"]}]})");
    ASSERT_TRUE(shapes.ok());
    EXPECT_EQ(shapes.value().inputs[0].shape, (std::vector<std::string>{"1", "T"}));
}

TEST_F(ModelDownload, RetriesAServerErrorAndADroppedBodyThenCachesTheModel) {
    // The first answer fails with a 503 and the second is the manifest, so the first ensure_model
    // call costs two manifest requests.
    server_.script("/manifest.json", {loopback::status(503), loopback::ok(manifest_json(server_.url("/model.onnx"), digest_, model_.size()))});
    // The first transfer breaks off after half of the announced bytes, and the second delivers the
    // body in chunks. The retry has to start with a fresh body, as the comparison with model_
    // below would show leftovers from the broken one.
    server_.script("/model.onnx", {loopback::drop(model_), loopback::ok(model_, loopback::Reply::Mode::Chunked)});
    testing::internal::CaptureStderr();
    auto h = ensure_model("ignored", server_.url("/manifest.json"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.ok()) << h.error().display();
    // The cached name joins the manifest's name, the first eight digits of the digest and the
    // artifact file's extension, so a model with another digest normally gets another file.
    const fs::path expected = models() / ("tiny_model-" + digest_.substr(0, 8) + ".onnx");
    EXPECT_EQ(h.value().local_path, expected);
    EXPECT_EQ(read_file(expected), model_);
    EXPECT_EQ(h.value().manifest.window, 343980u);
    EXPECT_THAT(err, HasSubstr("[stem-splitter-core] network attempt 1 failed, retrying in 500 ms: download failed: HTTP status server "
                               "error (503 Service Unavailable) for url (" + server_.url("/manifest.json") + ")\n"));
    EXPECT_THAT(err, HasSubstr("[stem-splitter-core] network attempt 1 failed, retrying in 500 ms: download failed: error sending "
                               "request for url (" + server_.url("/model.onnx") + ")"));
    EXPECT_EQ(server_.requests("/model.onnx"), 2);

    // Cached with the right digest: the manifest is asked again, the model is not.
    auto again = ensure_model("ignored", server_.url("/manifest.json"));
    ASSERT_TRUE(again.ok());
    // Two requests from the first call and one from this one. The model's count stays at 2 because
    // the cached file already has the right digest.
    EXPECT_EQ(server_.requests("/manifest.json"), 3);
    EXPECT_EQ(server_.requests("/model.onnx"), 2);

    // A damaged cached copy is downloaded again.
    std::ofstream(expected, std::ios::binary) << "truncated";
    ASSERT_TRUE(ensure_model("ignored", server_.url("/manifest.json")).ok());
    // The third model request gets the last scripted reply again, the complete chunked body, which
    // replaces the damaged file.
    EXPECT_EQ(server_.requests("/model.onnx"), 3);
    EXPECT_EQ(read_file(expected), model_);
}

TEST_F(ModelDownload, AWrongDigestIsAChecksumErrorAndTheFileStays) {
    // Sixty-four times 'a' is a well-formed digest, so it passes the format check and fails when
    // compared with the downloaded bytes.
    const std::string wrong(64, 'a');
    server_.script("/manifest.json", {loopback::ok(manifest_json(server_.url("/model.onnx"), wrong, model_.size()))});
    server_.script("/model.onnx", {loopback::ok(model_, loopback::Reply::Mode::NoLength)});
    auto h = ensure_model("", server_.url("/manifest.json"));
    ASSERT_FALSE(h.ok());
    const fs::path local = models() / "tiny_model-aaaaaaaa.onnx";
    EXPECT_EQ(h.error().display(), "Checksum mismatch for " + local.string());
    // The complete body is found under its final name and no .part file remains, although the call
    // reports an error. A later call therefore has to check the digest again and cannot rely on
    // the file being there.
    EXPECT_EQ(read_file(local), model_);
    EXPECT_FALSE(fs::exists(models() / "tiny_model-aaaaaaaa.part"));
}

TEST_F(ModelDownload, ThreeTransientFailuresGiveTwoLinesAndTheLastError) {
    // A single reply repeats for every request, so each attempt meets the same 503.
    server_.script("/manifest.json", {loopback::status(503)});
    net::HttpClient client;
    // ensure_model accepts the loopback server without further settings, but a client used
    // directly has to opt in to plain http.
    client.allow_loopback_http = true;
    testing::internal::CaptureStderr();
    auto m = net::fetch_manifest(client, server_.url("/manifest.json"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().display(), HasSubstr("503 Service Unavailable"));
    EXPECT_THAT(err, HasSubstr("network attempt 1 failed, retrying in 500 ms"));
    EXPECT_THAT(err, HasSubstr("network attempt 2 failed, retrying in 1000 ms"));
    // Three attempts have two pauses between them, so the last failure is returned and prints no
    // retry line. The default delays are in force here, which makes the test take at least 1.5
    // seconds.
    EXPECT_THAT(err, Not(HasSubstr("network attempt 3")));
    EXPECT_EQ(server_.requests("/manifest.json"), 3);
}

TEST_F(ModelDownload, ErrorsThatAreNotNetworkErrorsAreNotRetried) {
    // A body that is not a manifest, and a temporary file that cannot be created.
    server_.script("/bad.json", {loopback::ok(R"({"name":"n"})")});
    server_.script("/model.onnx", {loopback::ok(model_)});
    net::HttpClient client;
    client.allow_loopback_http = true;
    testing::internal::CaptureStderr();
    auto m = net::fetch_manifest(client, server_.url("/bad.json"));
    // The parent folders do not exist, so the temporary file cannot be opened.
    auto d = net::download_with_retry(client, server_.url("/model.onnx"), cache_.path() / "no" / "such" / "m.onnx");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().display(), HasSubstr("missing field `sample_rate`"));
    ASSERT_FALSE(d.ok());
    EXPECT_THAT(d.error().display(), HasSubstr("cannot create"));
    EXPECT_THAT(err, Not(HasSubstr("retrying")));
    EXPECT_EQ(server_.requests("/bad.json"), 1);
    // The path has a good reply ready, so a count of 0 shows that the local file is opened before
    // any request goes out.
    EXPECT_EQ(server_.requests("/model.onnx"), 0);
}

TEST_F(ModelDownload, OnlySecureHostsUnlessLoopbackIsAllowedAndNoRedirectOrOversizeBody) {
    server_.script("/manifest.json", {loopback::ok(manifest_json(server_.url("/model.onnx"), digest_, 0))});
    server_.script("/moved", {loopback::Reply{302, "", loopback::Reply::Mode::Length, server_.url("/manifest.json")}});
    server_.script("/model.onnx", {loopback::ok(model_)});
    // Default settings, without the loopback exception.
    net::HttpClient strict;
    testing::internal::CaptureStderr();
    auto refused = net::fetch_manifest(strict, server_.url("/manifest.json"));
    // The exception covers the loopback address and not plain http in general, so another host is
    // still refused.
    auto elsewhere = net::url_refusal(net::HttpClient{.allow_loopback_http = true}, "http://192.0.2.1/manifest.json");
    // The loopback host does not help here, since the scheme itself is not accepted.
    auto ftp = net::url_refusal(strict, "ftp://127.0.0.1/m");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().display(), HasSubstr("only secure (TLS) model hosts are allowed"));
    EXPECT_TRUE(elsewhere.has_value());
    EXPECT_TRUE(ftp.has_value());
    EXPECT_FALSE(net::url_refusal(strict, "https://example.org/m").has_value());
    // The refusal comes before any connection, and it is not treated as a network error worth
    // retrying.
    EXPECT_EQ(server_.requests("/manifest.json"), 0);
    EXPECT_THAT(err, Not(HasSubstr("retrying")));

    net::HttpClient loop;
    loop.allow_loopback_http = true;
    // Shortens both pauses to 1 ms, so retries in this part would not slow the test down.
    loop.retry_delays[0] = loop.retry_delays[1] = std::chrono::milliseconds(1);
    testing::internal::CaptureStderr();
    auto moved = net::fetch_manifest(loop, server_.url("/moved"));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(moved.ok());
    EXPECT_THAT(moved.error().display(), HasSubstr("302"));
    // The manifest at the redirect's target was not asked for: the 302 is reported as an error and
    // its Location is not followed.
    EXPECT_EQ(server_.requests("/manifest.json"), 0);

    // The body has 300000 bytes, far above this limit, and the check below makes sure that nothing
    // is left at the destination.
    loop.max_model_bytes = 1000;
    const fs::path dest = cache_.path() / "m.onnx";
    auto big = net::download_with_retry(loop, server_.url("/model.onnx"), dest);
    ASSERT_FALSE(big.ok());
    EXPECT_THAT(big.error().display(), HasSubstr("exceeds the limit of 1000 bytes"));
    EXPECT_FALSE(fs::exists(dest));
    // The temporary name replaces the extension and is not appended to it: m.onnx becomes m.part.
    EXPECT_EQ(net::part_path(dest), cache_.path() / "m.part");
}

TEST_F(ModelDownload, NamesAndDigestsFromTheManifestMustBeSafe) {
    // The first digest keeps its 64 characters and fails on the capitals alone, while the second
    // fails on its length. The names try a parent folder, a separator and a control character, the
    // last written as a JSON escape that turns into the character when the manifest is parsed. The
    // remaining cases leave it unclear which artifact to load, or name none.
    struct Case {
        std::string manifest;
        std::string error;
    } cases[] = {
        {manifest_json(server_.url("/model.onnx"), "ABCDEF" + digest_.substr(6), 0), "64 lowercase hexadecimal"},
        {manifest_json(server_.url("/model.onnx"), digest_.substr(0, 8), 0), "64 lowercase hexadecimal"},
        {manifest_json(server_.url("/model.onnx"), digest_, 0, "../../escape"), "not a plain file name"},
        {manifest_json(server_.url("/model.onnx"), digest_, 0, "a/b"), "not a plain file name"},
        {manifest_json(server_.url("/model.onnx"), digest_, 0, "bad\\u0001name"), "not a plain file name"},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"artifacts":[)"
         R"({"file":"a.onnx","sha256":"x","url":"u","size_bytes":0},{"file":"b.onnx","sha256":"x","url":"u","size_bytes":0}]})",
         "manifest error: multiple artifacts present but no 'entry' specified"},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"entry":"c.onnx","artifacts":[)"
         R"({"file":"a.onnx","sha256":"x","url":"u","size_bytes":0}]})",
         "manifest error: entry 'c.onnx' not found in artifacts[]"},
        {R"({"name":"n","sample_rate":44100,"window":1,"hop":1,"url":"u"})",
         "manifest error: manifest missing artifacts and legacy url/sha256/filesize"},
    };
    for (const auto& c : cases) {
        // Replaces the previous case's manifest, so one server can serve the whole table.
        server_.script("/manifest.json", {loopback::ok(c.manifest)});
        auto h = ensure_model("", server_.url("/manifest.json"));
        ASSERT_FALSE(h.ok()) << c.manifest;
        EXPECT_THAT(h.error().display(), HasSubstr(c.error)) << c.manifest;
    }
    EXPECT_EQ(server_.requests("/model.onnx"), 0);
}

TEST_F(ModelDownload, TheLegacyFormNamesTheFileAfterItsUrl) {
    // This form has no artifacts list; url, sha256 and filesize stand at the top level. Without a
    // file field the extension comes from the end of the URL, so model.v2.bin gives ".bin" and not
    // ".v2.bin".
    const std::string legacy = R"({"name":"old","sample_rate":44100,"window":1,"hop":1,"url":")" +
                               server_.url("/files/model.v2.bin") + R"(","sha256":")" + digest_ +
                               R"(","filesize":5})";
    server_.script("/manifest.json", {loopback::ok(legacy)});
    server_.script("/files/model.v2.bin", {loopback::ok(model_)});
    testing::internal::CaptureStderr();
    auto h = ensure_model("", server_.url("/manifest.json"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.ok()) << h.error().display();
    const fs::path local = models() / ("old-" + digest_.substr(0, 8) + ".bin");
    EXPECT_EQ(h.value().local_path, local);
    // The stated 5 bytes differ from the 300000 received, yet the call succeeds: a wrong size is
    // just a warning, and the digest decides whether the file is accepted.
    EXPECT_THAT(err, HasSubstr("\u26a0\ufe0f  Warning: size mismatch for " + local.string() + ", expected 5 bytes, got " +
                               std::to_string(model_.size()) + " bytes\n"));
}

TEST_F(ModelDownload, TwoCallersAtOnceDownloadTheModelOnce) {
    server_.script("/manifest.json", {loopback::ok(manifest_json(server_.url("/model.onnx"), digest_, model_.size()))});
    server_.script("/model.onnx", {loopback::ok(model_, loopback::Reply::Mode::Chunked)});
    // Each thread fills an optional of its own, which is empty until then, so the results need no
    // lock and are read after both joins.
    std::optional<ssc::StemResult<ssc::ModelHandle>> a, b;
    std::thread t1([&] { a.emplace(ensure_model("", server_.url("/manifest.json"))); });
    std::thread t2([&] { b.emplace(ensure_model("", server_.url("/manifest.json"))); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a->ok() && b->ok());
    // One caller downloads while the other waits and then finds the finished file with the right
    // digest. Without that exclusion both could miss the cache and fetch the model, giving a count
    // of 2.
    EXPECT_EQ(server_.requests("/model.onnx"), 1);
    EXPECT_EQ(read_file(a->value().local_path), model_);
}
