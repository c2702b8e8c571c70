#pragma once

// The editing data and event chain of a project's slot rows, decoded beside the read, and the
// slots' file paths (taken apart into their components as a path is made).
//
// A load spends about as long decoding these records as SQLite spends stepping through the
// rows, so while the loading thread steps, a helper thread decodes the records of the rows
// already read. Whatever the helper has not reached when the rows are read is decoded by the
// loading thread itself, so a load never waits for the helper to wake up: with the helper
// asleep, busy with another load or missing, a load does all the work itself, as it would
// without it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/button/editor.hpp"
#include "quibex_core/button/event_chain.hpp"

namespace quibex_core::database {

class SlotRecordHelper;

class SlotRecords {
public:
    // One slot row's file path and two records: the texts as stored (none: absent or not
    // text) and, once decoded, the values (none: absent, not UTF-8 or unreadable).
    struct Row {
        std::size_t slot = 0;
        // Views of copies held by the rows (the row's own text is gone at the next step).
        std::optional<std::string_view> path_text;
        std::optional<std::string_view> editor_text;
        std::optional<std::string_view> chain_text;
        std::optional<std::filesystem::path> path;
        std::optional<button::ClipPlaybackEditor> editor;
        std::optional<button::ButtonEventChain> chain;
        // The helper failed on it other than on the text (out of memory): decoded again.
        bool retry = false;
    };

    // The rows of one load, kept on the loading thread from one load to the next: a load
    // would otherwise take and give back the same memory each time, and giving it back to the
    // system while the helper runs makes the kernel interrupt the helper's processor.
    class Load {
    public:
        Load();
        ~Load();
        Load(const Load&) = delete;
        Load& operator=(const Load&) = delete;
        SlotRecords& operator*() { return *rows_; }
        SlotRecords* operator->() { return rows_; }

    private:
        std::unique_ptr<SlotRecords> own_;  // when the thread's rows are in use already
        SlotRecords* rows_;
    };

    SlotRecords();
    ~SlotRecords();
    SlotRecords(const SlotRecords&) = delete;
    SlotRecords& operator=(const SlotRecords&) = delete;

    // Queues the file path and records of the row for `slot`. The texts are views into the
    // row and are copied where the helper will read them.
    void add(std::size_t slot, std::optional<std::string_view> path_text, std::optional<std::string_view> editor_text,
             std::optional<std::string_view> chain_text);

    // Decodes what is left, waits until the helper has let go of the rows, then hands each
    // row to `apply` in the order they were added (a later row for the same slot after an
    // earlier one).
    template <class F>
    void finish(F&& apply) {
        complete();
        finished_ = true;
        if (!last_) return;
        for (Chunk* c = first_.get();; c = c->next.get()) {
            for (std::size_t i = 0; i < c->used; ++i) apply(c->rows[i]);
            if (c == last_) break;
        }
    }

    // For tests: whether loads may hand their rows to the helper thread (they may unless
    // told otherwise).
    static void allow_helper(bool allowed);

private:
    static constexpr std::size_t kChunk = 32;
    struct Chunk {
        Row rows[kChunk];
        std::size_t used = 0;
        std::unique_ptr<Chunk> next;
    };

    friend class SlotRecordHelper;

    // Where one reader of the rows is: claims only move forward, so each reader walks the
    // chunks once.
    struct Cursor {
        Chunk* chunk = nullptr;
        std::size_t base = 0;
    };
    // Claims the next row below `limit` not yet claimed (none: every one is claimed).
    Row* claim(Cursor& at, std::uint32_t limit);
    static void decode(Row& row);
    // A copy of `text` that stays where it is until the rows are gone.
    std::string_view keep(std::string_view text);
    // Decodes what the helper has not claimed, then releases the helper.
    void complete();
    // Says no more rows come and waits until the helper has let go of the rows (or takes
    // them back when it has not started on them).
    void release();
    // A load's start and end: the rows are forgotten, their memory kept up to a bound.
    void begin();
    void end() noexcept;

    // The chunks in order, each reached from the one before it; a chunk is linked before any
    // of its rows is published. The chunks after `last_` are kept for later loads.
    std::unique_ptr<Chunk> first_;
    Chunk* last_ = nullptr;
    std::uint32_t count_ = 0;
    // The copies of the texts, in blocks that never move: blocks of one size, used in turn
    // and kept, and a block of its own for a text longer than that.
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t next_block_ = 0;
    std::vector<std::unique_ptr<char[]>> long_texts_;
    std::size_t block_left_ = 0;
    char* block_next_ = nullptr;
    bool in_use_ = false;
    bool finished_ = false;
    bool asked_ = false;
    bool engaged_ = false;
    SlotRecordHelper* helper_ = nullptr;  // until released

    // Rows published to the helper (all rows before this count are filled), and a mark in
    // the top bit once no more rows come.
    std::atomic<std::uint32_t> published_{0};
    // Rows claimed for decoding, by the helper or by this thread.
    std::atomic<std::uint32_t> claimed_{0};
    // Set by the helper after its last access to the rows.
    std::atomic<bool> helper_done_{false};
};

}  // namespace quibex_core::database
