#pragma once

// The inference runtime, loaded at run time. The runtime ships no header with the package we
// take it from, so the few entries of its C function table that we call are declared here by
// their positions in the table of API version 24 (the only version we ask for: asking a newer
// one makes the library print an error line).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace stem_splitter_core::core::ort {

struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

inline constexpr std::uint32_t kApiVersion = 24;
inline constexpr int kTensorFloat = 1;          // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
inline constexpr int kLoggingWarning = 2;       // the runtime's default log level
inline constexpr int kGraphOptLevel3 = 3;       // value 3 of the optimisation-level setting
inline constexpr int kExecutionParallel = 1;    // ORT_PARALLEL

// The entries we use, typed. Filled from the runtime's table at the positions of API 24.
struct Table {
    int (*GetErrorCode)(const OrtStatus*);
    const char* (*GetErrorMessage)(const OrtStatus*);
    OrtStatus* (*CreateEnv)(int log_level, const char* log_id, OrtEnv** out);
    OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                      const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                      std::size_t output_count, OrtValue** outputs);
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
    OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions*, int mode);
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int n);
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int n);
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);
    OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);
    OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                                 const std::int64_t* shape, std::size_t shape_len, int type,
                                                 OrtValue** out);
    OrtStatus* (*IsTensor)(const OrtValue*, int* out);
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* dims, std::size_t count);
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
    OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    void (*ReleaseEnv)(OrtEnv*);
    void (*ReleaseStatus)(OrtStatus*);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
    void (*ReleaseSession)(OrtSession*);
    void (*ReleaseValue)(OrtValue*);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
    void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

// An execution provider's entry point, looked up by name: it exists only in builds that carry
// that provider.
using AppendProviderFn = OrtStatus* (*)(OrtSessionOptions*, std::uint32_t flags);

struct Runtime {
    const Table* api = nullptr;
    void* library = nullptr;     // dlopen handle, kept for the life of the process
    std::string version;         // the library's own version text
    std::string path;            // what was loaded
};

// Loads the library once per process and returns it, or the reason it cannot be used. Tried in
// order: the file named by ORT_DYLIB_PATH when set and not empty; libonnxruntime.so.1 beside the
// running executable; the name libonnxruntime.so.1 through the system's library search.
// A failure is remembered: later calls return the same text.
const Runtime* runtime(std::string* error);

// A provider's entry point by its symbol name, or null when the library does not export it.
AppendProviderFn provider_entry(const Runtime& rt, const char* symbol);

// Turns a status into its text and releases it; an empty text for success (null status).
std::string take_error(const Runtime& rt, OrtStatus* status);

}  // namespace stem_splitter_core::core::ort
