// Stream Deck key pictures: composing a full page of the largest deck (32 keys) and
// converting and writing it through the deck layer to a scripted transport.
#include <benchmark/benchmark.h>

#include "quibex_core/streamdeck/device.hpp"
#include "quibex_core/streamdeck/fake_hid.hpp"
#include "quibex_core/streamdeck_display/compose.hpp"

namespace {

namespace sd = quibex_core::streamdeck;
namespace sdd = quibex_core::streamdeck_display;

const sdd::Fonts& fonts() {
    static const sdd::Fonts f = std::get<sdd::Fonts>(sdd::load_embedded_fonts());
    return f;
}

// Every key a playing clip with a moving name, a remaining time and a protected ring.
sdd::DeckPageView xl_page() {
    sdd::DeckPageView v;
    v.kind = sd::DeckKind::XlV2;
    v.page = 1;
    v.page_count = 3;
    v.grid = sd::page_grid(quibex_core::layout::Layout::StreamDeckXL, 6, 3);
    for (std::size_t p = 0; p < 32; ++p) {
        sdd::KeyValues k;
        k.position = p;
        k.name = "Opening theme number " + std::to_string(p);
        k.colour = sd::Rgb{static_cast<std::uint8_t>(40 + p * 5), 90, 200};
        k.assigned = true;
        k.playing = true;
        k.remaining = std::chrono::milliseconds(83'000 + 37 * p);
        k.is_protected = p % 3 == 0;
        k.output = p % 6;
        v.keys.push_back(k);
    }
    return v;
}

void BM_ComposeXlPage(benchmark::State& state) {
    const auto view = xl_page();
    double now = 1.7e12;
    for (auto _ : state) {
        auto images = sdd::render_deck_page(view, fonts(), now);
        now += 100;
        benchmark::DoNotOptimize(images);
    }
}
BENCHMARK(BM_ComposeXlPage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ComposeAndWriteXlPage(benchmark::State& state) {
    const auto view = xl_page();
    auto hid = std::make_shared<sd::FakeHid>();
    auto dev = hid->add(0x008F, "BENCH");
    auto ctx = std::get<std::unique_ptr<sd::HidContext>>(hid->create_context());
    sd::Deck deck(sd::model_info(sd::DeckKind::XlV2),
                  std::get<std::unique_ptr<sd::Transport>>(ctx->open(sd::kElgatoVendorId, 0x008F, "BENCH")));
    double now = 1.7e12;
    for (auto _ : state) {
        for (auto& img : sdd::render_deck_page(view, fonts(), now)) (void)deck.set_key_image(img.key, img.image);
        (void)deck.flush();
        now += 100;
        state.PauseTiming();
        dev->clear_records();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ComposeAndWriteXlPage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

namespace {

// A page pass where no key changed: every key is gathered and compared, none is drawn, sent
// or written. The keys stand still (names that fit, durations shown) as most of a show does.
void BM_UnchangedXlPagePass(benchmark::State& state) {
    auto view = xl_page();
    for (auto& k : view.keys) {
        k.name = "Clip " + std::to_string(k.position);
        k.playing = false;
        k.duration = std::chrono::seconds(90 + k.position);
    }
    auto hid = std::make_shared<sd::FakeHid>();
    auto dev = hid->add(0x008F, "BENCH");
    auto ctx = std::get<std::unique_ptr<sd::HidContext>>(hid->create_context());
    sd::Deck deck(sd::model_info(sd::DeckKind::XlV2),
                  std::get<std::unique_ptr<sd::Transport>>(ctx->open(sd::kElgatoVendorId, 0x008F, "BENCH")));
    sdd::DeckPictures pictures;
    double now = 1.7e12;
    for (auto& img : pictures.changed(view, fonts(), now)) (void)deck.set_key_image(img.key, img.image);
    (void)deck.flush();
    dev->clear_records();
    std::size_t sent = 0;
    for (auto _ : state) {
        now += 100;
        auto images = pictures.changed(view, fonts(), now);
        sent += images.size();
        for (auto& img : images) (void)deck.set_key_image(img.key, img.image);
        (void)deck.flush();
    }
    state.counters["keys_sent"] = static_cast<double>(sent);
    state.counters["reports_written"] = static_cast<double>(dev->write_count());
    if (sent != 0 || dev->write_count() != 0) state.SkipWithError("an unchanged key was drawn or written");
}
BENCHMARK(BM_UnchangedXlPagePass)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
