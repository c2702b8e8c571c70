/*
 * Runs one deck from connect to disconnect. run_monitor_thread wraps monitor_buttons, which opens
 * the device with retries, sends its serial, prepares it and then repeats one pass: drain the
 * display channel into `wanted`, write the keys that differ from `shown`, flush, then wait briefly
 * for input and turn key changes into events. The picture, press and failure records are locals of
 * that loop, so they need no lock. The order within a pass matters: a clear resets the deck before
 * pictures are written, and a picture counts as shown only after a good flush.
 */
#include "quibex_core/streamdeck/monitor.hpp"

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "quibex_core/streamdeck/device.hpp"

namespace quibex_core::streamdeck {

void write_log(const LogSink& sink, const std::string& line) {
    if (sink) {
        sink(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string printable_ascii(const std::string& text) {
    std::string out;
    // Per character: a multi-byte UTF-8 sequence becomes one "?".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('?');
            // Only a lead byte swallows the continuation bytes behind it: C3 A9 gives one "?",
            // while a stray A9 gives one of its own. The bound on i + 1 stops a sequence cut off
            // at the end of the text.
            if (c >= 0xC0) {
                while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
            }
        }
    }
    return out;
}

namespace {

// A lost device is recognised by words in the error's debug text. A read error that matches ends
// the monitor at once instead of counting towards kFailureLimit.
bool names_lost_device(const DeviceError& e) {
    for (const char* w : {"not connected", "disconnected", "no such device", "device open failed", "aborted"})
        if (debug_mentions(e, w)) return true;
    return false;
}

void pause(const MonitorEnv& env, std::chrono::milliseconds d) {
    if (env.sleep)
        env.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

std::string strip_soh(std::string s) {
    std::erase(s, '\x01');
    return s;
}

}  // namespace

// A clean end comes when the display channel is disconnected or a button event can no longer be
// sent; failures of the device itself come back as the error.
Status monitor_buttons(const MonitorEnv& env, DeckKind kind, const std::string& descriptor_serial,
                       Sender<std::string> serial_tx, Sender<ButtonEvent> button_tx,
                       Receiver<DisplayUpdate> display_rx) {
    const ModelInfo& model = model_info(kind);
    // 1. Connect, with waits of 100, 200, 400, 800 and 1600 ms after failed attempts.
    std::unique_ptr<Deck> deck;
    DeviceError last = DeviceError::make("no connect attempt");
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        // Each attempt makes a new context, which is destroyed at the end of the iteration even on
        // success, so a transport has to outlive the context that opened it. With no backend the
        // attempts and waits still run before the error is returned.
        auto ctx = env.backend ? env.backend->create_context() : DeviceResult<std::unique_ptr<HidContext>>(
                                                                     DeviceError::make("no HID layer"));
        if (auto* e = error_of(ctx)) {
            last = *e;
        } else {
            auto opened = std::get<std::unique_ptr<HidContext>>(ctx)->open(kElgatoVendorId, model.product_id,
                                                                           descriptor_serial);
            if (auto* t = std::get_if<std::unique_ptr<Transport>>(&opened)) {
                deck = std::make_unique<Deck>(model, std::move(*t));
                break;
            }
            last = std::get<DeviceError>(opened);
            write_log(env.log, "[quibex-sd] Connect attempt " + std::to_string(attempt) + "/" +
                                   std::to_string(kConnectAttempts) + " failed: " + last.display);
        }
        // The shift doubles the wait: attempt 3 gives 100 << 2 = 400 ms. A deck that never opens
        // is given up after 3100 ms of waits.
        pause(env, std::chrono::milliseconds(100 << (attempt - 1)));
    }
    if (!deck) return last;

    // 2. Identify.
    auto serial = deck->read_serial();
    // An unreadable serial is not fatal: nothing is sent on serial_tx and the deck runs on.
    if (auto* e = error_of(serial)) {
        write_log(env.log, "[quibex-sd] Could not read device serial: " + e->display);
    } else {
        std::string device_serial = strip_soh(std::get<std::string>(serial));
        if (device_serial != descriptor_serial) {
            write_log(env.log, "[quibex-sd] Descriptor serial '" + printable_ascii(descriptor_serial) +
                                   "' differs from device serial '" + device_serial + "'; using device serial");
        }
        (void)serial_tx.send(std::move(device_serial));
    }

    // 3. Prepare.
    if (auto e = deck->reset()) return e;
    // During preparation a failed reset or brightness call ends the monitor, whereas inside the
    // loop the results of both are ignored.
    if (auto e = deck->set_brightness(kStartBrightness)) return e;
    write_log(env.log, "[quibex-sd] Stream Deck ready");
    const std::size_t keys = deck->key_count();
    // All keys start as up, so a key already held when the deck opens is reported as pressed with
    // the first key states.
    std::vector<bool> previous(keys, false);
    std::vector<std::optional<std::chrono::steady_clock::time_point>> press_times(keys);
    // What each key shows as far as we know; cleared by a reset or a failed write.
    std::vector<std::optional<RgbImage>> shown(keys);
    // The newest picture received for each key: the manager sends a key only when its picture
    // changes, so one that could not be written is tried again at the next pass.
    std::vector<std::optional<RgbImage>> wanted(keys);
    // Shared by failed writes, flushes and reads. A good flush or a list of key states sets it
    // back to zero; a read that brings no key states leaves it alone.
    std::uint32_t failures = 0;

    // 4. Passes.
    for (;;) {
        std::optional<std::uint8_t> brightness;
        bool cleared = false, queued = false, closed = false;
        for (;;) {
            auto got = display_rx.try_recv();
            if (auto* err = std::get_if<RecvError>(&got)) {
                // An empty channel and a disconnected one both end the drain. The difference is
                // kept in `closed`, so pictures already received are still written before the loop
                // returns.
                closed = *err == RecvError::Disconnected;
                break;
            }
            auto& update = std::get<DisplayUpdate>(got);
            if (auto* img = std::get_if<SetImage>(&update)) {
                // Key numbers run from 0 to keys - 1; anything above is dropped because `wanted`
                // has no entry for it.
                if (img->key < keys) wanted[img->key] = std::move(img->image);
            } else if (auto* b = std::get_if<SetBrightness>(&update)) {
                brightness = b->percent;
            } else {
                // A clear cancels only the pictures queued before it: SetImage, Clear, SetImage
                // for one key leaves the second picture wanted.
                for (auto& w : wanted) w.reset();
                cleared = true;
            }
        }
        // The reset goes ahead of the writes below, or it would wipe pictures that arrived after
        // the clear in the same pass.
        if (cleared) {
            (void)deck->reset();
            for (auto& s : shown) s.reset();
        }
        if (brightness) (void)deck->set_brightness(*brightness);
        std::vector<std::uint8_t> written;
        for (std::size_t k = 0; k < keys; ++k) {
            if (!wanted[k]) continue;
            if (shown[k] && *shown[k] == *wanted[k]) continue;  // the key already shows it
            if (auto e = deck->set_key_image(static_cast<std::uint8_t>(k), *wanted[k])) {
                write_log(env.log, "[quibex-sd] set_button_image " + std::to_string(k) + ": " + e->display);
                // A picture the deck cannot take stays unusable: it is not tried again.
                wanted[k].reset();
                shown[k].reset();
                ++failures;
            } else {
                queued = true;
                written.push_back(static_cast<std::uint8_t>(k));
            }
        }
        if (queued) {
            // The written keys are recorded as shown only if the flush succeeds. If it fails,
            // `shown` is emptied while `wanted` stays, so the next pass writes every wanted
            // picture again.
            if (auto e = deck->flush()) {
                write_log(env.log, "[quibex-sd] flush: " + e->display);
                for (auto& s : shown) s.reset();
                if (debug_mentions(*e, "aborted")) return e;
                ++failures;
            } else {
                failures = 0;
                for (auto k : written) shown[k] = wanted[k];
            }
        }
        if (closed) return std::nullopt;
        if (failures >= kFailureLimit) return DeviceError::make("device unresponsive");

        // This wait paces the loop: while no key changes, new display updates are picked up after
        // at most about 50 ms.
        auto input = deck->read_input(std::chrono::milliseconds(50));
        if (auto* e = error_of(input)) {
            ++failures;
            if (names_lost_device(*e) || failures >= kFailureLimit) return *e;
            write_log(env.log, "[quibex-sd] Read error (" + std::to_string(failures) + "/" +
                                   std::to_string(kFailureLimit) + "): " + e->display);
            continue;
        }
        const auto* states = std::get_if<KeyStates>(&std::get<InputEvent>(input));
        if (!states) continue;
        failures = 0;
        const auto now = env.now ? env.now() : std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < states->down.size() && i < keys; ++i) {
            const bool down = states->down[i];
            if (down && !previous[i]) {
                press_times[i] = now;
                if (button_tx.send(Pressed{})) return std::nullopt;
            } else if (!down && previous[i]) {
                if (press_times[i]) {
                    auto held = now - *press_times[i];
                    // A clock supplied through env.now may step back; the held time is then zero
                    // rather than negative.
                    if (held < std::chrono::steady_clock::duration::zero()) held = {};
                    press_times[i].reset();
                    if (button_tx.send(Released{static_cast<std::uint8_t>(i),
                                                std::chrono::duration_cast<std::chrono::nanoseconds>(held)}))
                        return std::nullopt;
                }
            }
            previous[i] = down;
        }
    }
}

void run_monitor_thread(MonitorEnv env, DeckKind kind, std::string descriptor_serial, Sender<std::string> serial_tx,
                        Sender<ButtonEvent> button_tx, Receiver<DisplayUpdate> display_rx, std::size_t deck_number,
                        std::shared_ptr<std::atomic<bool>> finished) {
    Status result;
    // An exception leaving a thread's body would terminate the whole program, so one derived from
    // std::exception is turned into an ordinary error and logged.
    try {
        result = monitor_buttons(env, kind, descriptor_serial, std::move(serial_tx), std::move(button_tx),
                                 std::move(display_rx));
    } catch (const std::exception& e) {
        result = DeviceError::make(e.what());
    }
    if (result)
        write_log(env.log, "[quibex-sd] Deck " + std::to_string(deck_number) + " monitoring error: " + result->display);
    // Set last, so whoever sees true knows that the monitor has returned and its error line has
    // been written.
    if (finished) finished->store(true);
}

}  // namespace quibex_core::streamdeck
