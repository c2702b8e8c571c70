/*
 * Checks how output streams are opened, mixed and kept alive, using scripted devices on a NullHost
 * in place of real hardware. Tests describe devices, open a stream through the code under test,
 * then read the host's record of the last open: its config, its rendered samples, and whether it
 * was closed. The log text on stderr is part of what is checked, so a changed message breaks
 * tests. The supervised tests mostly drive time by hand through SupervisedStream::check, with
 * times counted from the stream's start; the last one instead runs the real watch thread and waits
 * for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/multichannel.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::audio_backend;
using namespace quibex_core::audio_backend::multichannel;
using namespace quibex_core::playback;
using ::testing::HasSubstr;
using ::testing::Not;
using audio_fixtures::ManualWorker;

namespace {

// Describes a device whose default config is F32. Tests change the returned script to add faults,
// ranges or another sample format, and must do so before handing it to a NullHost.
NullDeviceScript dev(std::string name, uint32_t rate = 48000, uint16_t channels = 2) {
    NullDeviceScript d;
    d.name = std::move(name);
    d.default_config = {channels, rate, SampleFormat::F32};
    return d;
}

// Frames are rate × ms / 1000, then clamped to the first supported range when it has limits: 48000
// Hz at 5 ms gives 240, raised to 512, and at 100 ms gives 4800, lowered to 4096. Zero
// milliseconds gives no size at all, while half a frame (500 Hz, 1 ms) still gives 1.
TEST(BufferRule, FramesFromTheDefaultRateClampedToTheFirstRange) {
    struct Case {
        uint32_t rate;
        uint32_t ms;
        std::optional<BufferSizeRange> first;
        std::optional<uint32_t> frames;
    };
    const Case cases[] = {{48000, 10, std::nullopt, 480u},       {44100, 10, std::nullopt, 441u},
                          {48000, 5, BufferSizeRange{512, 4096}, 512u}, {48000, 100, BufferSizeRange{512, 4096}, 4096u},
                          {48000, 0, std::nullopt, std::nullopt}, {500, 1, std::nullopt, 1u}};
    for (const auto& k : cases) {
        auto d = dev("D", k.rate);
        // The second range is a decoy. If it were used for clamping, the 480-frame case would come
        // out as 8.
        d.supported = {{2, k.rate, k.rate, SampleFormat::F32, k.first}, {2, k.rate, k.rate, SampleFormat::F32, BufferSizeRange{1, 8}}};
        NullHost host({d});
        EXPECT_EQ(device_buffer_frames(*host.devices().value()[0], k.ms), k.frames) << k.rate << " " << k.ms;
    }
    // When the supported ranges can't be queried, the size is still worked out from the default
    // rate, without a clamp.
    auto broken = dev("B");
    broken.supported_fails = true;
    NullHost host({broken});
    EXPECT_EQ(device_buffer_frames(*host.devices().value()[0], 10), 480u);
}

TEST(OpenStreams, DefaultStreamRetriesWithTheDefaultBufferAndReportsFailure) {
    ManualWorker manual;
    auto picky = dev("Speakers");
    // This device refuses a fixed buffer size but opens without one, so the first attempt fails
    // and the retry succeeds. The empty buffer_frames checked below shows that the second attempt
    // is the one recorded.
    picky.fixed_buffer_fails = true;
    NullHost host({picky});
    testing::internal::CaptureStderr();
    auto s = open_default_stream(host, 10);
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(err, "[quibex] default stream with 10 ms buffer failed: buffer size not supported; retrying with default buffer\n");
    EXPECT_FALSE(host.last_open_output()->config.buffer_frames.has_value());

    // The device still refuses fixed buffers, so an attempt with one would have logged a failure.
    // Empty stderr therefore shows that no such attempt was made.
    testing::internal::CaptureStderr();
    auto zero = open_default_stream(host, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "0 ms skips the fixed-buffer attempt";

    // The host lists a device but has no default output. The expected log holds only the final
    // failure, with no retry line, even though 10 ms was asked for.
    NullHost gone({dev("Speakers")}, std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_default_stream(gone, 10).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quibex] default audio stream open failed: no default output device available\n");
}

TEST(OpenStreams, NamedStreamMatchesExactThenContainedAndNeverFallsBack) {
    ManualWorker manual;
    struct Case {
        std::vector<NullDeviceScript> devices;
        std::string requested;
        std::optional<std::string> opened;
        std::string log;
    };
    // Works on its own copy of the script, so a case can make one device fail to open while the
    // name still matches.
    auto failing = [](NullDeviceScript d) {
        d.build_error = "device busy";
        return d;
    };
    auto input_only = dev("USB In");
    input_only.output = false;
    input_only.input = true;
    // In order, the cases show that an input-only device is passed over and the first name
    // containing the request wins; that a match which fails to open is not replaced by the next
    // match; that matching is case-sensitive; and that an exact name beats an earlier containing
    // one. An empty request is contained in any name, so it opens the first device unless one is
    // named exactly "".
    const Case cases[] = {
        {{input_only, dev("USB Audio CODEC"), dev("My USB DAC")}, "USB", "USB Audio CODEC", ""},
        {{failing(dev("USB Audio CODEC")), dev("My USB DAC")}, "USB", std::nullopt,
         "[quibex] open stream for USB (matched USB Audio CODEC): device busy\n"},
        {{dev("USB Audio CODEC"), dev("My USB DAC")}, "usb", std::nullopt, "[quibex] audio device not found: usb\n"},
        {{dev("Speakers (2)"), failing(dev("Speakers"))}, "Speakers", std::nullopt,
         "[quibex] open stream for Speakers: device busy\n"},
        {{dev("First"), dev("Second")}, "", "First", ""},
        {{dev("Second"), dev("")}, "", "", ""},
    };
    for (const auto& k : cases) {
        NullHost host(k.devices);
        testing::internal::CaptureStderr();
        auto s = open_named_stream(host, k.requested, 10);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.log) << k.requested;
        EXPECT_EQ(s.has_value(), k.opened.has_value()) << k.requested;
        // The record is read only when an open was expected. The 480 frames are 10 ms at the 48000
        // Hz default rate, so a named stream asks for a fixed buffer too.
        if (k.opened) {
            EXPECT_EQ(host.last_open_output()->device_name, *k.opened);
            EXPECT_EQ(host.last_open_output()->config.buffer_frames, 480u);
        }
    }
}

TEST(OpenStreams, MixerPlaysThroughTheDeviceCallbackInTheDeviceSampleType) {
    ManualWorker manual;
    auto d = dev("Out");
    d.default_config.sample_format = SampleFormat::I16;
    NullHost host({d});
    auto stream = open_default_stream(host, 0);
    ASSERT_TRUE(stream.has_value());
    PlainPlayer sink((*stream)->mixer());
    // 200 interleaved samples are 100 stereo frames, more than the 64 rendered below, so the loop
    // point isn't reached.
    auto samples = std::make_shared<const std::vector<float>>(std::vector<float>(200, 0.5f));
    sink.append_loop_buffer({samples, 48000, 2}, 1.0f, 1.0f);
    // The record is held by its own pointer so that it can still be read after the stream is gone.
    auto record = host.last_open_output();
    auto out = NullHost::render_i16(*record, 64);
    EXPECT_EQ(out[0], 16384);  // 0.5 × 32767 rounded half away from zero
    // The arrow reaches through the optional to the pointer inside it, so this destroys the stream
    // itself rather than emptying the optional. Destroying it must close the device.
    stream->reset();
    EXPECT_TRUE(record->closed);
}

// ---- multi-channel

NullDeviceScript mc_dev(std::string name, std::vector<SupportedConfigRange> supported, uint16_t def_channels = 2,
                        SampleFormat fmt = SampleFormat::F32) {
    // The supported ranges are independent of the default config, which stays at 48000 Hz with
    // def_channels channels. Tests rely on that to tell a stream opened from a listed range from
    // one opened on the default.
    auto d = dev(std::move(name), 48000, def_channels);
    d.default_config.sample_format = fmt;
    d.supported = std::move(supported);
    return d;
}

// Wraps each number in an optional, as open_stream_on takes offsets that may be absent per output.
std::vector<std::optional<uint64_t>> offsets(std::initializer_list<uint64_t> v) {
    std::vector<std::optional<uint64_t>> out;
    for (auto o : v) out.push_back(o);
    return out;
}

// The highest offset is 10 and each output takes two channels, so 12 channels are needed. The
// ranges with 24, 16 and 12 channels at 48000 Hz all hold that, and 12 must win although it is
// listed after the larger ones. The single "trying" line in the log shows that no other config was
// attempted first.
TEST(MultiChannel, ChoosesTheSmallestChannelCountThatHoldsEveryPair) {
    ManualWorker manual;
    NullHost host({mc_dev("Dante", {{24, 48000, 48000, SampleFormat::F32, {}},
                                    {16, 48000, 48000, SampleFormat::F32, {}},
                                    {12, 48000, 48000, SampleFormat::F32, {}},
                                    {32, 96000, 96000, SampleFormat::F32, {}}})});
    testing::internal::CaptureStderr();
    auto state = open_stream_on(host, "Dante", 6, offsets({0, 2, 4, 6, 8, 10}), 0);
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->channels, 12u);
    EXPECT_EQ(state->mixers.size(), 6u);
    EXPECT_EQ(err, "[quibex] multi-channel trying stream: 12 channels @ 48000 Hz (F32)\n");
}

// Offset 8 needs channels 9 and 10, which an 8-channel card lacks, so the pair moves to the last
// one that fits, at offset 6. Offset 10 moves there as well. The outputs keep separate mixers, and
// these are added together in the device buffer.
TEST(MultiChannel, OffsetsBeyondTheChannelsMoveToTheLastPairAndSumThereSaturating) {
    ManualWorker manual;
    NullHost host({mc_dev("Card", {{8, 48000, 48000, SampleFormat::I16, {}}})});
    testing::internal::CaptureStderr();
    auto state = open_stream_on(host, "Card", 6, offsets({0, 2, 4, 6, 8, 10}), 0);
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value());
    EXPECT_THAT(err, HasSubstr("[quibex] device 'Card': channel offset 8 exceeds 8 channels for output 4; using channels 7-8\n"));
    EXPECT_THAT(err, HasSubstr("[quibex] device 'Card': channel offset 10 exceeds 8 channels for output 5; using channels 7-8\n"));

    auto full = std::make_shared<const std::vector<float>>(std::vector<float>(2 * 512, 1.0f));
    std::vector<std::unique_ptr<PlainPlayer>> players;
    // Mixer 0 plays on channels 1-2. Mixer 3 sits at offset 6 and mixer 4 is moved there, so both
    // land on channels 7-8, where 1.0 + 1.0 must be held at 32767 and not wrap round in 16 bits.
    for (size_t k : {0u, 3u, 4u}) {
        players.push_back(std::make_unique<PlainPlayer>(state->mixers[k]));
        players.back()->append_loop_buffer({full, 48000, 2}, 1.0f, 1.0f);
    }
    auto out = NullHost::render_i16(*host.last_open_output(), 64);
    // Samples are interleaved by frame, so indexes 0 to 7 are the eight channels of the first
    // frame, and index 6 is channel 7.
    ASSERT_EQ(out.size(), 64u * 8);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[2], 0) << "output B plays nothing";
    EXPECT_EQ(out[6], 32767) << "D, E and F summed on channels 7-8, held at full scale";
    EXPECT_EQ(out[7], 32767);
}

TEST(MultiChannel, OddOffsetAndAOneChannelDevice) {
    ManualWorker manual;
    NullHost host({mc_dev("Card", {{4, 48000, 48000, SampleFormat::F32, {}}}), mc_dev("Mono", {{1, 48000, 48000, SampleFormat::F32, {}}}, 1)});
    // Offsets need not be even: a pair at offset 1 plays on channels 2 and 3 of the four, leaving
    // the outer two silent.
    auto state = open_stream_on(host, "Card", 1, offsets({1}), 0);
    ASSERT_TRUE(state.has_value());
    PlainPlayer p(state->mixers[0]);
    auto v = std::make_shared<const std::vector<float>>(std::vector<float>{0.25f, 0.5f});
    p.append_loop_buffer({v, 48000, 2}, 1.0f, 1.0f);
    auto out = NullHost::render_f32(*host.last_open_output(), 1);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.0f}));

    testing::internal::CaptureStderr();
    // With one channel the last pair can't start below offset 0, so the log names channels 1-2
    // although channel 2 doesn't exist. The stream still opens, and the mixer's sound is left out
    // rather than written past the end of the one-sample frame.
    auto mono = open_stream_on(host, "Mono", 2, offsets({0, 2}), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("for output 1; using channels 1-2\n"));
    ASSERT_TRUE(mono.has_value());
    PlainPlayer q(mono->mixers[0]);
    q.append_loop_buffer({v, 48000, 2}, 1.0f, 1.0f);
    EXPECT_EQ(NullHost::render_f32(*host.last_open_output(), 1), std::vector<float>{0.0f}) << "no pair fits";
}

TEST(MultiChannel, FailedAttemptsAreLoggedAndTheDefaultConfigIsTheLastCandidate) {
    ManualWorker manual;
    auto d = mc_dev("Card", {{16, 48000, 48000, SampleFormat::F32, {}}});
    // Both candidates are refused: the listed 16-channel range and the device's 2-channel default.
    // Each attempt logs its own failure, and the closing line repeats the last error along with
    // the device name.
    d.build_fails_for_channels = {16, 2};
    NullHost host({d});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_stream_on(host, "Card", 1, {}, 0).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quibex] multi-channel trying stream: 16 channels @ 48000 Hz (F32)\n"
              "[quibex] multi-channel config attempt failed: configuration not supported\n"
              "[quibex] multi-channel trying stream: 2 channels @ 48000 Hz (F32)\n"
              "[quibex] multi-channel config attempt failed: configuration not supported\n"
              "[quibex] failed to build multi-channel stream for 'Card': configuration not supported\n");
}

// Outputs are grouped by device, one stream per device. When a group's device fails to open, its
// outputs are moved to the stream of the multi-channel device, which is then opened for the larger
// set.
TEST(MultiChannel, RebuildGroupsOutputsAndRescuesFailedDevicesOntoTheMultiChannelDevice) {
    ManualWorker manual;
    auto broken = mc_dev("Other", {{8, 48000, 48000, SampleFormat::F32, {}}});
    broken.build_error = "gone";
    NullHost host({mc_dev("Main MC", {{16, 48000, 48000, SampleFormat::F32, {}}}), broken});
    MultiChannelRouting routing;
    routing.use_multichannel = true;
    routing.output_count = 6;
    routing.asio_device_name = "Main MC";
    // Only output C names a device of its own. An empty name counts the same as an absent one, so
    // E goes to the main device along with the unnamed outputs.
    routing.cart_mc_device_names = {std::nullopt, std::nullopt, std::string("Other"), std::nullopt, std::string(""), std::nullopt};
    routing.cart_asio_channel_offsets = {0, 2, 4, 6, 8, 10};
    std::vector<MultiChannelStreamGroup> groups;
    std::vector<Route> routes;
    testing::internal::CaptureStderr();
    rebuild_multichannel_streams(host, routing, groups, routes);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[quibex-core] multi-channel stream failed to open for device 'Other'\n"));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].device_name, "Main MC");
    // After the rescue, C stands at its place in output order instead of at the end of the list.
    EXPECT_EQ(groups[0].outputs, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(routes[2].has_value());
    // A route is the group's index followed by the mixer's index within that group, not an output
    // number or a channel offset.
    EXPECT_EQ(*routes[2], std::make_pair(size_t(0), size_t(2)));

    // Outputs C and E alone on a device, offsets absent: positions in the group give 0 and 2.
    MultiChannelRouting two;
    two.use_multichannel = true;
    two.output_count = 6;
    two.cart_mc_device_names = {std::nullopt, std::nullopt, std::string("Main MC"), std::nullopt, std::string("Main MC"), std::nullopt};
    // The same vectors are passed in again. The rebuild replaces their contents, so groups and
    // routes from the earlier call must not be kept and used afterwards.
    rebuild_multichannel_streams(host, two, groups, routes);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].outputs, (std::vector<size_t>{2, 4}));
    EXPECT_FALSE(routes[0].has_value());
    // Mixer 1 belongs to output E, second in the group. With no offset given, its position 1 times
    // two channels gives offset 2, so its samples appear at indexes 2 and 3 below.
    PlainPlayer p(groups[0].state.mixers[1]);
    auto v = std::make_shared<const std::vector<float>>(std::vector<float>{0.25f, 0.5f});
    p.append_loop_buffer({v, 48000, 2}, 1.0f, 1.0f);
    auto out = NullHost::render_f32(*host.last_open_output(), 1);
    EXPECT_EQ(out[2], 0.25f);
    EXPECT_EQ(out[3], 0.5f);

    // With no device named anywhere there is nothing to open. The routes are still sized to the
    // output count, so they can be indexed by output while each one is empty.
    MultiChannelRouting none;
    none.use_multichannel = true;
    none.output_count = 3;
    rebuild_multichannel_streams(host, none, groups, routes);
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(routes.size(), 3u);
    EXPECT_FALSE(routes[0] || routes[1] || routes[2]);
}

}  // namespace

TEST(MultiChannel, AFailedRescueKeepsTheWorkingRoutesAndSaysSo) {
    ManualWorker manual;
    // The multi-channel device opens its first group on 16 channels; the rescue, which needs
    // 22 channels for output C's pair, gets no stream at all (24 and the 2-channel default fail).
    auto main = mc_dev("Main MC", {{16, 48000, 48000, SampleFormat::F32, {}}, {24, 48000, 48000, SampleFormat::F32, {}}});
    // Failures are set by channel count, so the 16-channel open still works. Without C, the
    // highest offset is 10, which needs 12 channels and takes the 16-channel range.
    main.build_fails_for_channels = {24, 2};
    auto broken = mc_dev("Other", {{8, 48000, 48000, SampleFormat::F32, {}}});
    broken.build_error = "gone";
    NullHost host({main, broken});
    MultiChannelRouting routing;
    routing.use_multichannel = true;
    routing.output_count = 6;
    routing.asio_device_name = "Main MC";
    // Only three names are given for six outputs. The outputs past the end of the list are treated
    // as unnamed and go to the main device.
    routing.cart_mc_device_names = {std::nullopt, std::nullopt, std::string("Other")};
    routing.cart_asio_channel_offsets = {0, 2, 20, 6, 8, 10};
    std::vector<MultiChannelStreamGroup> groups;
    std::vector<Route> routes;
    testing::internal::CaptureStderr();
    rebuild_multichannel_streams(host, routing, groups, routes);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[quibex-core] multi-channel rescue onto 'Main MC' failed; output C plays on the main mix\n"));

    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].outputs, (std::vector<size_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(groups[0].state.channels, 16u);
    // A rescue that fails must cost only the output it was meant to save; the outputs that were
    // already working keep their routes.
    for (size_t out : {0u, 1u, 3u, 4u, 5u}) EXPECT_TRUE(routes[out].has_value()) << "output " << out;
    EXPECT_FALSE(routes[2].has_value());
    // The working group plays again: output D's pair is heard on channels 7-8.
    PlainPlayer d(groups[0].state.mixers[routes[3]->second]);
    auto v = std::make_shared<const std::vector<float>>(std::vector<float>{0.25f, 0.5f});
    d.append_loop_buffer({v, 48000, 2}, 1.0f, 1.0f);
    // The device's latest record must be a playing 16-channel stream, so a failed rescue may not
    // leave the main device closed. D is the third output in the group, but its own offset of 6
    // decides where it is heard, at indexes 6 and 7.
    auto record = host.last_open_output();
    ASSERT_TRUE(record && record->playing);
    auto out = NullHost::render_f32(*record, 1);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[6], 0.25f);
    EXPECT_EQ(out[7], 0.5f);
}

// ---- a stream that fails is closed, reported and opened again

namespace supervised {

using namespace std::chrono_literals;
using Clock = SupervisedStream::Clock;

// Turns off the watch thread, so a stream is checked only when a test calls check, at a time the
// test chooses.
SupervisionPolicy manual_policy() {
    SupervisionPolicy p;
    p.watch_thread = false;
    return p;
}

// A playing supervised stream with its own host and mixer. Members are destroyed in reverse order,
// so the stream goes before the mixer and host it was built on; keep it declared after them.
struct Supervised {
    NullHost host;
    Mixer mixer{2, 48000};
    std::unique_ptr<SupervisedStream> stream;
    Clock::time_point t0;

    explicit Supervised(NullDeviceScript device = dev("Speakers")) : host(std::vector<NullDeviceScript>{device}) {
        auto built = SupervisedStream::build_output(host.devices().value()[0], StreamConfig{2, 48000, std::nullopt},
                                                    SampleFormat::F32, MixerPump(mixer, 2), nullptr, "Speakers",
                                                    manual_policy());
        EXPECT_TRUE(built.ok()) << built.error();
        stream = built.take();
        EXPECT_TRUE(stream->play().ok());
        t0 = Clock::now();
    }
    // Gives the most recently opened stream's record, so the result changes after a reopen. Tests
    // that want to see the old stream closed must keep the earlier pointer.
    std::shared_ptr<NullStreamRecord> record() const { return host.last_open_output(); }
    // Runs one check as if the given time had passed since the start, and returns what it logged.
    // Nothing sleeps. Only one stderr capture can be active at a time in GoogleTest, so callers
    // must end their own before calling this.
    std::string check_at(std::chrono::milliseconds at) {
        testing::internal::CaptureStderr();
        stream->check(t0 + at);
        return testing::internal::GetCapturedStderr();
    }
};

TEST(SupervisedStream, AFailingStreamIsClosedAtOnceAndReported) {
    ManualWorker manual;
    struct Case {
        const char* what;
        std::function<void(NullStreamRecord&)> fault;
        std::chrono::milliseconds found_at;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"every period fails", [](NullStreamRecord& r) { NullHost::raise_warnings(r, "audio write error, Invalid argument.", 5000); },
         100ms, "[quibex] audio stream on 'Speakers' failing: audio write error, Invalid argument.; reopening in 500 ms\n"},
        {"the backend gives the stream up", [](NullStreamRecord& r) { NullHost::fail_stream(r, "server went away"); },
         100ms, "[quibex] audio stream on 'Speakers' failing: server went away; reopening in 500 ms\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Supervised s;
        auto first = s.record();
        // Whatever the fault itself prints is dropped here, so the comparison below sees only the
        // supervisor's line.
        testing::internal::CaptureStderr();
        c.fault(*first);
        testing::internal::GetCapturedStderr();
        if (c.found_at > 100ms) {
            EXPECT_EQ(s.check_at(c.found_at - 100ms), "") << "not yet";
        }
        EXPECT_EQ(s.check_at(c.found_at), c.line);
        EXPECT_TRUE(first->closed) << "closed, so nothing spins on it";
        EXPECT_EQ(s.stream->health().state, StreamHealth::State::Failed);
        EXPECT_EQ(s.stream->health().failures, 1u);
    }
}

// A stream its device stopped calling (a server that hangs or is stopped) is failing after a
// second, left open, and healthy again as soon as it is called; one that stays silent for 10 s
// is closed and opened again, and is healthy only once its device calls the new stream.
TEST(SupervisedStream, AStreamNotAskedForAudioFailsAfterASecondAndIsHealthyOnceAskedAgain) {
    ManualWorker manual;
    NullDeviceScript speakers = dev("Speakers");
    // A clocked stream is watched for silence and must be called after a reopen before it counts
    // as running. Without this flag, a reopened stream is healthy at once, as the back-off test
    // shows.
    speakers.clocked = true;
    Supervised s(speakers);
    auto first = s.record();
    // Asked once at the test's time 0: the second counts from there, not from whenever the
    // start's own call (a thread of its own, slow on a loaded machine) took its time.
    first->periods.fetch_add(1);
    EXPECT_EQ(s.check_at(0ms), "");
    const std::string failing =
        "[quibex] audio stream on 'Speakers' failing: the device stopped asking for audio; nothing is played on it "
        "until it asks again\n";
    EXPECT_EQ(s.check_at(900ms), "");
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Running);
    EXPECT_EQ(s.check_at(1000ms), failing);
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Failed);
    EXPECT_EQ(s.stream->health().last_error, "the device stopped asking for audio");
    EXPECT_FALSE(first->closed) << "left open: it goes on where it stopped";
    EXPECT_EQ(s.check_at(1500ms), "") << "said once";

    // Raising the period count stands in for the device asking for audio. The check at 1600 ms
    // notices the change, so the next silence is counted from there.
    first->periods.fetch_add(1);
    EXPECT_EQ(s.check_at(1600ms), "[quibex] audio stream on 'Speakers' asks for audio again\n");
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Running);
    EXPECT_EQ(s.check_at(2700ms), failing) << "a second stall";
    EXPECT_EQ(s.check_at(11500ms), "");
    // Exactly 10 s after the call seen at 1600 ms, the stalled stream is closed; at 11500 ms it
    // was still only 9.9 s. Closing it belongs to the second stall and adds no failure of its own,
    // so the count is 2. The reopen is due 500 ms later, at 12100 ms.
    EXPECT_EQ(s.check_at(11600ms),
              "[quibex] audio stream on 'Speakers' failing: the device stopped asking for audio; reopening in 500 ms\n");
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(s.stream->health().failures, 2u);

    // Opened again: failing until the new stream is called.
    EXPECT_EQ(s.check_at(12100ms), "[quibex] audio stream on 'Speakers' reopened\n");
    auto second = s.record();
    ASSERT_NE(second, first);
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Failed);
    second->periods.fetch_add(1);
    EXPECT_EQ(s.check_at(12200ms), "[quibex] audio stream on 'Speakers' plays again\n");
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Running);
}

TEST(SupervisedStream, LoneErrorsAndAPausedStreamAreLeftRunning) {
    ManualWorker manual;
    Supervised s;
    auto record = s.record();
    testing::internal::CaptureStderr();
    // Three errors between checks are only logged, whereas the back-off test's 100 in the same 100
    // ms get the stream closed.
    NullHost::raise_warnings(*record, "underrun", 3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.check_at(100ms), "[quibex] audio stream on 'Speakers' error: underrun\n");
    NullHost::raise_warnings(*record, "underrun", 3);
    EXPECT_EQ(s.check_at(200ms), "") << "lone errors are logged at most every 10 s";
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Running);

    // Marked as clocked so that silence would matter: ten seconds of it closes a playing stream,
    // and only the pause keeps this one open.
    record->clocked = true;
    ASSERT_TRUE(s.stream->pause().ok());
    EXPECT_EQ(s.check_at(10000ms), "") << "a paused stream asks for nothing";
    EXPECT_FALSE(record->closed);
}

TEST(SupervisedStream, ReopensAfterADoublingBoundedBackOffAndPlaysTheSameMixer) {
    ManualWorker manual;
    Supervised s;
    PlainPlayer player(s.mixer);
    auto samples = std::make_shared<const std::vector<float>>(std::vector<float>(2 * 4800, 0.25f));
    player.append_loop_buffer({samples, 48000, 2}, 1.0f, 1.0f);
    NullHost::raise_warnings(*s.record(), "write error", 100);
    EXPECT_THAT(s.check_at(100ms), HasSubstr("reopening in 500 ms"));

    // The server is gone: every attempt fails, each wait twice the one before, up to 2 s.
    s.host.set_build_failure("connection refused");
    // The stream was closed at 100 ms with a 500 ms wait, so the first attempt is due at 600 ms
    // and not a millisecond sooner.
    std::chrono::milliseconds at = 600ms;
    EXPECT_EQ(s.check_at(at - 1ms), "") << "no attempt before the back-off has passed";
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i) {
        const std::string line = s.check_at(at);
        ASSERT_THAT(line, HasSubstr("[quibex] audio stream on 'Speakers' reopen failed: connection refused; next try in "));
        // The phrase searched for is 12 characters long, so the number starts right after it, and
        // std::stol stops at the unit that follows. Stepping the clock by the logged wait also
        // proves that each attempt is made exactly when announced: 600, 1600, 3600 ms and so on.
        const long wait = std::stol(line.substr(line.find("next try in ") + 12));
        waits.push_back(wait);
        at += std::chrono::milliseconds(wait);
    }
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}));
    EXPECT_EQ(s.stream->health().last_error, "connection refused");

    // Back: the next attempt opens the device again, and the clip on the mixer goes on.
    s.host.set_build_failure(std::nullopt);
    EXPECT_EQ(s.check_at(at), "[quibex] audio stream on 'Speakers' reopened\n");
    EXPECT_EQ(s.stream->health().state, StreamHealth::State::Running);
    auto reopened = s.record();
    ASSERT_TRUE(reopened && reopened->playing);
    // The player was attached before the failure and never touched since. Hearing 0.25 shows that
    // the new stream pulls from the same mixer.
    EXPECT_EQ(NullHost::render_f32(*reopened, 4)[0], 0.25f);
}

// A stream counts among those waiting for their device (a watch on a sound server that came
// back stays off it while any does) from its failure until its device calls the stream opened
// again; one paused or released meanwhile no longer counts.
TEST(SupervisedStream, CountsAsWaitingForItsDeviceFromItsFailureUntilItIsCalledAgain) {
    ManualWorker manual;
    // The count is shared by the whole process, so the test compares with its starting value
    // instead of zero.
    const std::size_t base = streams_waiting_for_device();
    NullDeviceScript speakers = dev("Speakers");
    speakers.clocked = true;
    // Leaves the stream closed at 100 ms with its reopen due at 600 ms, the starting point for
    // each of the three blocks below.
    auto fail = [](Supervised& s) {
        testing::internal::CaptureStderr();
        NullHost::fail_stream(*s.record(), "server went away");
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(s.check_at(100ms), HasSubstr("failing: server went away"));
    };
    {
        Supervised s(speakers);
        EXPECT_EQ(streams_waiting_for_device(), base) << "playing";
        fail(s);
        EXPECT_EQ(streams_waiting_for_device(), base + 1) << "closed, to be opened again";
        s.host.set_build_failure("no server");
        // This failed attempt doubles the wait to 1000 ms, which is why the next one comes at 1600
        // ms.
        EXPECT_THAT(s.check_at(600ms), HasSubstr("reopen failed"));
        EXPECT_EQ(streams_waiting_for_device(), base + 1) << "a try that failed";
        s.host.set_build_failure(std::nullopt);
        EXPECT_EQ(s.check_at(1600ms), "[quibex] audio stream on 'Speakers' reopened\n");
        EXPECT_EQ(streams_waiting_for_device(), base + 1) << "opened again, not called yet";
        s.record()->periods.fetch_add(1);
        EXPECT_EQ(s.check_at(1700ms), "[quibex] audio stream on 'Speakers' plays again\n");
        EXPECT_EQ(streams_waiting_for_device(), base) << "called again";
    }
    {
        Supervised s(speakers);
        fail(s);
        EXPECT_EQ(s.check_at(600ms), "[quibex] audio stream on 'Speakers' reopened\n");
        ASSERT_TRUE(s.stream->pause().ok());
        EXPECT_EQ(streams_waiting_for_device(), base) << "paused: nothing is waited for";
    }
    {
        // The stream is destroyed at the end of this block while still waiting, and the count must
        // drop back with it.
        Supervised s(speakers);
        fail(s);
        EXPECT_EQ(streams_waiting_for_device(), base + 1);
    }
    EXPECT_EQ(streams_waiting_for_device(), base) << "released while waiting";
}

// The supervisor opens a failed stream again above normal priority where the system allows
// it: on a busy machine, that open is what the show's sound waits for.
TEST(SupervisedStream, OpensAFailedStreamAgainAboveNormalPriority) {
    // On Linux the nice value belongs to each thread, so it is read for this thread's id rather
    // than the process.
    const int normal = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    bool allowed = false;
    // The trial runs in a short-lived thread so that a raised priority ends with it. Raised on the
    // test's own thread, it would carry over into the first open, which must happen at the normal
    // level.
    std::thread([&] { allowed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1) == 0; }).join();
    if (!allowed) GTEST_SKIP() << "raising a thread's priority is not allowed here";
    ManualWorker manual;
    NullHost host(std::vector<NullDeviceScript>{dev("Speakers")});
    Mixer mixer{2, 48000};
    SupervisionPolicy policy;  // with its watch thread
    // A short first wait makes the watch thread reopen quickly, as this test runs in real time.
    policy.first_backoff = 10ms;
    auto built = SupervisedStream::build_output(host.devices().value()[0], StreamConfig{2, 48000, std::nullopt},
                                                SampleFormat::F32, MixerPump(mixer, 2), nullptr, "Speakers", policy);
    ASSERT_TRUE(built.ok()) << built.error();
    auto stream = built.take();
    auto first = host.last_open_output();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opened_at_nice, normal) << "the first open is the owner's";
    testing::internal::CaptureStderr();
    NullHost::fail_stream(*first, "server went away");
    std::shared_ptr<NullStreamRecord> again;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Polls until a different record appears, so the test ends soon after the reopen and spends
    // the full 30 s only when none happens.
    while ((!again || again == first) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        again = host.last_open_output();
    }
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again && again != first) << "not opened again";
    // Lower nice means higher priority. The reopen must be below zero as well as below the test's
    // own level: from 5 it must still be negative, and from -5 it must be under -5.
    EXPECT_LT(again->opened_at_nice, std::min(normal, 0));
}

}  // namespace supervised
