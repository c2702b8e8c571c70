#pragma once

// The process-wide inference state: the runtime environment, the one session of the separation
// model and that model's manifest. `preload` builds a session for a resolved model, trying the
// hardware execution providers first and falling back to the CPU.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "stem_splitter_core/error.hpp"
#include "stem_splitter_core/types.hpp"

namespace stem_splitter_core::core::engine {

// A named float tensor handed to a run; the data must outlive the run.
struct Input {
    std::string name;
    std::vector<std::int64_t> shape;
    std::span<float> data;
};

// One output of a run: a float tensor owned by the runtime, released with this object.
class Output {
public:
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    Output(Output&& o) noexcept;
    Output& operator=(Output&& o) noexcept;
    ~Output();

    const std::string& name() const { return name_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::span<const float> data() const { return data_; }

private:
    friend class Session;
    Output() = default;
    std::string name_;
    std::vector<std::int64_t> shape_;
    std::span<const float> data_;
    void* value_ = nullptr;
};

class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }

    // Runs the model with the named inputs and returns every output it declares, in its order.
    // Outputs that are not float tensors, or whose sizes do not agree with their shapes, fail.
    StemResult<std::vector<Output>> run(std::span<const Input> inputs);

private:
    friend StemResult<std::unique_ptr<Session>> make_session(const std::filesystem::path&, void*);
    Session() = default;
    void* session_ = nullptr;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

// Online logical processors, or 4 when the system cannot tell.
int thread_count();

// A CPU session of the model file: graph optimisation level 3, `threads` intra- and inter-op
// threads, the parallel execution mode, no execution provider.
StemResult<std::unique_ptr<Session>> commit_cpu_session(const std::filesystem::path& model, int threads);

// Builds a session for the model (see the type comment); the first success of the process is
// stored with its manifest and never replaced.
StemStatus preload(const ModelHandle& handle);

// The stored manifest; throws std::logic_error before the first successful preload.
const ModelManifest& manifest();

// The stored session under its lock; throws std::logic_error before the first successful preload.
struct LockedSession {
    std::unique_lock<std::mutex> lock;
    Session* session;
    Session* operator->() const { return session; }
};
LockedSession lock_session();

}  // namespace stem_splitter_core::core::engine
