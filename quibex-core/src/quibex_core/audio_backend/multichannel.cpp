/*
 * Runs output streams that several outputs share on one device. rebuild_multichannel_streams()
 * plans which outputs go to which device, and open_stream_on() opens one stream per device with a
 * mixer for each of its outputs. While the stream runs, GroupCallback clears the device buffer,
 * renders each mixer in turn and adds its stereo pair at that output's channel offset. The state
 * keeps one set of mixers and shares the locked slots with the callback. Routes name a group by
 * its index in the group list, so that list and the routes must change together.
 */
#include "quibex_core/audio_backend/multichannel.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "quibex_core/audio_backend/open_line.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend::multichannel {

// The stream goes before the mixers are closed, so the callback is no longer fed by this state's
// stream when they close. A state that was moved from has no stream and no mixers left, which
// makes this a no-op for it.
MultiChannelState::~MultiChannelState() {
    if (stream) stream->pause();
    stream.reset();
    for (auto& m : mixers) m.close();
    mixers.clear();
    sources.reset();
}

// A failed listing gives an empty list, the same as a host without devices. Devices whose name
// cannot be read are left out.
std::vector<MultiChannelDeviceInfo> list_multichannel_devices(AudioHost& host) {
    std::vector<MultiChannelDeviceInfo> out;
    auto listed = host.devices();
    if (!listed) return out;
    for (auto& d : listed.value()) {
        if (!d->supports_output()) continue;
        auto name = d->name();
        if (!name) continue;
        // The channel count stays unset when the configurations cannot be read or are empty, so a
        // caller can tell "unknown" from a number.
        MultiChannelDeviceInfo info{name.value(), std::nullopt};
        if (auto configs = d->supported_output_configs(); configs && !configs.value().empty()) {
            uint16_t m = 0;
            for (auto& c : configs.value()) m = std::max(m, c.channels);
            info.max_channels = m;
        }
        out.push_back(std::move(info));
    }
    return out;
}

// Integer sums are made in the next wider type and then clamped, so loud outputs on one pair clip
// and do not wrap: 32000 plus 1000 in I16 is 33000, stored as 32767. Float samples are added
// without a clamp and may pass full scale. The index counts samples, not frames.
void add_sample(StreamBuffer& buffer, size_t index, float x) {
    switch (buffer.format) {
        case SampleFormat::F32: static_cast<float*>(buffer.data)[index] += x; break;
        case SampleFormat::I16: {
            auto& s = static_cast<int16_t*>(buffer.data)[index];
            s = static_cast<int16_t>(std::clamp<int32_t>(int32_t(s) + f32_to_i16(x), -32768, 32767));
            break;
        }
        case SampleFormat::I32: {
            auto& s = static_cast<int32_t*>(buffer.data)[index];
            s = static_cast<int32_t>(std::clamp<int64_t>(int64_t(s) + f32_to_i32(x), INT32_MIN, INT32_MAX));
            break;
        }
        default: break;
    }
}

namespace {

// The most frames rendered in one go. A longer period is rendered in pieces, so the scratch buffer
// never has to grow in the callback.
constexpr size_t kScratchFrames = 4096;

// "A" for output 0, then on in code-point order (never beyond "L" with 12 outputs).
std::string output_letter(size_t output) {
    // Output 25 is "Z"; output 26 has no letter and becomes the number "27".
    return output < 26 ? std::string(1, static_cast<char>('A' + output)) : std::to_string(output + 1);
}

// The callback of a group's stream; everything it uses is allocated before the stream runs.
struct GroupCallback {
    SharedSlots slots;
    // One entry per slot, in slot order: the zero-based channel that gets the left sample. The
    // right one goes to the channel after it.
    std::vector<size_t> offsets;
    size_t channels;
    std::vector<float> scratch = std::vector<float>(kScratchFrames * 2);

    void operator()(StreamBuffer& buffer) {
        const size_t n = buffer.samples;
        switch (buffer.format) {
            // The buffer is cleared first because the mixers are added into it: channels no output
            // uses, and pairs that are skipped, must hold silence.
            case SampleFormat::F32: std::fill_n(static_cast<float*>(buffer.data), n, 0.0f); break;
            case SampleFormat::I16: std::fill_n(static_cast<int16_t*>(buffer.data), n, int16_t(0)); break;
            case SampleFormat::I32: std::fill_n(static_cast<int32_t*>(buffer.data), n, 0); break;
            default: return;
        }
        if (channels == 0) return;
        const size_t frames = n / channels;
        for (size_t k = 0; k < slots->size(); ++k) {
            const size_t o = offsets[k];
            // A pair needs two channels. On a one-channel stream offset 0 fails this test (0 + 1
            // >= 1), so nothing is written past the frame.
            if (o + 1 >= channels) continue;
            MixerSlot& slot = *(*slots)[k];
            std::unique_lock lock(slot.lock, std::try_to_lock);
            if (!lock.owns_lock()) continue;
            // A period of 10000 frames takes three passes: 4096, 4096 and 1808. The slot's lock is
            // held over all of them.
            for (size_t done = 0; done < frames;) {
                const size_t m = std::min(kScratchFrames, frames - done);
                slot.mixer.render(scratch.data(), m);
                for (size_t j = 0; j < m; ++j) {
                    // Samples are interleaved: in an 8-channel stream, frame 3 at offset 2 lands
                    // on samples 26 and 27.
                    add_sample(buffer, (done + j) * channels + o, scratch[j * 2]);
                    add_sample(buffer, (done + j) * channels + o + 1, scratch[j * 2 + 1]);
                }
                done += m;
            }
        }
    }
};

struct Candidate {
    uint16_t channels;
    uint32_t rate;
    SampleFormat format;
};

}  // namespace

// Returns a stream that is already playing, or nothing when the device is not found, has no
// default configuration, or refuses every candidate. Offsets are zero-based channels, one per
// slot; a missing one takes the pair of its position in the group.
std::optional<MultiChannelState> open_stream_on(AudioHost& host, const std::string& device_name, size_t slots,
                                                const std::vector<std::optional<uint64_t>>& offsets,
                                                uint32_t buffer_ms) {
    // 1. The device: exact name first, else containment.
    auto listed = host.devices();
    if (!listed) return std::nullopt;
    DevicePtr device;
    DevicePtr contained;
    for (auto& d : listed.value()) {
        if (!d->supports_output()) continue;
        auto name = d->name();
        if (!name) continue;
        if (name.value() == device_name) {
            device = d;
            break;
        }
        // Only the first name that contains the wanted one is kept, and the search goes on, since
        // an exact match may still follow.
        if (!contained && name.value().find(device_name) != std::string::npos) contained = d;
    }
    if (!device) device = contained;
    if (!device) return std::nullopt;

    // 2. Default configuration.
    auto def = device->default_output_config();
    if (!def) return std::nullopt;
    const uint32_t D = def.value().sample_rate;

    // 3. Required channels.
    const size_t n = std::max<size_t>(slots, 1);
    std::vector<uint64_t> slot_offsets(n);
    uint64_t largest = 0;
    for (size_t k = 0; k < n; ++k) {
        // Without an offset of its own, slot 3 starts at channel 6. At least one slot is made even
        // when none is asked for.
        slot_offsets[k] = k < offsets.size() && offsets[k] ? *offsets[k] : 2 * static_cast<uint64_t>(k);
        largest = std::max(largest, slot_offsets[k]);
    }
    // The sum stops at the type's limit; a huge configured offset would otherwise wrap round to a
    // tiny need.
    const uint64_t need = largest > UINT64_MAX - 2 ? UINT64_MAX : largest + 2;
    // Offsets 0, 2 and 4 need 6 channels. The cap is the largest count the 16-bit channel field
    // can hold.
    const uint64_t R = std::max<uint64_t>(2, std::min<uint64_t>(65535, need));

    // 4. Candidates: one per rate, the best channel count for R, sorted by fit then distance.
    std::map<uint32_t, Candidate> by_rate;
    if (auto supported = device->supported_output_configs()) {
        for (auto& range : supported.value()) {
            // The default rate is used where the range covers it, else the range's lowest: with a
            // default of 48000, 44100-96000 gives 48000 and 88200-192000 gives 88200.
            const uint32_t rate = range.min_sample_rate <= D && D <= range.max_sample_rate ? D : range.min_sample_rate;
            Candidate later{range.channels, rate, range.sample_format};
            auto it = by_rate.find(rate);
            if (it == by_rate.end()) {
                by_rate.emplace(rate, later);
                continue;
            }
            const Candidate& kept = it->second;
            // Keeps the smallest channel count that is enough, or the largest one while none is.
            // With R = 6, ranges of 2, 8 and 6 channels at one rate replace each other in turn and
            // leave 6. On equal counts the earlier range stays, with its sample format.
            const bool replace = (later.channels >= R && (kept.channels < R || kept.channels > later.channels)) ||
                                 (kept.channels < R && later.channels < R && later.channels > kept.channels);
            if (replace) it->second = later;
        }
    }
    std::vector<Candidate> candidates;
    for (auto& [rate, c] : by_rate) candidates.push_back(c);
    // Enough channels counts before rate: an 8-channel entry at 96000 is tried before a stereo one
    // at the default rate when R is 6. Equal distances keep the map's order, lowest rate first.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        const bool fa = a.channels >= R, fb = b.channels >= R;
        if (fa != fb) return fa;
        const auto da = std::llabs(static_cast<long long>(a.rate) - D);
        const auto db = std::llabs(static_cast<long long>(b.rate) - D);
        return da < db;
    });
    // The default configuration is the last resort, and the only candidate when the supported ones
    // cannot be read. It may repeat one tried before.
    candidates.push_back({def.value().channels, D, def.value().sample_format});

    // 5. Try each candidate in order.
    std::optional<std::string> last_error;
    for (const auto& c : candidates) {
        open_line("[quibex] multi-channel trying stream: " + std::to_string(c.channels) + " channels @ " +
                 std::to_string(c.rate) + " Hz (" + sample_format_name(c.format) + ")");
        const uint32_t mixer_rate = c.rate == 0 ? 48000 : c.rate;
        std::vector<playback::Mixer> mixers;
        // Each slot is allocated on its own because a mutex cannot be moved, and the list is
        // shared because both the callback and the returned state hold it.
        auto slots_list = std::make_shared<std::vector<std::unique_ptr<MixerSlot>>>();
        for (size_t k = 0; k < n; ++k) {
            mixers.emplace_back(2, mixer_rate);
            slots_list->push_back(std::make_unique<MixerSlot>(mixers.back()));
        }
        // The highest offset that still leaves room for a pair: 6 on an 8-channel stream.
        const uint64_t last = c.channels >= 2 ? c.channels - 2u : 0u;
        std::vector<size_t> used(n);
        for (size_t k = 0; k < n; ++k) {
            uint64_t o = slot_offsets[k];
            // The default configuration may have fewer channels than needed. Offset 6 on a
            // 4-channel stream becomes 2, reported as channels 3-4. Outputs moved onto the same
            // pair are summed there.
            if (o > last) {
                open_line("[quibex] device '" + device_name + "': channel offset " + std::to_string(o) + " exceeds " +
                         std::to_string(c.channels) + " channels for output " + std::to_string(k) +
                         "; using channels " + std::to_string(last + 1) + "-" + std::to_string(last + 2));
                o = last;
            }
            used[k] = static_cast<size_t>(o);
        }
        std::optional<uint32_t> buffer;
        if (buffer_ms != 0) buffer = device_buffer_frames(*device, buffer_ms);
        SampleFormat type = c.format;
        // The callback writes only these three types, so a stream of another type is asked for as
        // F32, and the device may refuse it.
        if (type != SampleFormat::I16 && type != SampleFormat::I32 && type != SampleFormat::F32) {
            open_line(std::string("[quibex] multi-channel sample format ") + sample_format_name(type) +
                     " not natively handled, trying F32");
            type = SampleFormat::F32;
        }
        GroupCallback callback{slots_list, used, c.channels};
        auto built = SupervisedStream::build_output(
            device, StreamConfig{c.channels, c.rate, buffer}, type, std::move(callback),
            [](const std::string& error) { log_line("[quibex] multi-channel stream error: " + error); }, device_name);
        if (!built) {
            open_line("[quibex] multi-channel config attempt failed: " + built.error());
            last_error = built.error();
            continue;
        }
        auto stream = built.take();
        if (auto started = stream->play(); !started) {
            open_line("[quibex] failed to start multi-channel stream: " + started.error());
            // The stream that would not start is released before the next candidate opens, as a
            // device may allow only one at a time.
            stream.reset();
            open_line("[quibex] multi-channel config attempt failed: " + started.error());
            last_error = started.error();
            continue;
        }
        for (const auto& m : mixers) m.set_paced(stream->device_driven());
        MultiChannelState state;
        state.mixers = std::move(mixers);
        state.stream = std::move(stream);
        state.sources = std::move(slots_list);
        state.channels = c.channels;
        state.sample_rate = c.rate;
        return state;
    }
    open_line("[quibex] failed to build multi-channel stream for '" + device_name +
             "': " + last_error.value_or("no supported configuration"));
    return std::nullopt;
}

// On return each route holds a group index and a slot within that group, or nothing for an output
// without a multi-channel stream. With multi-channel output off, all groups are gone and every
// route is empty.
void rebuild_multichannel_streams(AudioHost& host, const MultiChannelRouting& routing,
                                  std::vector<MultiChannelStreamGroup>& groups, std::vector<Route>& routes) {
    // 1. Every old stream stops before any new one opens.
    while (!groups.empty()) {
        // Moving the group out makes its stream end with this pass of the loop, before the next
        // group is touched.
        MultiChannelStreamGroup g = std::move(groups.front());
        groups.erase(groups.begin());
        if (g.state.stream) g.state.stream->pause();
    }
    routes.assign(routing.output_count, std::nullopt);
    if (!routing.use_multichannel) return;

    const std::string mc = routing.asio_device_name.value_or("");
    // 4-5. Device per output, grouped by first occurrence.
    std::vector<std::pair<std::string, std::vector<size_t>>> plan;
    for (size_t k = 0; k < routing.output_count; ++k) {
        std::string dev;
        // The output's own device wins, an empty name counts as unset, and the common device is
        // next. With neither, the output is left out of the plan and gets no route.
        if (k < routing.cart_mc_device_names.size() && routing.cart_mc_device_names[k] &&
            !routing.cart_mc_device_names[k]->empty())
            dev = *routing.cart_mc_device_names[k];
        else if (!mc.empty())
            dev = mc;
        else
            continue;
        auto it = std::find_if(plan.begin(), plan.end(), [&](auto& p) { return p.first == dev; });
        if (it == plan.end()) plan.push_back({dev, {k}});
        else it->second.push_back(k);
    }
    // 6. The multi-channel device's group goes first.
    if (!mc.empty()) {
        std::stable_partition(plan.begin(), plan.end(), [&](auto& p) { return p.first == mc; });
    }
    // The offsets follow the order of the group's outputs. An unset one is therefore placed by
    // slot, not by output number: output 5 as second in its group gets channels 3-4.
    auto offsets_for = [&](const std::vector<size_t>& outputs) {
        std::vector<std::optional<uint64_t>> o;
        for (size_t out : outputs)
            o.push_back(out < routing.cart_asio_channel_offsets.size() ? routing.cart_asio_channel_offsets[out]
                                                                        : std::nullopt);
        return o;
    };
    // 7. Open each group.
    std::vector<MultiChannelStreamGroup> opened;
    std::vector<size_t> failed;
    std::optional<size_t> mc_group;
    for (auto& [dev, outputs] : plan) {
        auto state = open_stream_on(host, dev, outputs.size(), offsets_for(outputs), routing.audio_buffer_ms);
        if (!state) {
            log_line("[quibex-core] multi-channel stream failed to open for device '" + dev + "'");
            failed.insert(failed.end(), outputs.begin(), outputs.end());
            continue;
        }
        const size_t g = opened.size();
        for (size_t s = 0; s < outputs.size(); ++s) routes[outputs[s]] = std::make_pair(g, s);
        if (dev == mc) mc_group = g;
        opened.push_back({dev, std::move(*state), outputs});
    }
    // 8. Rescue: outputs whose device failed move onto the multi-channel device, whose group is
    // opened again with them. The old group stays in place until that has worked, so a failed
    // rescue leaves its outputs where they were (the device may allow one stream at a time, so
    // the old one is paused meanwhile).
    std::sort(failed.begin(), failed.end());
    // A rescue needs the multi-channel device's own group to have opened; if that one failed too,
    // the outputs stay without a route.
    if (!failed.empty() && mc_group) {
        const size_t g = *mc_group;
        auto& old = opened[g];
        if (old.state.stream) old.state.stream->pause();
        std::vector<size_t> outputs = old.outputs;
        outputs.insert(outputs.end(), failed.begin(), failed.end());
        // Sorting can shift slots: outputs 0 and 3 joined by 1 become 0, 1, 3, and output 3 goes
        // from slot 1 to slot 2. Its route and, if unset, its offset change with it.
        std::sort(outputs.begin(), outputs.end());
        auto state = open_stream_on(host, mc, outputs.size(), offsets_for(outputs), routing.audio_buffer_ms);
        if (state) {
            // The old state is moved out before the erase, so it ends through its destructor when
            // this block is left, after the new stream has opened.
            MultiChannelStreamGroup released = std::move(old);
            opened.erase(opened.begin() + static_cast<std::ptrdiff_t>(g));
            // Routes are indexes, so those behind the erased group move down by one. With three
            // groups and g = 0, groups 1 and 2 become 0 and 1, and the new group is appended as 2.
            for (auto& r : routes) {
                if (!r) continue;
                if (r->first == g) r.reset();
                else if (r->first > g) --r->first;
            }
            const size_t ng = opened.size();
            for (size_t s = 0; s < outputs.size(); ++s) routes[outputs[s]] = std::make_pair(ng, s);
            opened.push_back({mc, std::move(*state), outputs});
        } else {
            std::string letters;
            for (size_t out : failed) letters += (letters.empty() ? "" : ", ") + output_letter(out);
            std::string line = "[quibex-core] multi-channel rescue onto '" + mc + "' failed; output" +
                               (failed.size() > 1 ? "s " : " ") + letters +
                               (failed.size() > 1 ? " play" : " plays") + " on the main mix";
            // The old group and its routes were not changed, so playing its stream again is all
            // that is needed. If that fails, the group stays in the list and the log line tells
            // why.
            if (old.state.stream) {
                if (auto resumed = old.state.stream->play(); !resumed)
                    line += "; resuming '" + mc + "' failed: " + resumed.error();
            }
            log_line(line);
        }
    }
    groups = std::move(opened);
}

}  // namespace quibex_core::audio_backend::multichannel
