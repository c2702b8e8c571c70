// The inference session: the runtime loaded beside the test program, a model written by the
// test run on the CPU with exact outputs, the provider fall-back and the once-stored session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "onnx_writer.hpp"
#include "stem_splitter_core/core/engine.hpp"
#include "stem_splitter_core/core/ort_api.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace engine = stem_splitter_core::core::engine;
namespace ow = onnx_writer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using stem_tests::TempDir;

// Y = X * scale + offset, for X of any shape.
fs::path affine_model(const fs::path& dir, const std::string& name, float scale, float offset) {
    // The empty dimension lists make scale and offset scalars, which ONNX broadcasts over X, so
    // one graph serves every column count. X is declared with two dimensions, which is why
    // run_affine shapes its data as two rows. With scale 2 and offset 1 an input of -2 becomes -4
    // in "scaled" and -3 in Y.
    ow::Graph g;
    g.initializers = {ow::float_tensor("scale", {}, {scale}), ow::float_tensor("offset", {}, {offset})};
    g.nodes = {ow::node("Mul", {"X", "scale"}, {"scaled"}), ow::node("Add", {"scaled", "offset"}, {"Y"})};
    g.inputs = {ow::value_info("X", {-1, -1})};
    g.outputs = {ow::value_info("Y", {-1, -1})};
    fs::path p = dir / name;
    ow::write(p, g);
    return p;
}

// Feeds x as two equal rows and returns Y flattened. x needs an even length: the column count is
// size / 2, so 5 values would be described as {2, 2}. A failed run is recorded and gives an empty
// vector, so the caller's comparison fails as well instead of reading a value that is not there.
std::vector<float> run_affine(engine::Session& s, std::vector<float> x) {
    std::vector<engine::Input> in{{"X", {2, static_cast<std::int64_t>(x.size() / 2)}, x}};
    auto r = s.run(in);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    if (!r.ok()) return {};
    EXPECT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].name(), "Y");
    EXPECT_EQ(r.value()[0].shape(), (std::vector<std::int64_t>{2, static_cast<std::int64_t>(x.size() / 2)}));
    auto d = r.value()[0].data();
    return {d.begin(), d.end()};
}

// Sets an environment variable for the lifetime of a scope. The destructor unsets it and does not
// bring back an earlier value, and the name is kept as a bare pointer, so it must outlive the
// object; the callers pass literals.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // A null value unsets the variable, while an empty string still sets it; the
        // STEMMER_FORCE_CPU case below depends on that difference.
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() { unsetenv(name_); }

private:
    const char* name_;
};

// Runs one preload with stderr captured and returns what was printed, with the outcome in ok. The
// capture is closed before returning, because googletest allows just one stderr capture at a time.
std::string preload_stderr(const fs::path& model, bool* ok) {
    testing::internal::CaptureStderr();
    auto r = engine::preload({stem_splitter_core::ModelManifest{}, model});
    std::string err = testing::internal::GetCapturedStderr();
    *ok = r.ok();
    return err;
}

}  // namespace

TEST(EngineSession, LoadsTheRuntimeBesideTheProgramAtApiVersion24) {
    // An ORT_DYLIB_PATH inherited from the shell would choose another library than the one beside
    // the program.
    unsetenv("ORT_DYLIB_PATH");
    std::string error;
    const auto* rt = stem_splitter_core::core::ort::runtime(&error);
    ASSERT_NE(rt, nullptr) << error;
    EXPECT_THAT(rt->version, ::testing::StartsWith("1.24."));
    EXPECT_EQ(fs::path(rt->path).filename(), "libonnxruntime.so.1");
}

TEST(EngineSession, ACpuSessionGivesTheModelsExactOutputs) {
    TempDir dir;
    auto s = engine::commit_cpu_session(affine_model(dir.path(), "a.onnx", 2.0f, 1.0f), engine::thread_count());
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s.value()->input_names(), std::vector<std::string>{"X"});
    EXPECT_EQ(s.value()->output_names(), std::vector<std::string>{"Y"});
    // These inputs and results are exactly representable as floats, so plain equality holds: -0.25
    // * 2 + 1 is 0.5 without rounding.
    EXPECT_EQ(run_affine(*s.value(), {1.0f, -2.0f, 0.5f, 3.0f, 0.0f, -0.25f}),
              (std::vector<float>{3.0f, -3.0f, 2.0f, 7.0f, 1.0f, 0.5f}));
}

TEST(EngineSession, InputsWhoseShapeDoesNotMatchTheirDataAreRefusedBeforeTheRun) {
    TempDir dir;
    auto s = engine::commit_cpu_session(affine_model(dir.path(), "a.onnx", 2.0f, 1.0f), 2);
    ASSERT_TRUE(s.ok());
    // Four values against a {2, 4} shape, which would need eight.
    std::vector<float> x(4, 1.0f);
    // A shape larger than the data would let the runtime read past the buffer.
    std::vector<engine::Input> in{{"X", {2, 4}, x}};
    auto r = s.value()->run(in);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().display(), HasSubstr("holds 4 values"));
    // A size of -1 can stand in the model's declaration, but a tensor that is handed over needs
    // real sizes.
    std::vector<engine::Input> bad{{"X", {-1, 4}, x}};
    EXPECT_FALSE(s.value()->run(bad).ok());
}

TEST(EngineSession, AModelFileTheRuntimeCannotLoadFailsWithItsText) {
    TempDir dir;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // session tries to load it.
    std::ofstream(dir.path() / "junk.onnx") << "not a model";
    auto s = engine::commit_cpu_session(dir.path() / "junk.onnx", 2);
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error().display().empty());
    EXPECT_FALSE(engine::commit_cpu_session(dir.path() / "missing.onnx", 2).ok());
}

// The stored session is process state: one test walks through its whole life in order.
TEST(EngineSession, PreloadFallsBackToTheCpuAndKeepsTheFirstModel) {
    TempDir dir;
    auto model_a = affine_model(dir.path(), "a.onnx", 2.0f, 1.0f);
    // The two models can be told apart by the input {1, 2}: A gives {3, 5} and B gives {3, 6}, so
    // the second value shows which one is running.
    auto model_b = affine_model(dir.path(), "b.onnx", 3.0f, 0.0f);
    std::ofstream(dir.path() / "junk.onnx") << "not a model";
    unsetenv("DEBUG_STEMS");
    unsetenv("STEMMER_FORCE_CPU");
    unsetenv("ENABLE_COREML");

    // Both accessors have to throw while nothing is stored, so these checks must come before the
    // first successful preload in the process. ADD_FAILURE is reached when the call returns
    // normally.
    try {
        engine::manifest();
        ADD_FAILURE() << "manifest before preload";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "engine::preload() must be called once before using the engine");
    }
    try {
        engine::lock_session();
        ADD_FAILURE() << "session before preload";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "engine::preload first");
    }

    // A model nothing can load: the preload fails and nothing is stored.
    bool ok = true;
    preload_stderr(dir.path() / "junk.onnx", &ok);
    EXPECT_FALSE(ok);
    EXPECT_THROW(engine::lock_session(), std::logic_error);

    // Without DEBUG_STEMS the preload writes nothing of its own.
    std::string quiet = preload_stderr(model_a, &ok);
    ASSERT_TRUE(ok);
    EXPECT_THAT(quiet, Not(HasSubstr("ℹ️")));
    EXPECT_THAT(quiet, Not(HasSubstr("⚠️")));
    {
        // The inner block ends the life of locked before the later preloads run.
        auto locked = engine::lock_session();
        EXPECT_EQ(run_affine(*locked.session, {1.0f, 2.0f}), (std::vector<float>{3.0f, 5.0f}));
    }

    // Stays set to the end of the test, so the three blocks below all see the debug lines, while
    // their own variables end with their block.
    EnvVar debug("DEBUG_STEMS", "1");
    {
        // No provider of the candidates exists in this runtime build: the CPU runs.
        std::string lines = preload_stderr(model_b, &ok);
        ASSERT_TRUE(ok);
        EXPECT_THAT(lines, HasSubstr("ℹ️  CoreML disabled by default (set ENABLE_COREML=1 to enable)\n"));
        // The configured list names both providers even though CoreML is off; the count in the
        // next line leaves it out, which makes oneDNN attempt #1 here and attempt #2 once CoreML
        // is enabled.
        EXPECT_THAT(lines, HasSubstr("ℹ️  Configured EP candidates: [\"CoreML\", \"oneDNN\"]\n"));
        EXPECT_THAT(lines, HasSubstr("ℹ️  Trying execution providers sequentially (1 candidates) with CPU fallback\n"));
        EXPECT_THAT(lines, HasSubstr("⚠️  EP builder failed (attempt #1): oneDNN execution provider"));
        EXPECT_THAT(lines, HasSubstr("⚠️  All EPs failed; falling back to CPU (" +
                                     std::to_string(engine::thread_count()) + " threads)\n"));
    }
    {
        // The value "0" still enables CoreML: what counts is that the variable exists, not what it
        // holds.
        EnvVar coreml("ENABLE_COREML", "0");
        std::string lines = preload_stderr(model_b, &ok);
        ASSERT_TRUE(ok);
        EXPECT_THAT(lines, HasSubstr("ℹ️  CoreML enabled via ENABLE_COREML environment variable\n"));
        EXPECT_THAT(lines, HasSubstr("(2 candidates)"));
        EXPECT_THAT(lines, HasSubstr("EP builder failed (attempt #1): CoreML"));
        EXPECT_THAT(lines, HasSubstr("EP builder failed (attempt #2): oneDNN"));
    }
    {
        // An empty value is enough to force the CPU, and the provider list is then skipped
        // altogether.
        EnvVar force("STEMMER_FORCE_CPU", "");
        std::string lines = preload_stderr(model_b, &ok);
        ASSERT_TRUE(ok);
        EXPECT_THAT(lines, HasSubstr("ℹ️  STEMMER_FORCE_CPU is set: using CPU only\n"));
        EXPECT_THAT(lines, Not(HasSubstr("candidates")));
    }

    // Model B preloaded fine, but the engine stays on model A.
    auto locked = engine::lock_session();
    EXPECT_EQ(run_affine(*locked.session, {1.0f, 2.0f}), (std::vector<float>{3.0f, 5.0f}));
}

TEST(EngineSessionDeathTest, AMissingRuntimeLibraryIsReportedAndNotLoaded) {
    // The threadsafe style starts the test program afresh for the child, so no runtime loaded by
    // another test is present there and the changed ORT_DYLIB_PATH takes effect. The parent's
    // environment stays as it was.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 3 when the runtime pointer is null and the preload failed too; any
    // other outcome exits with 0 and fails the test. The pattern is matched against the child's
    // stderr, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
            std::string error;
            auto* rt = stem_splitter_core::core::ort::runtime(&error);
            std::fprintf(stderr, "%s\n", error.c_str());
            TempDir dir;
            auto s = engine::preload({{}, affine_model(dir.path(), "a.onnx", 1.0f, 0.0f)});
            std::fprintf(stderr, "preload: %s\n", s.ok() ? "ok" : s.error().display().c_str());
            std::exit(rt == nullptr && !s.ok() ? 3 : 0);
        },
        ::testing::ExitedWithCode(3), "ONNX Runtime library not found \\(/nonexistent/libonnxruntime.so.1: no such file\\)");
}
