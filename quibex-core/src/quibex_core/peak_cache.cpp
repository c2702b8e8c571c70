/*
 * Reduces audio files to waveform peaks and keeps them in SQLite, so an unchanged file need not be
 * decoded again. load_waveform ties the parts together: it looks up a row by path, accepts it when
 * size, modification time and peak rate match, and otherwise decodes through waveform_job, stores
 * the bins and fits them to the display size. waveform_job feeds decoder blocks to a PeakBinner,
 * which takes its bin edges from the same bin_range as split_into_bins. Database access goes
 * through short-lived Use objects; the in-memory connection is the one shared state, guarded by a
 * mutex.
 */
#include "quibex_core/peak_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/output_engine.hpp"
#include "quibex_core/stream_measure.hpp"

namespace quibex_core::peak_cache {

namespace fs = std::filesystem;

namespace {

// The path is the primary key, so a file has at most one row and storing it again replaces that
// row.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS waveform_peaks ("
    "file_path TEXT PRIMARY KEY, "
    "file_size INTEGER NOT NULL, "
    "last_modified INTEGER NOT NULL, "
    "peaks_per_second INTEGER NOT NULL, "
    "bin_count INTEGER NOT NULL, "
    "bins BLOB NOT NULL)";

// The in-memory fallback: one connection kept open for the rest of the run.
std::mutex g_memory_mutex;
// Shared because every separate open of ":memory:" would give a new, empty database. Touched only
// while g_memory_mutex is held.
sqlite3* g_memory_db = nullptr;

// A connection for one use: its own for a file, the shared one (locked) for ":memory:".
class Use {
public:
    // A file that cannot be opened leaves db() null and the reason in error(); a failing in-memory
    // database throws instead.
    explicit Use(const std::string& path) {
        if (path == ":memory:") {
            // The lock lasts as long as this object, so a thread must not create a second
            // ":memory:" Use while it still holds one.
            lock_ = std::unique_lock(g_memory_mutex);
            if (!g_memory_db) {
                if (sqlite3_open_v2(":memory:", &g_memory_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
                        SQLITE_OK ||
                    sqlite3_exec(g_memory_db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK)
                    throw std::runtime_error("in-memory peak cache");
            }
            db_ = g_memory_db;
            return;
        }
        // c_str() would end at the NUL and SQLite would open a different, shorter path.
        if (path.find('\0') != std::string::npos) {
            error_ = "path contains a NUL character";
            return;
        }
        const int rc = sqlite3_open_v2(path.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when the open fails, and that handle holds
            // the detailed message. The destructor closes it in this case too.
            error_ = own_ ? sqlite3_errmsg(own_) : sqlite3_errstr(rc);
            return;
        }
        // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
        sqlite3_busy_timeout(own_, 5000);
        db_ = own_;
    }
    ~Use() {
        // Only a file connection is closed here; the shared in-memory one stays open, and its lock
        // is released when the members are destroyed.
        if (own_) sqlite3_close_v2(own_);
    }
    sqlite3* db() const { return db_; }
    const std::string& error() const { return error_; }

private:
    std::unique_lock<std::mutex> lock_;
    sqlite3* own_ = nullptr;
    // Borrowed from own_ or g_memory_db; null when the open failed.
    sqlite3* db_ = nullptr;
    std::string error_;
};

struct FileFacts {
    int64_t size = 0;
    int64_t modified_ms = 0;
};

// Only an unreadable size is a failure. A modification time that cannot be read, or lies before
// 1970, becomes 0.
Result<FileFacts> file_facts(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return Result<FileFacts>::failure(ec.message());
    FileFacts facts{static_cast<int64_t>(size), 0};
    const auto t = fs::last_write_time(path, ec);
    if (!ec) {
        const auto sys = std::chrono::file_clock::to_sys(t);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
        facts.modified_ms = ms > 0 ? ms : 0;
    }
    return facts;
}

std::string path_text(const std::string& path) {
    // Bytes that are not valid UTF-8 become the replacement character.
    std::string out;
    size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(path.data());
    while (i < path.size()) {
        const unsigned char c = s[i];
        // The lead byte's high bits give the sequence length, 0 for a byte that cannot start one.
        // For 0xC3 0xA9, 0xC3 >> 5 is 6, so the length is 2, and 0xA9 passes the continuation
        // check below.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= path.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok) {
            out.append(path, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so good text right after a broken lead byte survives: 0xC3
            // followed by "A" gives the replacement character and then "A".
            ++i;
        }
    }
    return out;
}

// Taking the maximum of stored peaks keeps short peaks visible when the display has fewer bins
// than the cache.
std::vector<float> fit(std::vector<float> bins, size_t display) {
    if (bins.size() == display) return bins;
    return split_into_bins(bins, display);
}

}  // namespace

std::vector<uint8_t> encode_bins(std::span<const float> bins) {
    std::vector<uint8_t> out;
    out.reserve(bins.size() * 4);
    for (float f : bins) {
        const uint32_t u = std::bit_cast<uint32_t>(f);
        // Shifting out the low byte first fixes the order whatever the machine's own: 1.0f is
        // 0x3F800000 and is stored as 00 00 80 3F.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
    }
    return out;
}

std::vector<float> decode_bins(std::span<const uint8_t> blob) {
    std::vector<float> out;
    for (size_t i = 0; i + 4 <= blob.size(); i += 4) {
        // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        const uint32_t u = uint32_t(blob[i]) | uint32_t(blob[i + 1]) << 8 | uint32_t(blob[i + 2]) << 16 |
                           uint32_t(blob[i + 3]) << 24;
        out.push_back(std::bit_cast<float>(u));
    }
    return out;
}

// The result holds only the path, not a connection; each later access opens its own Use.
Result<PeakCacheDb> PeakCacheDb::open_or_create(const std::string& path) {
    if (path != ":memory:") {
        std::error_code ec;
        // An error here is ignored because opening the file below then fails and reports it.
        if (auto parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
    }
    Use use(path);
    if (!use.db()) return Result<PeakCacheDb>::failure(use.error());
    char* err = nullptr;
    if (sqlite3_exec(use.db(), kCreateTable, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "cannot create waveform_peaks";
        // SQLite allocated the message, so it is copied first and then released with SQLite's own
        // function.
        sqlite3_free(err);
        return Result<PeakCacheDb>::failure(msg);
    }
    return PeakCacheDb{path};
}

namespace {

// The samples bin `i` covers when `n` samples are reduced to `bin_count` bins: with fewer bins
// than samples, start and end are i × step and (i + 1) × step in 32-bit floats, truncated, the
// end lowered to n and raised to start + 1; with at least as many bins, one sample each. The
// range is clipped to the samples, so a bin past them is empty.
struct BinRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Kept in 32-bit floats and shared by split_into_bins and PeakBinner: both must compute identical
// edges, or a streamed result would differ from a whole one.
float bin_step(uint64_t n, size_t bin_count) { return static_cast<float>(n) / static_cast<float>(bin_count); }

// With 10 samples in 4 bins the step is 2.5, and the truncated edges give the ranges 0-2, 2-5, 5-7
// and 7-10, ends excluded.
BinRange bin_range(size_t i, uint64_t n, size_t bin_count, float step) {
    if (bin_count >= n) return i < n ? BinRange{i, i + 1} : BinRange{n, n};
    const float a = static_cast<float>(i) * step, b = static_cast<float>(i + 1) * step;
    const uint64_t start = a > 0.0f ? static_cast<uint64_t>(a) : 0;
    uint64_t end = b > 0.0f ? static_cast<uint64_t>(b) : 0;
    end = std::min<uint64_t>(end, n);
    // Large floats are more than one sample apart, so both products can round to the same value;
    // the bin then still gets one sample.
    end = std::max<uint64_t>(end, start + 1);
    return start >= n ? BinRange{n, n} : BinRange{start, std::min<uint64_t>(end, n)};
}

}  // namespace

// No bins asked for gives an empty vector; no samples gives bins that are all 0.
std::vector<float> split_into_bins(std::span<const float> samples, size_t bin_count) {
    if (bin_count == 0) return {};
    std::vector<float> out(bin_count, 0.0f);
    const size_t n = samples.size();
    if (n == 0) return out;
    const float step = bin_count < n ? bin_step(n, bin_count) : 0.0f;
    for (size_t i = 0; i < bin_count; ++i) {
        const BinRange r = bin_range(i, n, bin_count, step);
        if (r.start >= r.end) break;  // every later bin is past the samples too
        // Decoded float samples may exceed full scale, hence the cap at 1.0.
        out[i] = std::min(stream_measure::peak_magnitude(samples.subspan(r.start, r.end - r.start)), 1.0f);
    }
    return out;
}

// `expected_samples` counts single samples over all channels, not frames. Zero is treated like an
// unknown length: no bins are laid out and everything goes into runs.
PeakBinner::PeakBinner(size_t bin_count, std::optional<uint64_t> expected_samples)
    : bin_count_(bin_count), expected_(expected_samples.value_or(0)) {
    if (bin_count_ > 0 && expected_ > 0) bins_.assign(bin_count_, 0.0f);
}

void PeakBinner::add(std::span<const float> samples) {
    if (bin_count_ == 0) {
        seen_ += samples.size();
        return;
    }
    // Cuts the block where the expected length ends: with 100 expected, 90 seen and a block of 30,
    // 10 samples go to the bins and 20 to the runs. The comparison first keeps the unsigned
    // subtraction from wrapping.
    const size_t expected_part = expected_ > seen_ ? static_cast<size_t>(std::min<uint64_t>(samples.size(), expected_ - seen_)) : 0;
    if (expected_part > 0) add_expected(samples.data(), expected_part);
    if (expected_part < samples.size()) add_unexpected(samples.data() + expected_part, samples.size() - expected_part);
}

// The caller guarantees that seen_ + n does not pass expected_, which keeps the direct index into
// bins_ below in range.
void PeakBinner::add_expected(const float* s, size_t n) {
    const uint64_t base = seen_, stop = seen_ + n;
    seen_ = stop;
    if (bin_count_ >= expected_) {
        for (size_t k = 0; k < n; ++k) bins_[base + k] = stream_measure::peak_magnitude({s + k, 1});
        return;
    }
    // Bins complete in order; a bin that runs on past this block waits for the next one.
    // Neighbouring bins share at most a start (a bin raised to one sample), so no later bin
    // reaches back into a block already let go.
    const float step = bin_step(expected_, bin_count_);
    while (next_bin_ < bin_count_) {
        const BinRange r = bin_range(next_bin_, expected_, bin_count_, step);
        if (r.start >= r.end) {
            // Marks the layout as complete, so later blocks skip the loop.
            next_bin_ = bin_count_;
            break;
        }
        if (r.start >= stop) break;
        // The part of the bin inside this block. With 10 samples, 4 bins and blocks of 3, bin 1
        // covers 2-5: the first block supplies sample 2, the second samples 3 and 4, starting from
        // the peak already held.
        const uint64_t lo = std::max(r.start, base), hi = std::min(r.end, stop);
        if (lo < hi)
            bins_[next_bin_] = stream_measure::peak_magnitude({s + (lo - base), static_cast<size_t>(hi - lo)},
                                                             bins_[next_bin_]);
        // Leaving next_bin_ where it is keeps this bin open for the next block.
        if (r.end > stop) break;
        ++next_bin_;
    }
}

void PeakBinner::add_unexpected(const float* s, size_t n) {
    // Four runs per bin at the least, so a bin laid out over them strays by little.
    const size_t cap = std::max<size_t>(4 * bin_count_, 4096);
    seen_ += n;
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, run_len_ - run_fill_));
        run_peak_ = stream_measure::peak_magnitude({s, take}, run_peak_);
        run_fill_ += take;
        s += take;
        n -= take;
        // The unfinished run stays in run_fill_ and run_peak_ until the next call or finish().
        if (run_fill_ < run_len_) break;
        runs_.push_back(run_peak_);
        run_peak_ = 0.0f;
        run_fill_ = 0;
        // The cap is even and reached exactly, so every run has a partner, and no partial run of
        // the old length is pending. With a cap of 4096, the first merge turns 4096 runs of 1
        // sample into 2048 runs of 2.
        if (runs_.size() >= cap) {
            for (size_t j = 0; j < runs_.size() / 2; ++j) runs_[j] = std::max(runs_[2 * j], runs_[2 * j + 1]);
            runs_.resize(runs_.size() / 2);
            run_len_ *= 2;
        }
    }
}

std::vector<float> PeakBinner::finish() {
    if (bin_count_ == 0) return {};
    std::vector<float> out(bin_count_, 0.0f);
    if (seen_ == expected_) {
        // Peaks are kept uncapped until here. An empty stream of unknown length also takes this
        // branch; bins_ is then empty and the result stays 0.
        for (size_t i = 0; i < bins_.size(); ++i) out[i] = std::min(bins_[i], 1.0f);
        return out;
    }
    // The stream's length was not the one expected: lay the bins out over the length that came,
    // from pieces with known peaks: the expected bins (cut to the samples that arrived), then
    // the runs past them.
    const uint64_t grid_end = std::min(seen_, expected_);
    const size_t grid_pieces = bins_.size();
    const size_t run_pieces = runs_.size() + (run_fill_ > 0 ? 1 : 0);
    const float grid_step = expected_ > bin_count_ ? bin_step(expected_, bin_count_) : 0.0f;
    struct Piece {
        uint64_t start, end;
        float peak;
    };
    // Works out piece `k` on demand, in stream order, instead of building a list; the last, partly
    // filled run ends at seen_.
    auto piece = [&](size_t k) -> Piece {
        if (k < grid_pieces) {
            const BinRange r = bin_range(k, expected_, bin_count_, grid_step);
            return {std::min(r.start, grid_end), std::min(r.end, grid_end), bins_[k]};
        }
        const uint64_t j = k - grid_pieces, start = grid_end + j * run_len_;
        return {start, std::min(start + run_len_, seen_), j < runs_.size() ? runs_[j] : run_peak_};
    };
    const size_t pieces = grid_pieces + run_pieces;
    const float step = bin_count_ < seen_ ? bin_step(seen_, bin_count_) : 0.0f;
    // Bins and pieces both advance through the stream, so pieces that end before the current bin
    // are never looked at again.
    size_t first = 0;
    for (size_t i = 0; i < bin_count_; ++i) {
        const BinRange r = bin_range(i, seen_, bin_count_, step);
        if (r.start >= r.end) break;
        while (first < pieces && piece(first).end <= r.start) ++first;
        float peak = 0.0f;
        for (size_t k = first; k < pieces; ++k) {
            const Piece p = piece(k);
            if (p.start >= r.end) break;
            // A piece lying across a bin edge counts for both bins, since where its peak sits
            // inside it is not known.
            if (p.start < p.end && p.end > r.start && p.peak > peak) peak = p.peak;
        }
        out[i] = std::min(peak, 1.0f);
    }
    return out;
}

Result<std::vector<float>> waveform_job(const std::string& path, size_t bin_count) {
    auto opened = playback::Decoder::open_file(path);
    if (!opened) return Result<std::vector<float>>::failure(opened.error());
    auto& decoder = *opened.value();
    // The container's length lays the bins out before the first sample arrives.
    std::optional<uint64_t> expected;
    // The channel count fits in 16 bits, so this limit keeps the product from overflowing; beyond
    // it the length is treated as unknown.
    if (auto frames = decoder.total_frames(); frames && *frames <= UINT64_MAX / 65536) expected = *frames * decoder.channels();
    PeakBinner binner(bin_count, expected);
    // Each block is used up before the next read, which reuses the decoder's buffer. A damaged
    // stream ends the loop like a normal end, and finish() then spreads the bins over what
    // arrived.
    for (auto block = decoder.read_block(); !block.empty(); block = decoder.read_block()) binner.add(block);
    return binner.finish();
}

// "/shows/gala.db" gives "/shows/gala.pek". A path ending in a slash has no stem, so "/shows/"
// gives "/shows/project.pek".
std::string cache_path_for(const std::optional<std::string>& database_file) {
    if (!database_file || database_file->empty()) return ":memory:";
    const fs::path db(*database_file);
    std::string stem = db.stem().string();
    if (stem.empty()) stem = "project";
    return (db.parent_path() / (stem + ".pek")).string();
}

// An unusable cache file does not stop the caller; it throws only when the in-memory database
// fails as well.
PeakCacheDb open_peak_cache(const std::optional<std::string>& database_file) {
    const std::string path = cache_path_for(database_file);
    auto opened = PeakCacheDb::open_or_create(path);
    if (opened) return opened.take();
    audio_backend::log_line("[quibex] failed to open peak cache at " + playback::quoted_path(path) + ": " +
                            opened.error() + "; using in-memory cache");
    auto memory = PeakCacheDb::open_or_create(":memory:");
    if (!memory) throw std::runtime_error("in-memory peak cache");
    return memory.take();
}

Result<std::vector<float>> load_waveform(const PeakCacheDb& cache, const std::string& file_path, float duration_secs,
                                         size_t requested_bins) {
    using R = Result<std::vector<float>>;
    // Written as a negation so that NaN is caught too.
    if (!(duration_secs > 0.0f)) return std::vector<float>{};
    const size_t display = std::clamp<size_t>(requested_bins, 128, 65536);
    const double want = std::ceil(static_cast<double>(duration_secs) * kPeaksPerSecond);
    // 180 seconds want 36000 bins and get them; 2 seconds want 400 and get 1000; 600 seconds want
    // 120000 and get 65536. Clamping before the cast keeps a huge duration from overflowing the
    // integer.
    const size_t stored = static_cast<size_t>(std::clamp(want, 1000.0, 65536.0));
    const std::string key = path_text(file_path);

    // Any trouble in this lookup counts as a miss and leads to decoding. The block's end also
    // destroys `use`, so neither a connection nor the in-memory lock is held while decoding.
    if (auto facts = file_facts(file_path)) {
        Use use(cache.path);
        sqlite3_stmt* stmt = nullptr;
        if (use.db() &&
            sqlite3_prepare_v2(use.db(),
                               "SELECT file_size, last_modified, peaks_per_second, bin_count, bins FROM waveform_peaks "
                               "WHERE file_path = ?1",
                               -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            // SQLite does not enforce declared column types, so a row with unexpected ones is
            // treated as a miss.
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER &&
                sqlite3_column_type(stmt, 1) == SQLITE_INTEGER && sqlite3_column_type(stmt, 2) == SQLITE_INTEGER &&
                sqlite3_column_type(stmt, 3) == SQLITE_INTEGER &&
                (sqlite3_column_type(stmt, 4) == SQLITE_BLOB || sqlite3_column_type(stmt, 4) == SQLITE_NULL)) {
                const int64_t size = sqlite3_column_int64(stmt, 0), modified = sqlite3_column_int64(stmt, 1);
                const int64_t pps = sqlite3_column_int64(stmt, 2), count = sqlite3_column_int64(stmt, 3);
                const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 4));
                const int64_t bytes = sqlite3_column_bytes(stmt, 4);
                if (size == facts.value().size && modified == facts.value().modified_ms && pps == kPeaksPerSecond &&
                    count >= 0 && bytes == count * 4) {
                    // The blob belongs to the statement, so it must be decoded before
                    // sqlite3_finalize.
                    auto bins = decode_bins(std::span<const uint8_t>(blob, static_cast<size_t>(bytes)));
                    sqlite3_finalize(stmt);
                    return fit(std::move(bins), display);
                }
            }
        }
        // Also reached with a null statement, which SQLite accepts as a no-op.
        sqlite3_finalize(stmt);
    }

    // Read before decoding: if the file changes meanwhile, the row carries the old size and time,
    // and the next lookup misses instead of trusting stale peaks.
    auto facts = file_facts(file_path);
    if (!facts) return R::failure(facts.error());
    auto bins = waveform_job(file_path, stored);
    if (!bins) return R::failure(bins.error());

    Use use(cache.path);
    // A failed save fails the whole call, even though the bins were decoded.
    auto fail = [](const std::string& e) { return R::failure("failed to save peak cache: " + e); };
    if (!use.db()) return fail(use.error());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(use.db(),
                           "INSERT OR REPLACE INTO waveform_peaks (file_path, file_size, last_modified, "
                           "peaks_per_second, bin_count, bins) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(use.db()));
    const auto blob = encode_bins(bins.value());
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, facts.value().size);
    sqlite3_bind_int64(stmt, 3, facts.value().modified_ms);
    sqlite3_bind_int64(stmt, 4, kPeaksPerSecond);
    sqlite3_bind_int64(stmt, 5, static_cast<int64_t>(bins.value().size()));
    sqlite3_bind_blob(stmt, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    // The message is copied before sqlite3_finalize, because later calls on the connection may
    // replace it.
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(use.db());
    sqlite3_finalize(stmt);
    if (!err.empty()) return fail(err);
    return fit(bins.take(), display);
}

}  // namespace quibex_core::peak_cache
