/*
 * Builds ONNX Runtime sessions for a model file, keeps the first good one for the process and runs
 * float tensors through it. preload obtains the library and the shared environment, tries
 * execution providers in order, falls back to a plain CPU session, and stores the result together
 * with its manifest. Callers then reach the session through lock_session, which throws until a
 * preload has succeeded, and call run while holding that lock. Runtime failures arrive as status
 * objects, which take_error turns into strings, an empty string meaning success. One mutex guards
 * the environment, one the stored pointers and one the use of the session.
 */
#include "stem_splitter_core/core/engine.hpp"

#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "stem_splitter_core/core/ort_api.hpp"
#include "stem_splitter_core/io/diag.hpp"

namespace stem_splitter_core::core::engine {

namespace {

using ort::OrtSession;
using ort::OrtSessionOptions;
using ort::OrtStatus;
using ort::OrtValue;

// Turns the cached load outcome into a result. The library is tried once per process, so after a
// failed load each later call reports the same error without another attempt.
StemResult<const ort::Runtime*> loaded_runtime() {
    std::string error;
    const ort::Runtime* rt = ort::runtime(&error);
    if (!rt) return StemError::message(error);
    return rt;
}

// The environment, created by the first preload and kept until the process ends.
std::mutex g_env_mutex;
ort::OrtEnv* g_env = nullptr;

// The lock is held across CreateEnv so that two first callers cannot create two environments. A
// failure leaves g_env null, and the next call tries again.
StemResult<ort::OrtEnv*> environment(const ort::Runtime& rt) {
    std::lock_guard lock(g_env_mutex);
    if (!g_env) {
        ort::OrtEnv* env = nullptr;
        std::string err = ort::take_error(rt, rt.api->CreateEnv(ort::kLoggingWarning, "default", &env));
        if (!err.empty()) return StemError::message(err);
        g_env = env;
    }
    return g_env;
}

// The stored session and manifest: set once, by the first preload that succeeds.
std::mutex g_store_mutex;
// Kept until the process ends and never destroyed: at exit the runtime's own statics may already
// be gone, so releasing a session then is not safe.
Session* g_session = nullptr;
// Written under g_store_mutex and never freed or replaced, which keeps the reference returned by
// manifest() valid for the rest of the process.
ModelManifest* g_manifest = nullptr;
// Serialises use of the stored session: a LockedSession holds it for its whole life. Where both
// are held, g_store_mutex is taken first, and that order must stay.
std::mutex g_session_mutex;

// Owns the runtime's session options for one attempt, so that early returns release them. opts
// stays null if creation failed, and then there is nothing to release.
struct Options {
    const ort::Runtime* rt;
    OrtSessionOptions* opts = nullptr;
    ~Options() {
        if (opts) rt->api->ReleaseSessionOptions(opts);
    }
};

StemResult<std::unique_ptr<Options>> new_options(const ort::Runtime& rt, int threads, bool parallel) {
    auto o = std::make_unique<Options>();
    o->rt = &rt;
    std::string err = ort::take_error(rt, rt.api->CreateSessionOptions(&o->opts));
    if (!err.empty()) return StemError::message(err);
    // A setting the runtime refuses leaves the builder as it was; the session still works.
    ort::take_error(rt, rt.api->SetSessionGraphOptimizationLevel(o->opts, ort::kGraphOptLevel3));
    // take_error is called here for its side effect: it releases the status of a refused setting,
    // and the returned text is dropped on purpose.
    ort::take_error(rt, rt.api->SetIntraOpNumThreads(o->opts, threads));
    ort::take_error(rt, rt.api->SetInterOpNumThreads(o->opts, threads));
    if (parallel) ort::take_error(rt, rt.api->SetSessionExecutionMode(o->opts, ort::kExecutionParallel));
    return o;
}

// An execution provider to try. The symbol is looked up in the loaded library at run time, so a
// library built without that provider costs one failed attempt and not a link error.
struct Candidate {
    const char* name;
    const char* symbol;
    std::uint32_t flags;
};
constexpr Candidate kCoreMl{"CoreML", "OrtSessionOptionsAppendExecutionProvider_CoreML", 0};
constexpr Candidate kOneDnn{"oneDNN", "OrtSessionOptionsAppendExecutionProvider_Dnnl", 1};

// Appends the session's input or output names to out, in the model's order, and returns an error
// text or an empty string. On failure out may hold the names read so far; make_session then drops
// the whole session.
std::string names_of(const ort::Runtime& rt, const OrtSession* s, bool inputs, std::vector<std::string>& out) {
    std::size_t n = 0;
    std::string err = ort::take_error(
        rt, inputs ? rt.api->SessionGetInputCount(s, &n) : rt.api->SessionGetOutputCount(s, &n));
    if (!err.empty()) return err;
    ort::OrtAllocator* alloc = nullptr;
    err = ort::take_error(rt, rt.api->GetAllocatorWithDefaultOptions(&alloc));
    if (!err.empty()) return err;
    for (std::size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        err = ort::take_error(rt, inputs ? rt.api->SessionGetInputName(s, i, alloc, &name)
                                         : rt.api->SessionGetOutputName(s, i, alloc, &name));
        if (!err.empty()) return err;
        // The name is copied before it goes back to the allocator that supplied it. The pointer
        // must not be kept past the AllocatorFree below.
        out.emplace_back(name ? name : "");
        if (name) ort::take_error(rt, rt.api->AllocatorFree(alloc, name));
    }
    return {};
}

}  // namespace

// The options stay the caller's: both callers in this file release them once this returns. The
// environment is fetched here as well, so commit_cpu_session works without an earlier preload.
StemResult<std::unique_ptr<Session>> make_session(const std::filesystem::path& model, void* options) {
    auto rt_r = loaded_runtime();
    if (!rt_r) return std::move(rt_r).error();
    const ort::Runtime& rt = *rt_r.value();
    auto env = environment(rt);
    if (!env) return std::move(env).error();
    OrtSession* raw = nullptr;
    std::string err = ort::take_error(
        rt, rt.api->CreateSession(env.value(), model.c_str(), static_cast<OrtSessionOptions*>(options), &raw));
    if (!err.empty()) return StemError::message(err);
    std::unique_ptr<Session> s(new Session());
    // Ownership passes to the Session before the names are read, so an error from names_of
    // releases the runtime session through the destructor.
    s->session_ = raw;
    err = names_of(rt, raw, true, s->inputs_);
    if (err.empty()) err = names_of(rt, raw, false, s->outputs_);
    if (!err.empty()) return StemError::message(err);
    return s;
}

Session::~Session() {
    // A non-null session_ can only come from a loaded runtime, so the pointer returned by
    // runtime() is not checked. The stored session never gets here; sessions that preload drops
    // do.
    if (session_) ort::runtime(nullptr)->api->ReleaseSession(static_cast<OrtSession*>(session_));
}

Output::Output(Output&& o) noexcept
    : name_(std::move(o.name_)), shape_(std::move(o.shape_)), data_(o.data_), value_(o.value_) {
    // Clearing the source leaves a single owner, otherwise both destructors would release the same
    // tensor. data_ points into the tensor's memory, which does not move, so the copied view stays
    // valid in the new owner.
    o.value_ = nullptr;
}
Output& Output::operator=(Output&& o) noexcept {
    if (this != &o) {
        // The tensor held so far is released before its handle is overwritten. The self-assignment
        // test above keeps this from releasing the very value being moved.
        if (value_) ort::runtime(nullptr)->api->ReleaseValue(static_cast<OrtValue*>(value_));
        name_ = std::move(o.name_);
        shape_ = std::move(o.shape_);
        data_ = o.data_;
        value_ = o.value_;
        o.value_ = nullptr;
    }
    return *this;
}
Output::~Output() {
    if (value_) ort::runtime(nullptr)->api->ReleaseValue(static_cast<OrtValue*>(value_));
}

// Works in three steps: wrap the inputs as tensors, run, then check each output before exposing
// its data. Input buffers are used in place and not copied, hence the demand that they outlive the
// run. The caller must hold the session lock if this is the stored session.
StemResult<std::vector<Output>> Session::run(std::span<const Input> inputs) {
    const ort::Runtime& rt = *ort::runtime(nullptr);  // a session exists, so the runtime does
    const auto& api = *rt.api;
    ort::OrtMemoryInfo* mem = nullptr;
    std::string err = ort::take_error(rt, api.CreateCpuMemoryInfo(1 /* arena */, 0 /* default */, &mem));
    if (!err.empty()) return StemError::message(err);

    std::vector<OrtValue*> in_values(inputs.size(), nullptr);
    std::vector<const char*> in_names;
    // Must be called exactly once on each path after the memory info exists. Slots not yet filled
    // are null and skipped, so it also works when input i fails. Releasing a value does not free
    // the caller's buffer behind it.
    auto release_inputs = [&] {
        for (auto* v : in_values)
            if (v) api.ReleaseValue(v);
        api.ReleaseMemoryInfo(mem);
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Input& in = inputs[i];
        // The shape must describe exactly the data given, or the runtime would read past it.
        std::size_t count = 1;
        for (auto d : in.shape) {
            // The division tests for overflow before the multiplication, and d > 0 guards it
            // against dividing by zero. A shape of {1, 2, 343980} gives 1, 2, 687960, which must
            // equal the number of floats in data. A zero dimension needs empty data; an empty
            // shape counts as 1, a scalar.
            if (d < 0 || (d > 0 && count > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(d))) {
                release_inputs();
                return StemError::message("Bad shape for input '" + in.name + "'");
            }
            count *= static_cast<std::size_t>(d);
        }
        if (count != in.data.size()) {
            release_inputs();
            return StemError::message("Input '" + in.name + "' holds " + std::to_string(in.data.size()) +
                                      " values, its shape " + std::to_string(count));
        }
        err = ort::take_error(rt, api.CreateTensorWithDataAsOrtValue(mem, in.data.data(), in.data.size_bytes(),
                                                                      in.shape.data(), in.shape.size(),
                                                                      ort::kTensorFloat, &in_values[i]));
        if (!err.empty()) {
            release_inputs();
            return StemError::message(err);
        }
        // Only the pointer is stored, so the Input objects must stay unchanged until Run returns.
        in_names.push_back(in.name.c_str());
    }

    std::vector<const char*> out_names;
    for (const auto& n : outputs_) out_names.push_back(n.c_str());
    std::vector<OrtValue*> out_values(outputs_.size(), nullptr);
    // The null entries in out_values ask the runtime to allocate the outputs itself. Names and
    // values are matched by position, so out_values[i] belongs to outputs_[i].
    err = ort::take_error(rt, api.Run(static_cast<OrtSession*>(session_), nullptr, in_names.data(),
                                      in_values.data(), in_values.size(), out_names.data(), out_names.size(),
                                      out_values.data()));
    release_inputs();

    // Every value is owned by an Output from here on, so all are released on every way out.
    std::vector<Output> outs;
    for (std::size_t i = 0; i < out_values.size(); ++i) {
        Output o;
        o.name_ = outputs_[i];
        o.value_ = out_values[i];
        outs.push_back(std::move(o));
    }
    // Tested only after the wrapping above, so that values left by a failed run are released too.
    // Null values are harmless there, as the Output destructor skips them.
    if (!err.empty()) return StemError::message(err);

    for (auto& o : outs) {
        auto* v = static_cast<OrtValue*>(o.value_);
        if (!v) return StemError::message("Model returned no value for '" + o.name_ + "'");
        int is_tensor = 0;
        err = ort::take_error(rt, api.IsTensor(v, &is_tensor));
        if (err.empty() && !is_tensor) err = "Output '" + o.name_ + "' is not a tensor";
        if (!err.empty()) return StemError::message(err);
        ort::OrtTensorTypeAndShapeInfo* info = nullptr;
        err = ort::take_error(rt, api.GetTensorTypeAndShape(v, &info));
        if (!err.empty()) return StemError::message(err);
        int type = 0;
        std::size_t dims = 0, count = 0;
        err = ort::take_error(rt, api.GetTensorElementType(info, &type));
        if (err.empty()) err = ort::take_error(rt, api.GetDimensionsCount(info, &dims));
        if (err.empty()) {
            // The vector must have its full length first, because GetDimensions writes dims
            // entries straight into it.
            o.shape_.assign(dims, 0);
            err = ort::take_error(rt, api.GetDimensions(info, o.shape_.data(), dims));
        }
        if (err.empty()) err = ort::take_error(rt, api.GetTensorShapeElementCount(info, &count));
        // Released before the error is examined, so one call covers success as well as a failure
        // in any of the four queries above.
        api.ReleaseTensorTypeAndShapeInfo(info);
        if (!err.empty()) return StemError::message(err);
        // This check is what allows the cast to const float* further down; another element type
        // would be read with the wrong size and format.
        if (type != ort::kTensorFloat) return StemError::message("Output '" + o.name_ + "' is not a float tensor");
        std::size_t product = 1;
        for (auto d : o.shape_) {
            if (d < 0) return StemError::message("Output '" + o.name_ + "' has a negative dimension");
            product *= static_cast<std::size_t>(d);
        }
        if (product != count) return StemError::message("Output '" + o.name_ + "' has an inconsistent shape");
        void* data = nullptr;
        // An output with a zero dimension is valid: the data pointer is not requested and the view
        // is simply empty.
        if (count > 0) {
            err = ort::take_error(rt, api.GetTensorMutableData(v, &data));
            if (!err.empty()) return StemError::message(err);
        }
        // A view into the runtime's tensor, not a copy. It is good only while this Output, or the
        // one it is moved into, is alive.
        o.data_ = std::span<const float>(static_cast<const float*>(data), count);
    }
    return outs;
}

int thread_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the count is unknown, which gives 4. Large counts are capped before
    // the narrowing to int, so 2000 processors give 1024.
    if (n < 1) return 4;
    return n > 1024 ? 1024 : static_cast<int>(n);
}

StemResult<std::unique_ptr<Session>> commit_cpu_session(const std::filesystem::path& model, int threads) {
    auto rt = loaded_runtime();
    if (!rt) return std::move(rt).error();
    auto opts = new_options(*rt.value(), threads, true);
    if (!opts) return std::move(opts).error();
    return make_session(model, opts.value()->opts);
}

// May be called again: a further call still builds a session, and so reports whether that model
// loads, but leaves the stored pair alone. Nothing is stored on failure, so a later call can still
// succeed.
StemStatus preload(const ModelHandle& handle) {
    auto rt_r = loaded_runtime();
    if (!rt_r) return std::move(rt_r).error();
    const ort::Runtime& rt = *rt_r.value();
    // Fetched ahead of the attempts so that an environment failure ends preload with its own
    // error, and is not logged as a failed provider for each candidate.
    if (auto env = environment(rt); !env) return std::move(env).error();
    const int threads = thread_count();

    std::unique_ptr<Session> session;
    if (io::env_flag("STEMMER_FORCE_CPU")) {
        io::debug_line("ℹ️  STEMMER_FORCE_CPU is set: using CPU only");
        auto s = commit_cpu_session(handle.local_path, threads);
        if (!s) return std::move(s).error();
        session = std::move(s).value();
    } else {
        std::vector<Candidate> candidates;
        if (io::env_flag("ENABLE_COREML")) {
            io::debug_line("ℹ️  CoreML enabled via ENABLE_COREML environment variable");
            candidates = {kCoreMl, kOneDnn};
        } else {
            io::debug_line("ℹ️  CoreML disabled by default (set ENABLE_COREML=1 to enable)");
            candidates = {kOneDnn};
        }
        io::debug_line("ℹ️  Configured EP candidates: [\"CoreML\", \"oneDNN\"]");
        io::debug_line("ℹ️  Trying execution providers sequentially (" + std::to_string(candidates.size()) +
                       " candidates) with CPU fallback");
        int attempt = 0;
        for (const auto& c : candidates) {
            ++attempt;
            // Each attempt starts from fresh options, so a provider appended for a failed
            // candidate cannot leak into the next one. Failing to create options at all ends
            // preload, while a provider's failure only moves on.
            auto opts = new_options(rt, threads, false);
            if (!opts) return std::move(opts).error();
            ort::AppendProviderFn append = ort::provider_entry(rt, c.symbol);
            std::string err = append ? ort::take_error(rt, append(opts.value()->opts, c.flags))
                                     : std::string(c.name) + " execution provider is not available in this build";
            if (!err.empty()) {
                io::debug_line("⚠️  EP builder failed (attempt #" + std::to_string(attempt) + "): " + err);
                continue;
            }
            // Appending a provider can succeed and the session still fail to build with it, so a
            // candidate counts as selected only once its session exists.
            auto s = make_session(handle.local_path, opts.value()->opts);
            if (s) {
                io::debug_line("✅ Execution provider selected (attempt #" + std::to_string(attempt) + ").");
                session = std::move(s).value();
                break;
            }
            io::debug_line("⚠️  EP commit failed (attempt #" + std::to_string(attempt) + "): " + s.error().display());
        }
        if (!session) {
            io::debug_line("⚠️  All EPs failed; falling back to CPU (" + std::to_string(threads) + " threads)");
            auto s = commit_cpu_session(handle.local_path, threads);
            if (!s) return std::move(s).error();
            session = std::move(s).value();
        }
    }

    // The first success is kept; a later model's session is built (and checked) and dropped.
    std::lock_guard lock(g_store_mutex);
    if (!g_session) {
        std::lock_guard session_lock(g_session_mutex);
        // Ownership passes to the global pointer. If a session was already stored, the local one
        // keeps its own and is destroyed on return, after the store lock is gone, since it was
        // declared earlier.
        g_session = session.release();
    }
    // Set under the same lock as the session, so the stored manifest describes the stored
    // session's model.
    if (!g_manifest) g_manifest = new ModelManifest(handle.manifest);
    return Done{};
}

const ModelManifest& manifest() {
    std::lock_guard lock(g_store_mutex);
    if (!g_manifest) throw std::logic_error("engine::preload() must be called once before using the engine");
    return *g_manifest;
}

LockedSession lock_session() {
    {
        // The store lock ends with this block, before the wait for the session. Holding it through
        // that wait would stall manifest() for as long as another thread's run lasts.
        std::lock_guard lock(g_store_mutex);
        if (!g_session) throw std::logic_error("engine::preload first");
    }
    // Members are initialised in order, so g_session is read with its mutex already held. The
    // pointer never changes once set, so it needs no second check.
    return LockedSession{std::unique_lock<std::mutex>(g_session_mutex), g_session};
}

}  // namespace stem_splitter_core::core::engine
