// The clip separation job: folders and names, the stems choices, the 44.1 kHz copy and its
// removal, the instrumental mix, and the length limit checked before the file is decoded whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "../../stem-splitter-core/tests/tiny_models.hpp"
#include "quibex_core/vocal_removal/split_job.hpp"
#include "stalled_fifo.hpp"
#include "support/full_disk.hpp"
#include "stem_splitter_core/core/audio.hpp"
#include "../../stem-splitter-core/tests/temp_dir.hpp"

namespace fs = std::filesystem;
namespace audio = stem_splitter_core::core::audio;
using namespace quibex_core::vocal_removal;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

using stem_tests::TempDir;

// Builds a 300 Hz sine with the same value in each channel of a frame, interleaved. The sample
// count is frames times channels: 4800 stereo frames give 9600 samples.
audio::AudioData tone(std::size_t frames, std::uint32_t rate, std::uint16_t channels, float amp = 0.3f) {
    audio::AudioData a{{}, rate, channels};
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            a.samples.push_back(amp * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * i / rate)));
    return a;
}

// A set, because the directory iterator gives no fixed order. Comparing it whole also catches
// files that should not be there.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Must match the name ensure_44100_wav gives its copy, which the Resample44100 test checks. The
// process id keeps test processes running side by side apart, but within one process there is a
// single such path.
fs::path temp_copy_path() {
    return fs::temp_directory_path() / ("quibex_stem_44100_" + std::to_string(::getpid()) + ".wav");
}

// An exit code of -1 means that the pipe could not be made or that the probe did not exit
// normally, for example because a signal ended it.
struct ProbeRun {
    int exit_code = -1;
    std::string out;
};

// The built probe with an argument vector (no shell); its standard output is collected.
ProbeRun run_probe(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // Standard error is thrown away so that only standard output is compared.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        // After dup2 the child writes through its standard output, so both original pipe ends can
        // go.
        close(fds[0]);
        close(fds[1]);
        std::string prog = QUIBEX_PROBE_PATH;
        // execv takes pointers to writable characters and needs a null pointer at the end. The
        // strings in prog and args stay alive until the process image is replaced.
        std::vector<char*> argv{prog.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only if execv failed. _exit keeps the child from running the test program's exit
        // handlers or flushing its copied output buffers a second time.
        _exit(127);
    }
    // The parent must close its own write end, or read would never report the end of the output.
    close(fds[1]);
    ProbeRun r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained. The other way round, a probe with more output than
    // the pipe holds would block on writing while the parent waits for it.
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Gives each test its own folder, a tiny model whose stems are fixed multiples of the input, and a
// data path.
class SplitJob : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = dir_.path() / "tiny.onnx";
        // vocals = input, drums = input / 2, bass = input / 4, other = 0.
        tiny_models::write_separation_model(model_, {1.0f, 0.5f, 0.25f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f});
        // Only the path is set; the folder is not created, so a test can tell whether the job made
        // it.
        data_ = dir_.path() / "data";
    }
    TempDir dir_;
    fs::path model_, data_;
};

}  // namespace

TEST_F(SplitJob, A48kHzSourceGetsItsOwnNamesInItsFolderAndTheCopyIsRemoved) {
    // 4800 frames at 48 kHz last 0.1 s, which is 4410 frames at 44.1 kHz; the stem is checked for
    // that length further down.
    ASSERT_TRUE(audio::write_audio(dir_.path() / "song.wav", tone(4800, 48000, 2)).ok());
    auto r = split_audio_file((dir_.path() / "song.wav").string(), data_.string(), "htdemucs", 4, model_);
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path folder = data_ / "separated_stems" / "song_4stem";
    // ElementsAre also fixes the order of the result: vocals, drums, bass, other.
    EXPECT_THAT(r.value(), ElementsAre(Pair((folder / "song_vocals.wav").string(), StemType::Vocals),
                                       Pair((folder / "song_drums.wav").string(), StemType::Drums),
                                       Pair((folder / "song_bass.wav").string(), StemType::Bass),
                                       Pair((folder / "song_other.wav").string(), StemType::Other)));
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"song_vocals.wav", "song_drums.wav", "song_bass.wav", "song_other.wav"}));
    // The job needed a 44.1 kHz copy for this source and must have deleted it by the time it
    // returns.
    EXPECT_FALSE(fs::exists(temp_copy_path()));
    auto vocals = audio::read_audio(folder / "song_vocals.wav");
    ASSERT_TRUE(vocals.ok());
    EXPECT_EQ(vocals.value().sample_rate, 44100u);
    EXPECT_EQ(vocals.value().samples.size(), 2u * 4410u);
}

TEST_F(SplitJob, TheInstrumentalChoicesMixAndRemoveTheStemsNotAskedFor) {
    // The dot inside the name shows that only the last extension is dropped. The source is already
    // at 44.1 kHz, so its samples can be compared with the mix one by one.
    ASSERT_TRUE(audio::write_audio(dir_.path() / "take.two.wav", tone(2000, 44100, 2, 0.4f)).ok());
    auto one = split_audio_file((dir_.path() / "take.two.wav").string(), data_.string(), "", 1, model_);
    ASSERT_TRUE(one.ok()) << one.error();
    // The stems count is part of the folder name, so the split into one and the later split into
    // two do not share a folder.
    const fs::path f1 = data_ / "separated_stems" / "take.two_1stem";
    EXPECT_THAT(one.value(), ElementsAre(Pair((f1 / "take.two_instrumental.wav").string(), StemType::NoVocals)));
    EXPECT_EQ(names_in(f1), std::set<std::string>{"take.two_instrumental.wav"});
    // drums + bass + other = 0.75 of the input, as read back from the 16-bit stems.
    auto mix = audio::read_audio(f1 / "take.two_instrumental.wav");
    ASSERT_TRUE(mix.ok());
    auto in = audio::read_audio(dir_.path() / "take.two.wav");
    // The step is odd, so samples of both interleaved channels are visited. The tolerance of four
    // 16-bit steps, about 0.00012, leaves room for the rounding of the stems that are added up.
    for (std::size_t i = 0; i < mix.value().samples.size(); i += 37)
        ASSERT_NEAR(mix.value().samples[i], 0.75f * in.value().samples[i], 4.0f / 32767.0f) << i;

    auto two = split_audio_file((dir_.path() / "take.two.wav").string(), data_.string(), "", 2, model_);
    ASSERT_TRUE(two.ok()) << two.error();
    const fs::path f2 = data_ / "separated_stems" / "take.two_2stem";
    EXPECT_THAT(two.value(), ElementsAre(Pair((f2 / "take.two_vocals.wav").string(), StemType::Vocals),
                                         Pair((f2 / "take.two_instrumental.wav").string(), StemType::NoVocals)));
    EXPECT_EQ(names_in(f2), (std::set<std::string>{"take.two_vocals.wav", "take.two_instrumental.wav"}));
}

// A second split of the same file on a full disk fails, and the stems of the first (which slots
// may play) stay whole; nothing of the failed split is left in their folder.
TEST_F(SplitJob, AFailedSplitLeavesTheStemsOfAnEarlierSplitWhole) {
    // The data folder is placed on a disk that the test can fill up at will.
    test_support::FullDisk disk(dir_.path());
    SCOPED_TRACE(disk.how());
    const fs::path data = disk.folder() / "data";
    ASSERT_TRUE(audio::write_audio(dir_.path() / "song.wav", tone(2205, 44100, 2)).ok());
    auto first = split_audio_file((dir_.path() / "song.wav").string(), data.string(), "", 4, model_);
    ASSERT_TRUE(first.ok()) << first.error();
    const fs::path folder = data / "separated_stems" / "song_4stem";
    const auto names = names_in(folder);
    // Reads the files at the paths the first split returned, in that order. Later calls read the
    // same paths again, so they show whether those files were changed or replaced.
    auto bytes_of = [&] {
        std::vector<std::string> out;
        for (const auto& [path, type] : first.value()) {
            std::ifstream in(path, std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    };
    const auto before = bytes_of();
    // Longer this time: its stems need more room than the ones they would replace.
    ASSERT_TRUE(audio::write_audio(dir_.path() / "song.wav", tone(8820, 44100, 2, 0.6f)).ok());
    {
        // The disk stays full while this object lives, so it needs a name and a scope of its own;
        // the third split runs after the scope has ended.
        const auto full = disk.full();
        auto second = split_audio_file((dir_.path() / "song.wav").string(), data.string(), "", 4, model_);
        EXPECT_FALSE(second.ok());
    }
    // The comparison is done inside EXPECT_TRUE so that a failure does not print whole audio
    // files.
    EXPECT_TRUE(bytes_of() == before) << "the earlier stems were changed";
    // Equal names mean that no partial or temporary file of the failed split was left behind.
    EXPECT_EQ(names_in(folder), names);
    // With room again the new stems replace the old ones.
    auto third = split_audio_file((dir_.path() / "song.wav").string(), data.string(), "", 4, model_);
    ASSERT_TRUE(third.ok()) << third.error();
    // The new source has 8820 frames against 2205 and is twice as loud, so unchanged bytes would
    // mean that the old stems were still in place.
    EXPECT_TRUE(bytes_of() != before);
    EXPECT_EQ(names_in(folder), names);
}

TEST_F(SplitJob, ASourceOverFifteenMinutesIsRefusedBeforeAnyFolderIsMade) {
    // 900.1 s at 1 kHz: small on disk, long in time.
    ASSERT_TRUE(audio::write_audio(dir_.path() / "long.wav", tone(900100, 1000, 1)).ok());
    // 900100 frames at 1000 Hz are 900.1 s, just over the limit of 900 s. In minutes that is
    // 15.002, which is why the message shows 15.0.
    auto r = split_audio_file((dir_.path() / "long.wav").string(), data_.string(), "", 4, model_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Audio file is too long (15.0 min). Maximum supported length is 15 minutes to avoid running out of memory.");
    // The data folder is still absent, so the refusal came before any output was prepared.
    EXPECT_FALSE(fs::exists(data_));
    auto missing = split_audio_file((dir_.path() / "none.wav").string(), data_.string(), "", 4, model_);
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), ::testing::StartsWith("Cannot read audio file: Failed to open audio file: "));
    // A FIFO where the clip was is refused at once: the separation queue never waits on it.
    testfifo::StalledFifo fifo(dir_.path() / "pipe.wav");
    auto piped = split_audio_file(fifo.string(), data_.string(), "", 4, model_);
    ASSERT_FALSE(piped.ok());
    // Opening a FIFO for reading normally blocks until a writer appears. False here means that the
    // test did not have to free a stuck reader.
    EXPECT_FALSE(fifo.had_to_release());
    EXPECT_THAT(piped.error(), ::testing::HasSubstr("not a regular file"));
}

TEST(Resample44100, GivesTheLengthsOfTheConversionRule) {
    TempDir dir;
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        std::size_t expect;
    };
    // The new length is frames times 44100 / rate. 480000 at 48 kHz gives exactly 441000, one
    // frame at 22050 Hz gives 2, and three frames at 48 kHz come to 2.76 and give 3.
    for (const Case& c : {Case{48000, 2, 480000, 441000}, Case{22050, 1, 1, 2}, Case{48000, 2, 3, 3}}) {
        fs::path src = dir.path() / "in.wav";
        ASSERT_TRUE(audio::write_audio(src, tone(c.frames, c.rate, c.channels)).ok());
        auto r = ensure_44100_wav(src.string());
        ASSERT_TRUE(r.ok()) << r.error();
        // Removes the copy at the end of each round, so the next round starts without one and the
        // check after the loop finds none.
        TempFileGuard guard(r.value());
        EXPECT_EQ(r.value(), temp_copy_path().string());
        auto out = audio::read_audio(r.value());
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value().sample_rate, 44100u);
        EXPECT_EQ(out.value().channels, c.channels);
        EXPECT_EQ(out.value().samples.size(), c.expect * c.channels) << c.rate << " " << c.frames;
    }
    EXPECT_FALSE(fs::exists(temp_copy_path()));
    ASSERT_TRUE(audio::write_audio(dir.path() / "cd.wav", tone(10, 44100, 2)).ok());
    // A source already at 44.1 kHz is not copied: its own path comes back. It must not be given to
    // a TempFileGuard, which would delete the source.
    auto same = ensure_44100_wav((dir.path() / "cd.wav").string());
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value(), (dir.path() / "cd.wav").string());
}

TEST(InstrumentalMix, SumsAndClipsAndRefusesStemsOfDifferentLengths) {
    TempDir dir;
    // Writes a mono stem and returns its path. EXPECT is used because ASSERT returns without a
    // value and cannot stand in a lambda that returns a string.
    auto put = [&](const char* name, std::vector<float> v) {
        fs::path p = dir.path() / name;
        EXPECT_TRUE(audio::write_audio(p, audio::AudioData{std::move(v), 44100, 1}).ok());
        return p.string();
    };
    stem_splitter_core::core::splitter::SplitOutput s;
    s.drums_path = put("d.wav", {0.6f, -0.9f, 0.1f});
    s.bass_path = put("b.wav", {0.5f, -0.9f, 0.1f});
    s.other_path = put("o.wav", {0.2f, 0.1f, 0.1f});
    // The mix is written to the folder of the stems, under the given base name.
    auto r = mix_accompaniment(s, "song");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), (dir.path() / "song_instrumental.wav").string());
    auto m = audio::read_audio(r.value());
    ASSERT_TRUE(m.ok());
    // The sums are 0.6 + 0.5 + 0.2 = 1.3, clipped to 1, then -0.9 - 0.9 + 0.1 = -1.7, clipped to
    // -1, and 0.3, which is left as it is.
    EXPECT_NEAR(m.value().samples[0], 1.0f, 1e-4);
    EXPECT_NEAR(m.value().samples[1], -1.0f, 1e-4);
    EXPECT_NEAR(m.value().samples[2], 0.3f, 4.0f / 32767.0f);  // three 16-bit steps

    // Two samples against three in the other stems: the mix is refused, not padded or cut, and no
    // output file is left.
    s.other_path = put("o2.wav", {0.1f, 0.1f});
    auto bad = mix_accompaniment(s, "other");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Stem lengths mismatch \u2014 cannot mix accompaniment");
    EXPECT_FALSE(fs::exists(dir.path() / "other_instrumental.wav"));
}

TEST(StemNames, BaseNameAndModelName) {
    // Only the last extension goes, and a leading dot does not start one. A path without a file
    // name, or a name that is not valid UTF-8 such as one with the byte 0xff, falls back to
    // "output".
    EXPECT_EQ(stem_base_name("/a/song.final.mp3"), "song.final");
    EXPECT_EQ(stem_base_name("/a/.hidden"), ".hidden");
    EXPECT_EQ(stem_base_name("/a/"), "output");
    EXPECT_EQ(stem_base_name(std::string("/a/bad\xff.wav")), "output");
    // The short name, an empty name and the full name all lead to the same model, so a caller may
    // leave the name out.
    for (const char* n : {"htdemucs", "", "htdemucs_ort_v1"}) EXPECT_EQ(normalize_stemsplitter_model(n), "htdemucs_ort_v1");
}

TEST_F(SplitJob, TheProbeRunsTheJobOnAModelFileAndPrintsTheProgressTexts) {
    ASSERT_TRUE(audio::write_audio(dir_.path() / "cue.wav", tone(1000, 44100, 2)).ok());
    const std::string src = (dir_.path() / "cue.wav").string();
    auto r = run_probe({"stems", "split", src, "--model", model_.string(), "--out", data_.string(), "--stems", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const fs::path folder = data_ / "separated_stems" / "cue_2stem";
    // The whole output is compared, so the order of the steps counts too. All four stems are
    // written although two were asked for, because the instrumental is mixed from drums, bass and
    // other. The counts are frames: 1000, as the source needs no conversion.
    EXPECT_EQ(r.out, "resolve_model\nengine_preload\nread_audio\ninfer\nSplitting (100%) 1/1\nwrite_stems\n"
                     "Writing vocals (100%) 1000/1000\nWriting drums (100%) 1000/1000\n"
                     "Writing bass (100%) 1000/1000\nWriting other (100%) 1000/1000\nfinalize\n"
                     "Finishing (100%)\nVocals\t" + (folder / "cue_vocals.wav").string() + "\nNoVocals\t" +
                     (folder / "cue_instrumental.wav").string() + "\n");
    // A stems count other than 1, 2 or 4 is refused before anything runs.
    for (const char* bad : {"0", "3"}) {
        auto refused = run_probe({"stems", "split", src, "--model", model_.string(), "--out", data_.string(), "--stems", bad});
        // 2 is the probe's own refusal, which differs from the 127 of a probe that could not be
        // started. The empty output shows that not even the first step was reported.
        EXPECT_EQ(refused.exit_code, 2) << bad;
        EXPECT_EQ(refused.out, "");
    }
    // Leaving out --model is refused with the same exit code as a bad stems count.
    auto missing_model = run_probe({"stems", "split", src, "--out", data_.string()});
    EXPECT_EQ(missing_model.exit_code, 2);
}
