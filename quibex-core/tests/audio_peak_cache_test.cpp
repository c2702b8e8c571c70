/*
 * Checks the peaks of a clip from the arithmetic up to the stored rows. split_into_bins serves as
 * the reference: PeakBinner, fed in blocks, and waveform_job, fed from a file, must equal its
 * result exactly when the length is known. The cache tests then go through load_waveform and read
 * or alter the database over a second SQLite connection, so that a stored answer can be told from
 * a recomputed one. The random signals use fixed seeds, so a failure repeats.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "audio_encode.hpp"
#include "audio_fixtures.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/playback/decoder.hpp"

using namespace quibex_core::peak_cache;
using audio_fixtures::TempDir;

namespace {

TEST(SplitIntoBins, PeaksPerBinLimitedToOne) {
    // Each sample's value names its index, so each bin shows the last sample it covers.
    std::vector<float> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(0.01f * static_cast<float>(i + 1));
    auto bins = split_into_bins(ten, 4);  // step 2.5: samples 0-1, 2-4, 5-6, 7-9
    ASSERT_EQ(bins.size(), 4u);
    EXPECT_FLOAT_EQ(bins[0], 0.02f);
    EXPECT_FLOAT_EQ(bins[1], 0.05f);
    EXPECT_FLOAT_EQ(bins[2], 0.07f);
    EXPECT_FLOAT_EQ(bins[3], 0.10f);

    // With fewer samples than bins, each sample keeps a bin of its own and the rest stay 0. The
    // -2.0 also shows that a peak is an absolute value capped at 1.
    const std::vector<float> three{0.5f, -2.0f, 0.25f};
    EXPECT_EQ(split_into_bins(three, 5), (std::vector<float>{0.5f, 1.0f, 0.25f, 0.0f, 0.0f}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(split_into_bins(std::vector<float>{nan, nan, nan, nan}, 2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(split_into_bins(three, 0).empty());
    EXPECT_EQ(split_into_bins({}, 3), (std::vector<float>{0, 0, 0}));
}

// A signal with every kind of sample the bins meet: quiet and loud, negative, over full scale
// and not a number.
std::vector<float> rough_signal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> level(-1.2f, 1.2f);
    std::vector<float> s(n);
    // The scale climbs from 0 to 12/13 and starts again, so levels reach about 1.11 and pass the
    // cap of 1. Index 3 is the first NaN, so even a signal of four samples has one.
    for (size_t i = 0; i < n; ++i) s[i] = i % 997 == 3 ? std::numeric_limits<float>::quiet_NaN() : level(rng) * static_cast<float>(i % 13) / 13.0f;
    return s;
}

// Feeds the signal in blocks of uneven sizes, as a decoder hands them over.
std::vector<float> streamed(const std::vector<float>& s, size_t bins, std::optional<uint64_t> expected, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> block(1, 5000);
    PeakBinner binner(bins, expected);
    for (size_t at = 0; at < s.size();) {
        // The last block is cut to what is left, since a subspan past the end is undefined.
        const size_t n = std::min(block(rng), s.size() - at);
        binner.add(std::span<const float>(s).subspan(at, n));
        at += n;
    }
    return binner.finish();
}

TEST(PeakBinner, StreamedBinsEqualTheWholeSignalsWhenTheLengthIsKnown) {
    // Fewer bins than samples, as many, more; steps far from whole numbers and just above one.
    const struct {
        size_t samples, bins;
    } cases[] = {{10, 4}, {3, 5}, {4096, 4096}, {65537, 65536}, {100003, 65536}, {1234567, 1000}, {0, 8}, {9, 0}};
    for (const auto& c : cases) {
        const auto s = rough_signal(c.samples, static_cast<unsigned>(c.samples));
        // Compared without tolerance, so both sides must place the bin edges alike. 65537 samples
        // into 65536 bins is the tight case: the step is about 1.000015, and rounding alone can
        // move a sample into the next bin.
        EXPECT_EQ(streamed(s, c.bins, c.samples, 7), split_into_bins(s, c.bins)) << c.samples << " into " << c.bins;
    }
}

TEST(PeakBinner, AMisstatedLengthStillShowsEverySampleNearItsPlace) {
    // The length may be unknown, or stated too short or too long (a damaged or estimated
    // container); every bin then holds its own samples' peak and at most its neighbours'.
    const size_t n = 300007, bins = 4096;
    const auto s = rough_signal(n, 11);
    const auto exact = split_into_bins(s, bins);
    for (std::optional<uint64_t> expected : {std::optional<uint64_t>{}, std::optional<uint64_t>{n / 3},
                                             std::optional<uint64_t>{n * 2}, std::optional<uint64_t>{n - 1}}) {
        const auto got = streamed(s, bins, expected, 3);
        ASSERT_EQ(got.size(), bins);
        // How far a sample may land from its place: one step of the longer of the true and stated
        // lengths, rounded up, plus one. With no stated length that is 74 + 1 = 75 samples; with
        // 600014 stated it is 147 + 1 = 148, against a true step of about 73.
        const size_t reach = (std::max<uint64_t>(n, expected.value_or(0)) + bins - 1) / bins + 1;
        const float step = static_cast<float>(n) / static_cast<float>(bins);
        for (size_t i = 0; i < bins; ++i) {
            const size_t from = static_cast<size_t>(static_cast<float>(i) * step);
            // The subtraction is unsigned and would wrap for the first bins, so the range stops at
            // 0.
            const size_t lo = from > reach ? from - reach : 0;
            const size_t hi = std::min(n, static_cast<size_t>(static_cast<float>(i + 1) * step) + reach);
            const auto widened = split_into_bins(std::span<const float>(s).subspan(lo, hi - lo), 1)[0];
            // Reaching the exact peak shows that no bin lost its loudest sample; staying within
            // the widened range's peak shows that nothing louder came from further away.
            ASSERT_GE(got[i], exact[i]) << "bin " << i << ", expected " << expected.value_or(0);
            ASSERT_LE(got[i], widened) << "bin " << i << ", expected " << expected.value_or(0);
        }
    }
    // A steady level reads the same in every bin, to the very last.
    const std::vector<float> steady(n, 0.5f);
    // A wrong length could leave bins without samples, above all at the end; such a bin would read
    // 0 here instead of 0.5.
    for (auto expected : {std::optional<uint64_t>{}, std::optional<uint64_t>{n / 2}, std::optional<uint64_t>{n * 3}})
        EXPECT_EQ(streamed(steady, bins, expected, 5), std::vector<float>(bins, 0.5f));
}

TEST(WaveformJob, StreamedPeaksEqualThoseOfTheWholeDecodedFile) {
    TempDir dir;
    const auto stereo = audio_fixtures::ramp_signal(44100 * 3 + 17, 2);
    std::vector<int16_t> pcm(stereo.size());
    // The factor 30000 keeps values up to about 1.09 inside the range of int16_t, beyond which the
    // cast is undefined.
    for (size_t i = 0; i < stereo.size(); ++i) pcm[i] = static_cast<int16_t>(stereo[i] * 30000.0f);
    audio_fixtures::write_wav_i16(dir.file("i16.wav"), 2, 44100, pcm);
    // These 16005 samples are fewer than the largest bin count and include NaN and levels over 1,
    // so padding, NaN and the cap are compared through a real file too.
    audio_fixtures::write_wav_f32(dir.file("f32.wav"), 1, 8000, rough_signal(8000 * 2 + 5, 2));
    ASSERT_EQ(audio_fixtures::encode_file(dir.file("x.flac"), "flac", 2, 48000, audio_fixtures::sine(48000 * 2 + 3, 2, 48000, 330.0, 0.7), "flac"), "");
    for (const char* name : {"i16.wav", "f32.wav", "x.flac"}) {
        auto whole = quibex_core::playback::decode_file(dir.file(name));
        ASSERT_TRUE(whole) << whole.error();
        for (size_t bins : {size_t{1000}, size_t{4000}, size_t{65536}}) {
            auto got = waveform_job(dir.file(name), bins);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got.value(), split_into_bins(whole.value().samples, bins)) << name << " into " << bins;
        }
    }
    EXPECT_FALSE(waveform_job(dir.file("missing.wav"), 100));
}

TEST(PeakCache, LivesBesideTheProjectDatabase) {
    EXPECT_EQ(cache_path_for(std::string("/data/Quibex/quibex.db")), "/data/Quibex/quibex.pek");
    EXPECT_EQ(cache_path_for(std::string("/data/.db")), "/data/.db.pek") << "a dot file is all stem";
    EXPECT_EQ(cache_path_for(std::nullopt), ":memory:");
    // Each peak takes four bytes, so six bytes hold one whole value and two left over.
    EXPECT_EQ(decode_bins(std::vector<uint8_t>{0, 0, 128, 63, 1, 2}), std::vector<float>{1.0f}) << "trailing bytes ignored";
}

class PeakCacheTest : public ::testing::Test {
protected:
    TempDir dir;
    // The level is constant, so any bin of an untouched clip must read it, whatever the
    // resolution.
    std::string clip(const char* name, double secs, float level = 0.5f) {
        auto path = dir.file(name);
        const uint32_t rate = 8000;
        audio_fixtures::write_wav_f32(path, 1, rate, std::vector<float>(static_cast<size_t>(secs * rate), level));
        return path;
    }
    // Reads the row itself rather than asking the cache; -1 means that the file has no row.
    int64_t stored_bins(const std::string& cache, const std::string& file) {
        sqlite3* db = nullptr;
        sqlite3_open(cache.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT bin_count FROM waveform_peaks WHERE file_path = ?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT);
        int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
    // Changes the database behind the cache's back. sqlite3_open creates a file that is not there,
    // so a test can also lay down its own table before the cache opens it.
    void exec(const std::string& cache, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(cache.c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

TEST_F(PeakCacheTest, StoresTwoHundredPerSecondWithinLimitsAndServesHits) {
    auto cache = open_peak_cache(dir.file("sub/quibex.db"));
    EXPECT_EQ(cache.path, dir.file("sub/quibex.pek"));
    auto short_clip = clip("short.wav", 2.0);
    // Two seconds at 200 per second make 400 bins, raised to the 1000 checked below; the 500 asked
    // for sets the size of the answer, not of the row.
    auto bins = load_waveform(cache, short_clip, 2.0f, 500);
    ASSERT_TRUE(bins) << bins.error();
    EXPECT_EQ(bins.value().size(), 500u);
    EXPECT_FLOAT_EQ(bins.value()[10], 0.5f);
    EXPECT_EQ(stored_bins(cache.path, short_clip), 1000) << "lower limit";
    // 600 s would make 120000 bins, which the upper limit cuts to 65536.
    auto long_clip = clip("long.wav", 600.0);
    ASSERT_TRUE(load_waveform(cache, long_clip, 600.0f, 100000));
    EXPECT_EQ(stored_bins(cache.path, long_clip), 65536) << "upper limit";

    // A hit is served from the row: change the stored peaks and see them come back.
    exec(cache.path, "UPDATE waveform_peaks SET bins = zeroblob(4000) WHERE bin_count = 1000");
    auto hit = load_waveform(cache, short_clip, 2.0f, 1000);
    // The 4000 zero bytes match 1000 bins of four bytes each; a recomputed answer would read 0.5.
    EXPECT_EQ(hit.value()[0], 0.0f);

    // A row with another resolution is recomputed and replaced.
    exec(cache.path, "UPDATE waveform_peaks SET peaks_per_second = 100");
    // The blob still held zeros from the step before, so 0.5 shows that the file was decoded
    // again.
    EXPECT_FLOAT_EQ(load_waveform(cache, short_clip, 2.0f, 1000).value()[0], 0.5f);

    // Touching the file makes the entry stale.
    exec(cache.path, "UPDATE waveform_peaks SET bins = zeroblob(4000) WHERE bin_count = 1000");
    // The size stays the same, so the modification time alone must give the change away.
    std::filesystem::last_write_time(short_clip, std::filesystem::last_write_time(short_clip) + std::chrono::seconds(5));
    EXPECT_FLOAT_EQ(load_waveform(cache, short_clip, 2.0f, 1000).value()[0], 0.5f);

    // A duration of zero is a success with no bins, while a file that is not there is an error.
    EXPECT_TRUE(load_waveform(cache, short_clip, 0.0f, 1000).value().empty());
    auto missing = load_waveform(cache, dir.file("missing.wav"), 2.0f, 1000);
    EXPECT_FALSE(missing);
}

TEST_F(PeakCacheTest, DamagedFileFallsBackToMemoryAndWriteRefusalFailsTheLoad) {
    // The unnamed stream closes at the end of this statement, so the bytes are written before the
    // cache opens the file.
    std::ofstream(dir.file("bad.pek")) << std::string(4096, 'x');
    testing::internal::CaptureStderr();
    auto cache = open_peak_cache(dir.file("bad.db"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("[quibex] failed to open peak cache at \"" + dir.file("bad.pek") + "\": "));
    EXPECT_EQ(cache.path, ":memory:");
    auto c = clip("c.wav", 1.0);
    ASSERT_TRUE(load_waveform(cache, c, 1.0f, 128));
    // The second load shows that the cache in memory also works once it has been used.
    ASSERT_TRUE(load_waveform(cache, c, 1.0f, 128));

    auto path = dir.file("refusing.pek");
    // CHECK (0) is false for any row, so the table opens and can be queried but refuses each
    // insert.
    exec(path,
         "CREATE TABLE waveform_peaks (file_path TEXT PRIMARY KEY, file_size INTEGER NOT NULL, last_modified INTEGER "
         "NOT NULL, peaks_per_second INTEGER NOT NULL, bin_count INTEGER NOT NULL, bins BLOB NOT NULL CHECK (0))");
    auto refusing = PeakCacheDb::open_or_create(path);
    ASSERT_TRUE(refusing);
    // The clip itself decodes, as the loads above show, so the error comes from saving alone.
    auto failed = load_waveform(refusing.value(), c, 1.0f, 128);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("failed to save peak cache: "));
}

}  // namespace
