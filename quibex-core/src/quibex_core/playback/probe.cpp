#include "quibex_core/playback/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::playback {

namespace {

using R = audio_backend::Result<PlayableAudio>;

// Decodes up to `limit` frames from where the decoder stands; returns how many came, fewer
// only when the stream has ended. The decoder's own blocks are counted, never copied.
uint64_t decode_frames(Decoder& dec, uint64_t limit) {
    const uint64_t channels = dec.channels();
    uint64_t got = 0;
    while (got < limit) {
        const auto block = dec.read_block();
        if (block.empty()) break;
        got += block.size() / channels;
    }
    return got;
}

// Whether a sample lies at or after `frame`. A container that cannot seek there counts as
// having none: the search then stays below, and the last stretch is decoded on to its end.
bool audio_at(Decoder& dec, uint64_t frame) {
    return dec.seek_frame_in_container(frame) && !dec.read_block().empty();
}

// Where decoding ends, given a frame known to hold audio (`lo`) and one known not to (`hi`,
// none when no such frame is known yet): the gap is narrowed by seeks to under a second, and
// only the stretch from there is decoded. None when the container cannot seek at all or the
// decoder cannot say where it stands.
std::optional<uint64_t> search_end(Decoder& dec, uint64_t lo, std::optional<uint64_t> hi) {
    const uint64_t second = dec.sample_rate();
    // A stream longer than its container says: double the step until a seek finds nothing.
    for (uint64_t step = second * 4; !hi; step *= 2) {
        // Past a year of audio a stream that answers every seek is no stream to measure so.
        if (step > second * 366 * 86400) return std::nullopt;
        const uint64_t next = lo + step;
        if (audio_at(dec, next)) lo = next;
        else hi = next;
    }
    while (*hi - lo > second) {
        const uint64_t mid = lo + (*hi - lo) / 2;
        if (audio_at(dec, mid)) lo = mid;
        else hi = mid;
    }
    if (!dec.seek_frame_in_container(lo)) return std::nullopt;
    const uint64_t got = decode_frames(dec, UINT64_MAX);
    const auto at = dec.position();
    if (!at || got == 0) return std::nullopt;
    return *at;
}

R probe_opened(Decoder& dec) {
    PlayableAudio out;
    out.channels = dec.channels();
    out.sample_rate = dec.sample_rate();
    out.claimed_frames = dec.total_frames();
    const uint64_t second = out.sample_rate;

    // The first second must decode; a shorter file is then known whole.
    const uint64_t head = decode_frames(dec, second);
    if (head == 0) return R::failure("no audio in the file");
    if (head < second) {
        out.frames = head;
        return out;
    }

    // The last second, where the container says it is. Decoding on from there reaches the
    // real end, also when the seek lands on the last frame before a cut-off.
    std::optional<uint64_t> end;
    if (out.claimed_frames && *out.claimed_frames > head) {
        const uint64_t last = std::max(*out.claimed_frames - second, head);
        if (dec.seek_frame_in_container(last)) {
            const uint64_t got = decode_frames(dec, 3 * second);
            const auto at = dec.position();
            if (got >= 3 * second) {
                end = search_end(dec, at.value_or(last), std::nullopt);  // longer than claimed
            } else if (at && *at >= head) {
                end = *at;
            } else {
                end = search_end(dec, head - 1, last);  // cut off before its last second
            }
        }
    } else {
        end = search_end(dec, head - 1, std::nullopt);
    }
    if (!end) {
        // A container that cannot seek: the rest is decoded, the one way to know its end.
        if (!dec.seek_frame(head)) return R::failure("the file cannot be read past its first second");
        end = head + decode_frames(dec, UINT64_MAX);
    }
    out.frames = std::max(*end, head);
    return out;
}

}  // namespace

R probe_playable(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        return R::failure(e == ENOENT ? std::string("file not found") : regular_file::os_error_text(e));
    }
    if (!S_ISREG(st.st_mode)) return R::failure(regular_file::kNotRegular);
    auto dec = Decoder::open_file(path.string());
    if (!dec) return R::failure(dec.error());
    return probe_opened(*dec.value());
}

R probe_playable_memory(std::span<const uint8_t> bytes) {
    auto dec = Decoder::open_memory(bytes);
    if (!dec) return R::failure(dec.error());
    return probe_opened(*dec.value());
}

}  // namespace quibex_core::playback
