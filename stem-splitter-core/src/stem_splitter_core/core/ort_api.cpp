/*
 * Finds the ONNX Runtime shared library at run time and exposes the C functions the engine needs
 * as a typed table. The first call to runtime() runs load(), which opens the first usable
 * candidate, asks it for the API table and copies the needed entries. The outcome, good or bad, is
 * kept for the process. take_error and provider_entry work on the Runtime obtained that way.
 */
#include "stem_splitter_core/core/ort_api.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace stem_splitter_core::core::ort {

namespace {

// Mirrors the start of the library's own struct, so the order and signatures of the two members
// must not change.
struct ApiBase {
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

// Positions of the entries in the C function table of API 24.
template <class F>
void take(F& slot, const void* const* raw, int index) {
    // The const_cast is needed because reinterpret_cast cannot remove const. Nothing checks that
    // the entry at this index has the signature F.
    slot = reinterpret_cast<F>(const_cast<void*>(raw[index]));
}

// Each index must match the declaration in Table. A wrong one still compiles and then calls an
// unrelated function with the wrong arguments.
void fill(Table& t, const void* const* raw) {
    take(t.GetErrorCode, raw, 1);
    take(t.GetErrorMessage, raw, 2);
    take(t.CreateEnv, raw, 3);
    take(t.CreateSession, raw, 7);
    take(t.Run, raw, 9);
    take(t.CreateSessionOptions, raw, 10);
    take(t.SetSessionExecutionMode, raw, 13);
    take(t.SetSessionGraphOptimizationLevel, raw, 23);
    take(t.SetIntraOpNumThreads, raw, 24);
    take(t.SetInterOpNumThreads, raw, 25);
    take(t.SessionGetInputCount, raw, 30);
    take(t.SessionGetOutputCount, raw, 31);
    take(t.SessionGetInputName, raw, 36);
    take(t.SessionGetOutputName, raw, 37);
    take(t.CreateTensorWithDataAsOrtValue, raw, 49);
    take(t.IsTensor, raw, 50);
    take(t.GetTensorMutableData, raw, 51);
    take(t.GetTensorElementType, raw, 60);
    take(t.GetDimensionsCount, raw, 61);
    take(t.GetDimensions, raw, 62);
    take(t.GetTensorShapeElementCount, raw, 64);
    take(t.GetTensorTypeAndShape, raw, 65);
    take(t.CreateCpuMemoryInfo, raw, 69);
    take(t.AllocatorFree, raw, 76);
    take(t.GetAllocatorWithDefaultOptions, raw, 78);
    take(t.ReleaseEnv, raw, 92);
    take(t.ReleaseStatus, raw, 93);
    take(t.ReleaseMemoryInfo, raw, 94);
    take(t.ReleaseSession, raw, 95);
    take(t.ReleaseValue, raw, 96);
    take(t.ReleaseTensorTypeAndShapeInfo, raw, 99);
    take(t.ReleaseSessionOptions, raw, 100);
}

constexpr const char* kLibraryName = "libonnxruntime.so.1";

std::vector<std::string> candidates() {
    std::vector<std::string> out;
    const char* env = std::getenv("ORT_DYLIB_PATH");
    if (env && *env) {
        out.emplace_back(env);
        return out;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back((exe.parent_path() / kLibraryName).string());
    out.emplace_back(kLibraryName);
    return out;
}

struct Loaded {
    Runtime runtime;
    Table table{};
    std::string error;
};

// An empty error means success; on failure the text gathers the reason for each candidate tried.
Loaded load() {
    Loaded l;
    std::string tried;
    void* handle = nullptr;
    for (const auto& c : candidates()) {
        // A bare name goes to the system's search; a path is loaded only when it exists, so
        // the error names the file that was really tried.
        bool bare = c.find('/') == std::string::npos;
        std::error_code ec;
        if (!bare && !std::filesystem::exists(c, ec)) {
            tried += (tried.empty() ? "" : "; ") + c + ": no such file";
            continue;
        }
        // RTLD_NOW makes unresolved symbols fail here, where the next candidate can be tried, and
        // not in a later call. RTLD_LOCAL keeps the symbols out of global lookup, so they are
        // found through this handle.
        handle = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            l.runtime.path = c;
            break;
        }
        const char* why = dlerror();
        tried += (tried.empty() ? "" : "; ") + std::string(why ? why : c);
    }
    if (!handle) {
        l.error = "ONNX Runtime library not found (" + tried + ")";
        return l;
    }
    auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
    const ApiBase* base = get_base ? get_base() : nullptr;
    if (!base || !base->GetApi) {
        l.error = "ONNX Runtime library " + l.runtime.path + " has no OrtGetApiBase";
        return l;
    }
    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    // Returns null if the library does not support the requested version, so the table is read
    // only after this succeeds.
    const void* api = base->GetApi(kApiVersion);
    if (!api) {
        l.error = "ONNX Runtime " + std::string(version ? version : "?") + " at " + l.runtime.path +
                  " does not offer C API version 24";
        return l;
    }
    fill(l.table, static_cast<const void* const*>(api));
    l.runtime.library = handle;
    l.runtime.version = version ? version : "";
    return l;
}

}  // namespace

// The static's initialisation is thread-safe: concurrent first callers wait for one load. error is
// written only on failure and may be null.
const Runtime* runtime(std::string* error) {
    // Loaded once; the library stays for the life of the process (its environment is never torn
    // down, and unloading a runtime with threads of its own is not safe).
    static Loaded* loaded = [] {
        auto* l = new Loaded(load());
        // Set only now that the object has its final heap address; a pointer taken inside load()
        // would refer to its local table.
        l->runtime.api = &l->table;
        return l;
    }();
    if (!loaded->error.empty()) {
        if (error) *error = loaded->error;
        return nullptr;
    }
    return &loaded->runtime;
}

// Null when the library does not export the symbol; preload treats that as an unavailable
// provider.
AppendProviderFn provider_entry(const Runtime& rt, const char* symbol) {
    return reinterpret_cast<AppendProviderFn>(dlsym(rt.library, symbol));
}

// Takes ownership of the status, so it must not be used afterwards. Null means success and gives
// an empty string. The message belongs to the status and is therefore copied before the release.
std::string take_error(const Runtime& rt, OrtStatus* status) {
    if (!status) return {};
    const char* m = rt.api->GetErrorMessage(status);
    std::string text = m ? m : "unknown ONNX Runtime error";
    rt.api->ReleaseStatus(status);
    return text;
}

}  // namespace stem_splitter_core::core::ort
