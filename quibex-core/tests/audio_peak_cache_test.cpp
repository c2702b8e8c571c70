#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "audio_fixtures.hpp"
#include "quibex_core/peak_cache.hpp"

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

    const std::vector<float> three{0.5f, -2.0f, 0.25f};
    EXPECT_EQ(split_into_bins(three, 5), (std::vector<float>{0.5f, 1.0f, 0.25f, 0.0f, 0.0f}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(split_into_bins(std::vector<float>{nan, nan, nan, nan}, 2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(split_into_bins(three, 0).empty());
    EXPECT_EQ(split_into_bins({}, 3), (std::vector<float>{0, 0, 0}));
}

TEST(PeakCache, LivesBesideTheProjectDatabase) {
    EXPECT_EQ(cache_path_for(std::string("/data/Quibex/quibex.db")), "/data/Quibex/quibex.pek");
    EXPECT_EQ(cache_path_for(std::string("/data/.db")), "/data/.db.pek") << "a dot file is all stem";
    EXPECT_EQ(cache_path_for(std::nullopt), ":memory:");
    EXPECT_EQ(decode_bins(std::vector<uint8_t>{0, 0, 128, 63, 1, 2}), std::vector<float>{1.0f}) << "trailing bytes ignored";
}

class PeakCacheTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string clip(const char* name, double secs, float level = 0.5f) {
        auto path = dir.file(name);
        const uint32_t rate = 8000;
        audio_fixtures::write_wav_f32(path, 1, rate, std::vector<float>(static_cast<size_t>(secs * rate), level));
        return path;
    }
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
    auto bins = load_waveform(cache, short_clip, 2.0f, 500);
    ASSERT_TRUE(bins) << bins.error();
    EXPECT_EQ(bins.value().size(), 500u);
    EXPECT_FLOAT_EQ(bins.value()[10], 0.5f);
    EXPECT_EQ(stored_bins(cache.path, short_clip), 1000) << "lower limit";
    auto long_clip = clip("long.wav", 600.0);
    ASSERT_TRUE(load_waveform(cache, long_clip, 600.0f, 100000));
    EXPECT_EQ(stored_bins(cache.path, long_clip), 65536) << "upper limit";

    // A hit is served from the row: change the stored peaks and see them come back.
    exec(cache.path, "UPDATE waveform_peaks SET bins = zeroblob(4000) WHERE bin_count = 1000");
    auto hit = load_waveform(cache, short_clip, 2.0f, 1000);
    EXPECT_EQ(hit.value()[0], 0.0f);

    // A row with another resolution is recomputed and replaced.
    exec(cache.path, "UPDATE waveform_peaks SET peaks_per_second = 100");
    EXPECT_FLOAT_EQ(load_waveform(cache, short_clip, 2.0f, 1000).value()[0], 0.5f);

    // Touching the file makes the entry stale.
    exec(cache.path, "UPDATE waveform_peaks SET bins = zeroblob(4000) WHERE bin_count = 1000");
    std::filesystem::last_write_time(short_clip, std::filesystem::last_write_time(short_clip) + std::chrono::seconds(5));
    EXPECT_FLOAT_EQ(load_waveform(cache, short_clip, 2.0f, 1000).value()[0], 0.5f);

    EXPECT_TRUE(load_waveform(cache, short_clip, 0.0f, 1000).value().empty());
    auto missing = load_waveform(cache, dir.file("missing.wav"), 2.0f, 1000);
    EXPECT_FALSE(missing);
}

TEST_F(PeakCacheTest, DamagedFileFallsBackToMemoryAndWriteRefusalFailsTheLoad) {
    std::ofstream(dir.file("bad.pek")) << std::string(4096, 'x');
    testing::internal::CaptureStderr();
    auto cache = open_peak_cache(dir.file("bad.db"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("[quibex] failed to open peak cache at \"" + dir.file("bad.pek") + "\": "));
    EXPECT_EQ(cache.path, ":memory:");
    auto c = clip("c.wav", 1.0);
    ASSERT_TRUE(load_waveform(cache, c, 1.0f, 128));
    ASSERT_TRUE(load_waveform(cache, c, 1.0f, 128));

    auto path = dir.file("refusing.pek");
    exec(path,
         "CREATE TABLE waveform_peaks (file_path TEXT PRIMARY KEY, file_size INTEGER NOT NULL, last_modified INTEGER "
         "NOT NULL, peaks_per_second INTEGER NOT NULL, bin_count INTEGER NOT NULL, bins BLOB NOT NULL CHECK (0))");
    auto refusing = PeakCacheDb::open_or_create(path);
    ASSERT_TRUE(refusing);
    auto failed = load_waveform(refusing.value(), c, 1.0f, 128);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("failed to save peak cache: "));
}

}  // namespace
