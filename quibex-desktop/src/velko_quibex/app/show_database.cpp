/*
 * Runs a show on the database alone: requests set flags, and the engine's pass collects them.
 * request_close, set_app_closing and set_streamdeck_released each store a flag under one mutex,
 * and engine_pass reads them all in a single hold of it, so a pass sees one consistent set.
 * Finalising is separate from the pass and reaches the database once, whatever the number of
 * calls. Where QUIBEX_HAVE_APP_STATE is not defined, make_show builds this show too.
 */
#include <mutex>

#include "velko_quibex/app/show.hpp"

namespace velko_quibex::app {

namespace {

using quibex_core::json::Value;

// Holds only the database and the close road's flags. Finalising checkpoints the database's
// write-ahead log, which is the part of the session close that needs no show state.
class DatabaseShow final : public Show {
public:
    DatabaseShow(quibex_core::database::AppDatabase db, std::optional<std::string> notice, ShowSettings s)
        : db_(std::move(db)), notice_(std::move(notice)), settings_(s) {}

    void request_close() override {
        std::lock_guard l(m_);
        close_requested_ = true;
    }
    void finalize_session(std::string_view) override {
        std::lock_guard l(m_);
        if (finalized_) return;
        // Set before the checkpoint, so a later call returns early even if the checkpoint threw;
        // the count therefore stays at 0 or 1.
        finalized_ = true;
        ++finalize_count_;
        db_.checkpoint();
    }
    void set_app_closing() override {
        std::lock_guard l(m_);
        app_closing_ = true;
    }
    bool app_closing() override {
        std::lock_guard l(m_);
        return app_closing_;
    }
    void set_streamdeck_released() override {
        std::lock_guard l(m_);
        streamdeck_released_ = true;
    }
    bool streamdeck_released() override {
        std::lock_guard l(m_);
        return streamdeck_released_;
    }
    PassResult engine_pass() override {
        std::lock_guard l(m_);
        PassResult r;
        // Taken and cleared in one step: one request is reported by one pass, however often it was
        // made in between. The two flags below stay set and are repeated in each pass.
        r.close_requested = std::exchange(close_requested_, false);
        r.app_closing = app_closing_;
        r.streamdeck_released = streamdeck_released_;
        Value snap = Value::object();
        snap.set("lock_out_mode", "NoLockOut");
        snap.set("app_closing", app_closing_);
        r.snapshot = std::move(snap);
        return r;
    }
    Value initial_ui() override {
        std::lock_guard l(m_);
        Value v = Value::object();
        // The key is present even without a notice, with null as its value; after dismiss_notice a
        // newly asked page gets that null.
        v.set("notice_message", notice_ ? Value(*notice_) : Value());
        v.set("updates_unavailable", settings_.updates_unavailable);
        v.set("lock_out_mode", "NoLockOut");
        v.set("truncate_button_names", false);
        v.set("gang_members_use_gang_color", false);
        v.set("large_menus", false);
        v.set("always_fullscreen_on_load", false);
        return v;
    }
    void dismiss_notice() override {
        std::lock_guard l(m_);
        notice_.reset();
    }
    int finalize_count() override {
        std::lock_guard l(m_);
        return finalize_count_;
    }
    DeviceNames output_device_names() override { return {}; }
    void apply_orientation(bool) override {}

private:
    // Not recursive: a method that holds it must not call another public method that locks it.
    std::mutex m_;
    quibex_core::database::AppDatabase db_;
    std::optional<std::string> notice_;
    ShowSettings settings_;
    bool close_requested_ = false;
    bool app_closing_ = false;
    bool streamdeck_released_ = false;
    bool finalized_ = false;
    int finalize_count_ = 0;
};

}  // namespace

std::unique_ptr<Show> make_database_show(quibex_core::database::AppDatabase db, std::optional<std::string> notice,
                                         const ShowSettings& settings) {
    return std::make_unique<DatabaseShow>(std::move(db), std::move(notice), settings);
}

#ifndef QUIBEX_HAVE_APP_STATE
// The same signature is defined for the show with full state, so the macro keeps a build from
// having two definitions.
std::unique_ptr<Show> make_show(quibex_core::database::AppDatabase db, std::optional<std::string> notice,
                                const ShowSettings& settings) {
    return make_database_show(std::move(db), std::move(notice), settings);
}
#endif

}  // namespace velko_quibex::app
