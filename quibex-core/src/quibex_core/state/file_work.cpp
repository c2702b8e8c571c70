// The state's file work without its lock: a job runs on the start runner's file threads (at
// once, inside the caller's hold, without one) and its result is taken in under the lock.

#include "quibex_core/state/file_work.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "quibex_core/playback/graph.hpp"
#include "quibex_core/playback/sink.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace {

// Serves the block read ahead, then the chain itself. The block is read within the chain's
// current span, so its channels and rate hold for all of it.
class PrimedSource final : public playback::Source {
public:
    PrimedSource(playback::SourcePtr inner, std::size_t frames) : inner_(std::move(inner)) {
        channels_ = inner_->channels();
        rate_ = inner_->sample_rate();
        if (channels_ == 0) return;
        std::size_t want = frames * channels_;
        // Short of the span's last frame: past it the chain may change shape.
        if (auto span = inner_->current_span_len())
            want = std::min(want, *span > channels_ ? (*span - channels_) / channels_ * channels_ : 0);
        head_.resize(want);
        const std::size_t got = want ? inner_->read(head_.data(), want) : 0;
        ended_ = got < want;
        head_.resize(got);
    }
    std::uint16_t channels() const override { return pos_ < head_.size() ? channels_ : inner_->channels(); }
    std::uint32_t sample_rate() const override { return pos_ < head_.size() ? rate_ : inner_->sample_rate(); }
    std::optional<playback::Duration> total_duration() const override { return inner_->total_duration(); }
    std::optional<std::size_t> current_span_len() const override {
        const std::size_t left = head_.size() - pos_;
        if (ended_) return left;
        auto inner = inner_->current_span_len();
        if (!inner) return std::nullopt;
        return left + *inner;
    }
    std::size_t read(float* out, std::size_t samples) override {
        std::size_t done = 0;
        if (pos_ < head_.size()) {
            done = std::min(samples, head_.size() - pos_);
            std::copy_n(head_.data() + pos_, done, out);
            pos_ += done;
            if (pos_ == head_.size()) {
                head_.clear();
                head_.shrink_to_fit();
                pos_ = 0;
            }
        }
        if (done < samples && !ended_) done += inner_->read(out + done, samples - done);
        return done;
    }
    std::uint64_t channel_mask() const override { return inner_->channel_mask(); }

private:
    playback::SourcePtr inner_;
    std::vector<float> head_;
    std::size_t pos_ = 0;
    std::uint16_t channels_ = 0;
    std::uint32_t rate_ = 0;
    bool ended_ = false;
};

}  // namespace

playback::SourcePtr primed(playback::SourcePtr chain) {
    if (!chain) return nullptr;
    // The player reads its first block at the output's rate; a chain at a higher rate gives
    // that many more frames for it (outputs run at 22.05 kHz or more).
    const double ratio = std::max(1.0, std::ceil(static_cast<double>(chain->sample_rate()) / 22050.0));
    const auto frames = static_cast<std::size_t>(ratio) * playback::AudioWorker::kFirstBlockFrames + 1024;
    return std::make_unique<PrimedSource>(std::move(chain), frames);
}

std::string key_part(float value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", std::bit_cast<std::uint32_t>(value));
    return text;
}

bool append_chain(playback::AudioSink& sink, playback::SourcePtr chain) {
    if (!chain) return false;
    if (auto* player = dynamic_cast<playback::VolumeControlledPlayer*>(&sink))
        return player->append_source(std::move(chain));
    if (auto* plain = dynamic_cast<playback::PlainPlayer*>(&sink)) return plain->append_source(std::move(chain));
    return false;
}

playback::ActiveCart* instance_by_volume(AppState& s, const playback::SharedVolumePtr& volume) {
    if (!volume) return nullptr;
    for (auto& c : s.cart_a)
        if (c.state.volume == volume) return &c;
    for (auto& list : s.exclusive_carts)
        for (auto& c : list)
            if (c.state.volume == volume) return &c;
    return nullptr;
}

bool AppState::run_file_work(const std::string& key, FileWork work) {
    if (!file_work_in_flight_.insert(key).second) return false;
    FileWork wrapped = [key, work = std::move(work)]() -> FileCommit {
        FileCommit commit;
        try {
            commit = work();
        } catch (const std::exception& e) {
            log_line(std::string("[quibex] file work failed: ") + e.what());
        }
        // The key is free again once the result is in, whatever it is.
        return [key, commit = std::move(commit)](AppState& s) {
            s.file_work_in_flight_.erase(key);
            if (commit) commit(s);
        };
    };
    if (starts_) starts_->run_file_work(*this, std::move(wrapped));
    else InlineStartRunner().run_file_work(*this, std::move(wrapped));
    return true;
}

bool AppState::chain_ready(const ActiveCart& cart, const std::string& path, float from, std::optional<float> length,
                           float fade_in_secs, playback::SourcePtr* take) {
    const auto& volume = cart.state.volume;
    if (!volume) return false;
    const std::string key = "chain|" + std::to_string(reinterpret_cast<std::uintptr_t>(volume.get())) + "|" + path +
                            "|" + key_part(from) + "|" + (length ? key_part(*length) : "-") + "|" +
                            key_part(fade_in_secs) + "|" + key_part(cart.state.speed);
    auto found = prepared_chains_.find(key);
    if (found != prepared_chains_.end() && found->second.owner.lock() != volume) {
        prepared_chains_.erase(found);  // left by an instance that has ended
        found = prepared_chains_.end();
    }
    if (found == prepared_chains_.end()) {
        const float speed = cart.state.speed;
        std::weak_ptr<playback::SharedVolume> owner = volume;
        run_file_work(key, [key, owner, path, from, length, fade_in_secs, speed]() -> FileCommit {
            // The chain a plain append builds (gain 1: the instance's level is its volume).
            auto chain = primed(playback::build_segment_chain(path, 1.0f, from, length, fade_in_secs, speed));
            auto held = std::make_shared<playback::SourcePtr>(std::move(chain));
            return [key, owner, held](AppState& s) {
                if (owner.expired()) return;
                s.prepared_chains_[key] = PreparedChain{owner, std::move(*held)};
            };
        });
        found = prepared_chains_.find(key);
        if (found == prepared_chains_.end()) return false;
    }
    if (take) {
        *take = std::move(found->second.chain);
        prepared_chains_.erase(found);
    }
    return true;
}

}  // namespace quibex_core::state
