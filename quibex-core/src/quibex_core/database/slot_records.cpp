#include "quibex_core/database/slot_records.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quibex_json/codec.hpp"

namespace quibex_core::database {

namespace {

std::atomic<bool> g_helper_allowed{true};

// The top bit of the published count: no more rows come.
constexpr std::uint32_t kClosed = 0x8000'0000u;

// A wait for the other thread, which is usually a matter of microseconds: a few spins, then
// the core is offered to others, and after a millisecond (the other thread held up by the
// disk, say) the waiting thread sleeps between looks, so that it costs next to nothing.
class Backoff {
public:
    void pause() {
        if (spins_ < 64) {
            ++spins_;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (spins_ == 64) {
            ++spins_;
            since_ = now;
        }
        if (now - since_ < std::chrono::milliseconds(1)) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    void reset() { spins_ = 0; }

private:
    int spins_ = 0;
    std::chrono::steady_clock::time_point since_;
};

// A record column read in place: an unreadable record gives nothing.
template <class T>
void read_record(std::string_view text, std::optional<T>& out) {
    try {
        quibex_json::Reader r(text);
        quibex_json::Codec<T>::read_into(r, out.emplace());
        r.finish();
    } catch (const quibex_json::JsonError&) {
        out.reset();
    }
}

}  // namespace

// The one helper thread. It sleeps until a load hands it its rows, decodes the rows it can
// claim until the load says no more come, then lets go of them and sleeps again. It serves one
// load at a time; another load meanwhile does its own decoding.
class SlotRecordHelper {
public:
    // None on a machine with a single core, where the helper could only take turns with the
    // load.
    static SlotRecordHelper* get() {
        static const bool several_cores = std::thread::hardware_concurrency() >= 2;
        if (!several_cores) return nullptr;
        // Never destroyed: at exit a load on another thread may still hold it, and the
        // process's end stops the thread.
        static SlotRecordHelper* const helper = new SlotRecordHelper;
        return helper;
    }

    // Hands `rows` to the helper when it is free; false when it serves another load.
    bool take(SlotRecords* rows) {
        if (busy_.exchange(true, std::memory_order_acquire)) return false;
        job_.store(rows, std::memory_order_seq_cst);
        // Waking a sleeping thread costs a system call (and on a virtual machine an
        // interrupt between processors): made only when the helper sleeps.
        if (sleeping_.load(std::memory_order_seq_cst)) {
            { std::lock_guard lock(mutex_); }
            wake_.notify_one();
        }
        return true;
    }

    // Takes `rows` back when the helper has not started on them yet (true): the load then
    // need not wait for a thread that may still be waking up.
    bool take_back(SlotRecords* rows) {
        SlotRecords* expected = rows;
        if (!job_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return false;
        busy_.store(false, std::memory_order_release);
        return true;
    }

private:
    SlotRecordHelper() : thread_([this] { run(); }) {}

    // The next rows handed over. After a load the helper stays awake a moment before it
    // sleeps, as loads often come in a row (every project of a file read in turn).
    SlotRecords* next_job() {
        constexpr auto kLinger = std::chrono::microseconds(200);
        const auto until = std::chrono::steady_clock::now() + kLinger;
        Backoff wait;
        for (int polls = 0;; ++polls) {
            if (SlotRecords* rows = job_.exchange(nullptr, std::memory_order_acq_rel)) return rows;
            if (polls % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
            wait.pause();
        }
        std::unique_lock lock(mutex_);
        sleeping_.store(true, std::memory_order_seq_cst);
        SlotRecords* rows = nullptr;
        wake_.wait(lock, [&] {
            rows = job_.exchange(nullptr, std::memory_order_acq_rel);
            return rows != nullptr;
        });
        sleeping_.store(false, std::memory_order_relaxed);
        return rows;
    }

    [[noreturn]] void run() {
        pthread_setname_np(pthread_self(), "quibex-records");
        for (;;) {
            SlotRecords* rows = next_job();
            // Free for the next load before letting go of these rows: a load that starts
            // meanwhile hands its rows over and they are taken up after these.
            busy_.store(false, std::memory_order_release);
            help(*rows);
        }
    }

    static void help(SlotRecords& rows) {
        SlotRecords::Cursor at;
        Backoff wait;
        for (;;) {
            const std::uint32_t published = rows.published_.load(std::memory_order_acquire);
            if (SlotRecords::Row* row = rows.claim(at, published & ~kClosed)) {
                try {
                    SlotRecords::decode(*row);
                } catch (...) {
                    // Out of memory, say: the load decodes the row again and meets the failure
                    // on its own thread.
                    row->retry = true;
                }
                wait.reset();
                continue;
            }
            if (published & kClosed) break;
            wait.pause();
        }
        // The last access to the rows: the load may end the moment it sees this.
        rows.helper_done_.store(true, std::memory_order_release);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // The rows handed over and not yet taken up.
    std::atomic<SlotRecords*> job_{nullptr};
    // Set while the helper sleeps (or is about to): a hand-over then wakes it.
    std::atomic<bool> sleeping_{false};
    // From the hand-over until the helper takes the rows up (or the load takes them back).
    std::atomic<bool> busy_{false};
    std::thread thread_;
};

namespace {
constexpr std::size_t kBlock = 64 * 1024;
// Kept between loads at most: the texts of a few hundred rich slots, and rows for 256 slots.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kKeptChunks = 8;
}  // namespace

void SlotRecords::allow_helper(bool allowed) { g_helper_allowed.store(allowed, std::memory_order_relaxed); }

SlotRecords::SlotRecords() = default;

SlotRecords::~SlotRecords() { release(); }

SlotRecords::Load::Load() {
    thread_local SlotRecords thread_rows;
    if (thread_rows.in_use_) {
        own_ = std::make_unique<SlotRecords>();
        rows_ = own_.get();
    } else {
        rows_ = &thread_rows;
    }
    rows_->begin();
}

SlotRecords::Load::~Load() { rows_->end(); }

void SlotRecords::begin() {
    in_use_ = true;
    last_ = nullptr;
    count_ = 0;
    next_block_ = 0;
    block_left_ = 0;
    block_next_ = nullptr;
    asked_ = false;
    engaged_ = false;
    finished_ = false;
    published_.store(0, std::memory_order_relaxed);
    claimed_.store(0, std::memory_order_relaxed);
    helper_done_.store(false, std::memory_order_relaxed);
}

void SlotRecords::end() noexcept {
    release();
    in_use_ = false;
    long_texts_.clear();
    if (blocks_.size() > kKeptBlocks) blocks_.resize(kKeptBlocks);
    Chunk* c = first_.get();
    for (std::size_t kept = 1; c && kept < kKeptChunks; ++kept) c = c->next.get();
    if (c) c->next.reset();
    // What a load that ended early left in the rows is not kept (a finished load moved it
    // into its slots).
    if (!finished_) {
        for (Chunk* k = first_.get(); k; k = k->next.get()) {
            for (Row& row : k->rows) {
                row.path.reset();
                row.editor.reset();
                row.chain.reset();
            }
        }
    }
}

void SlotRecords::add(std::size_t slot, std::optional<std::string_view> path_text,
                      std::optional<std::string_view> editor_text, std::optional<std::string_view> chain_text) {
    if (!last_ || last_->used == kChunk) {
        std::unique_ptr<Chunk>& next = last_ ? last_->next : first_;
        if (!next) next = std::make_unique<Chunk>();
        last_ = next.get();
        last_->used = 0;
    }
    Row& row = last_->rows[last_->used++];
    row.slot = slot;
    row.path_text = row.editor_text = row.chain_text = std::nullopt;
    row.path.reset();
    row.editor.reset();
    row.chain.reset();
    row.retry = false;
    ++count_;
    // The helper is called on the first row that has records to decode: a project of plain
    // slots never wakes it.
    if (!asked_ && (editor_text || chain_text)) {
        asked_ = true;
        SlotRecordHelper* helper =
            g_helper_allowed.load(std::memory_order_relaxed) ? SlotRecordHelper::get() : nullptr;
        if (helper) {
            // The rows before this one have nothing to decode.
            claimed_.store(count_ - 1, std::memory_order_relaxed);
            engaged_ = helper->take(this);
            helper_ = engaged_ ? helper : nullptr;
        }
    }
    if (!engaged_) {
        // Decoded here and now, straight from the row.
        row.path_text = path_text;
        row.editor_text = editor_text;
        row.chain_text = chain_text;
        decode(row);
        row.path_text = row.editor_text = row.chain_text = std::nullopt;
        claimed_.store(count_, std::memory_order_relaxed);
        return;
    }
    if (path_text) row.path_text = keep(*path_text);
    if (editor_text) row.editor_text = keep(*editor_text);
    if (chain_text) row.chain_text = keep(*chain_text);
    published_.store(count_, std::memory_order_release);
}

std::string_view SlotRecords::keep(std::string_view text) {
    if (text.size() > kBlock) {
        long_texts_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
        std::memcpy(long_texts_.back().get(), text.data(), text.size());
        return {long_texts_.back().get(), text.size()};
    }
    if (text.size() > block_left_) {
        if (next_block_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        block_next_ = blocks_[next_block_++].get();
        block_left_ = kBlock;
    }
    char* at = block_next_;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    block_next_ += text.size();
    block_left_ -= text.size();
    return {at, text.size()};
}

SlotRecords::Row* SlotRecords::claim(Cursor& at, std::uint32_t limit) {
    std::uint32_t n = claimed_.load(std::memory_order_relaxed);
    while (n < limit) {
        if (claimed_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            if (!at.chunk) {
                at.chunk = first_.get();
                at.base = 0;
            }
            while (n >= at.base + kChunk) {
                at.chunk = at.chunk->next.get();
                at.base += kChunk;
            }
            return &at.chunk->rows[n - at.base];
        }
    }
    return nullptr;
}

void SlotRecords::decode(Row& row) {
    if (row.path_text && quibex_json::is_valid_utf8(*row.path_text)) row.path.emplace(*row.path_text);
    if (row.editor_text) read_record(*row.editor_text, row.editor);
    if (row.chain_text) read_record(*row.chain_text, row.chain);
}

void SlotRecords::release() {
    if (!helper_) return;
    published_.store(count_ | kClosed, std::memory_order_release);
    if (!helper_->take_back(this)) {
        Backoff wait;
        while (!helper_done_.load(std::memory_order_acquire)) wait.pause();
    }
    helper_ = nullptr;
}

void SlotRecords::complete() {
    if (!engaged_) return;
    published_.store(count_ | kClosed, std::memory_order_release);
    // What the helper has not claimed is decoded here, beside it.
    Cursor at;
    while (Row* row = claim(at, count_)) decode(*row);
    release();
    for (Chunk* c = first_.get(); c; c = c->next.get()) {
        for (std::size_t i = 0; i < c->used; ++i) {
            Row& row = c->rows[i];
            if (!row.retry) continue;
            row.retry = false;
            decode(row);
        }
    }
}

}  // namespace quibex_core::database
