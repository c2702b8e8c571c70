// The package import: the embedded audio copied into a folder of its own, one slot per cart.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "quibex_json/debug_quoted.hpp"
#include "quibex_core/pack/value_check.hpp"
#include "quibex_core/pack/zip.hpp"
#include "quibex_core/spoton/spoton.hpp"

namespace quibex_core::spoton {

namespace fs = std::filesystem;
using quibex_json::debug_quoted;

namespace {

// Returns `name` or, when it is taken, the first free numbered form, and records the result in
// `used`. With "intro.wav" taken the next is "intro_2.wav", then "intro_3.wav". The number goes
// before the last dot, so "mix.v1.wav" becomes "mix.v1_2.wav"; a name without a dot gets it at the
// end.
std::string name_in_set(const std::string& name, std::set<std::string>& used) {
    std::string chosen = name;
    if (used.count(name)) {
        auto dot = name.rfind('.');
        std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
        for (std::uint64_t n = 2;; ++n) {
            chosen = stem + "_" + std::to_string(n) + ext;
            if (!used.count(chosen)) break;
        }
    }
    used.insert(chosen);
    return chosen;
}

constexpr std::size_t kCopyBuffer = 65536;

// errno is copied before anything else here, because building the message may change it.
[[noreturn]] void throw_os(const std::string& what) {
    int e = errno;
    throw PkgError(PkgError::Kind::os, what + ": " + std::system_category().message(e));
}

// Uses the entry's own sample format, so `position` must come from the same entry.
float entry_secs(const SpotonEntry& e, std::uint64_t position) {
    return position_secs(position, e.bits_per_sample, e.channels, e.sample_rate);
}

// Goes on after partial writes and interrupted calls, and throws when a call writes nothing, so
// the loop cannot spin without progress.
void write_all(int fd, const std::uint8_t* p, std::size_t n, const fs::path& dest) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw_os("cannot write " + dest.string());
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Points into index.entries, so the index must outlive this and its vector must not be resized.
struct ExtractedCart {
    const SpotonEntry* entry = nullptr;
    std::optional<fs::path> file;
};

}  // namespace

// Works in passes over the index. The first adds up sizes for the space check and the progress,
// the second copies audio into the staging folder, and the third gives each cart its file, its own
// or that of the cart it links to. Buttons are then built from the result, limited and
// test-decoded. Problems with single carts go into the summary and the import goes on; read, write
// and truncation errors throw.
ImportResult import_pkg(const fs::path& package, const fs::path& target_root, const ImportOptions& options,
                        std::atomic<std::uint8_t>& progress) {
    SpotonIndex index = index_pkg(package);

    // `total` counts just the records whose path is an audio path, as other records are not copied
    // and would distort the percentage.
    std::size_t with_audio = 0;
    std::uint64_t total = 0;
    for (const auto& e : index.entries) {
        if (e.audio_len == 0) continue;
        ++with_audio;
        if (is_audio_path(e.path)) total += e.audio_len;
    }
    // Checked before the folder is created, so a disk that is too full is refused with nothing
    // written.
    pack::check_free_space(target_root, total);
    // The audio goes into a folder of its own that takes its name only once the project is
    // stored: a failure leaves nothing behind.
    pack::ImportFolder folder = pack::ImportFolder::create(target_root, package.stem().string(), "package");
    std::fprintf(stderr, "[quibex] spoton: extracting %zu audio records (%llu bytes) to \"%s\"\n", with_audio,
                 static_cast<unsigned long long>(total), folder.path().c_str());

    regular_file::Fd pkg = open_package(package);
    // `used` keeps file names unique within the folder. by_cart finds a cart's own audio, and
    // by_path lets a cart without audio find the file extracted for the same package path.
    std::set<std::string> used;
    std::map<std::string, fs::path> by_path;
    std::map<std::uint32_t, fs::path> by_cart;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> buf(kCopyBuffer);
    // Every cart the import leaves out, or imports without its audio, is named in the summary.
    pack::ImportSummary summary;
    auto cart_text = [](std::uint32_t cart, const std::string& title, const std::string& path) {
        return "cart " + std::to_string(cart) + (title.empty() ? std::string() : " " + debug_quoted(title)) + " (" +
               debug_quoted(path) + ")";
    };
    for (const auto& c : index.left_out)
        summary.left_out_carts.push_back(c.path.empty() ? c.why : cart_text(c.cart, {}, c.path) + ": " + c.why);
    // Remembers carts whose path was refused, so that the next pass can tell the user why they
    // have no audio.
    std::set<std::uint32_t> not_extracted;
    for (const auto& e : index.entries) {
        if (e.audio_len == 0 || !is_audio_path(e.path)) continue;
        // The path is printable ASCII ending in an audio extension; the last component is
        // still checked so that nothing but one plain name inside the folder is ever created.
        auto last = pack::safe_last_component(e.path);
        if (!last || e.foreign_path) {
            std::fprintf(stderr, "[quibex] spoton: cart %u (%s) has a path that is not the package's own; not extracted\n",
                         e.cart, e.path.c_str());
            not_extracted.insert(e.cart);
            continue;
        }
        // Two package paths may end in the same file name, and the exclusive create below would
        // fail on the second without this.
        std::string name = name_in_set(*last, used);
        fs::path dest = folder.path() / name;
        std::fprintf(stderr, "[quibex] spoton: extracting cart %u -> %s\n", e.cart, name.c_str());
        // Created relative to the folder's descriptor, and only if the name is new: neither an
        // existing file nor a link at that name can receive the audio.
        regular_file::Fd out(::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) throw_os("cannot create " + dest.string());
        std::uint64_t remaining = e.audio_len;
        std::uint64_t offset = e.audio_offset;
        // Copies exactly audio_len bytes, a block at a time: 150000 bytes are asked for as 65536,
        // 65536 and 18928. A short read just leaves more for the next round, as both offset and
        // remainder move by what was really read.
        while (remaining > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyBuffer));
            ssize_t got = ::pread(pkg.get(), buf.data(), want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw_os("cannot read " + package.string());
            // The index promised more bytes than the package holds. Without this check the loop
            // would never end, since `remaining` would stop shrinking.
            if (got == 0)
                throw PkgError(PkgError::Kind::invalid_data,
                               "spoton pkg: unexpected EOF in cart " + std::to_string(e.cart) + " data");
            write_all(out.get(), buf.data(), static_cast<std::size_t>(got), dest);
            remaining -= static_cast<std::uint64_t>(got);
            offset += static_cast<std::uint64_t>(got);
            count += static_cast<std::uint64_t>(got);
            // Whole percent, rounded down: 65536 of 200000 bytes gives 32. Capping `count` at
            // `total` keeps the value within 100, so it fits the 8-bit progress.
            std::uint64_t pct = total == 0 ? 0 : std::min<std::uint64_t>(std::min(count, total) * 100 / total, 100);
            progress.store(static_cast<std::uint8_t>(pct), std::memory_order_relaxed);
        }
        // Closed by hand so that an error reported only at close fails the import; release() keeps
        // the Fd from closing it again.
        if (::close(out.release()) != 0) throw_os("cannot write " + dest.string());
        by_path[e.path] = dest;
        by_cart[e.cart] = dest;
    }

    // A cart chosen as a Stop All button needs no audio: it is not named as missing it.
    const std::set<std::uint32_t> chosen_stop(options.stop_all_carts.begin(), options.stop_all_carts.end());
    auto stop_carts_named = [&](std::uint32_t cart) { return chosen_stop.count(cart) != 0; };
    std::vector<ExtractedCart> carts;
    carts.reserve(index.entries.size());
    // A separate pass, because a linked cart may stand before the cart that holds its audio; by
    // now every extracted file is in the maps.
    for (const auto& e : index.entries) {
        ExtractedCart x{&e, std::nullopt};
        const std::string title = debug_quoted(e.title);
        if (e.audio_len != 0 && is_audio_path(e.path)) {
            if (auto it = by_cart.find(e.cart); it != by_cart.end()) x.file = it->second;
            else if (not_extracted.count(e.cart))
                summary.unreadable_slots.push_back(
                    "slot " + std::to_string(std::uint64_t{e.cart} + 1) + " " + cart_text(e.cart, e.title, e.path) +
                    ": its path is not one of the package's own (relative, with \"..\", absolute or with forward "
                    "slashes), so its audio was not extracted");
        } else if (e.audio_len != 0) {
            std::fprintf(stderr, "[quibex] spoton: cart %u (%s) is not audio (%s); skipping\n", e.cart, title.c_str(),
                         e.path.c_str());
            summary.unreadable_slots.push_back("slot " + std::to_string(std::uint64_t{e.cart} + 1) + " " +
                                               cart_text(e.cart, e.title, e.path) + ": not an audio file");
        } else if (auto it = by_path.find(e.path); it != by_path.end()) {
            // The linked cart plays the same file on disk; no second copy is made. The search
            // below only finds a source cart for the log line.
            x.file = it->second;
            std::optional<std::uint32_t> source;
            for (const auto& s : index.entries)
                if (s.audio_len != 0 && s.path == e.path) {
                    source = s.cart;
                    break;
                }
            std::string shown = source ? "Some(" + std::to_string(*source) + ")" : "None";
            std::fprintf(stderr, "[quibex] spoton: cart %u (%s) is linked to cart %s\n", e.cart, title.c_str(),
                         shown.c_str());
        } else {
            std::fprintf(stderr,
                         "[quibex] spoton: cart %u (%s) is linked but its source audio is not in this package; "
                         "importing empty\n",
                         e.cart, title.c_str());
            // A cart that looks like a stop button by its title, or was chosen as one, is expected
            // to have no audio, so it is not reported as missing it.
            if (!looks_like_stop_all(e.title) && !stop_carts_named(e.cart))
                summary.missing_slots.push_back("slot " + std::to_string(std::uint64_t{e.cart} + 1) + " " +
                                                cart_text(e.cart, e.title, e.path) +
                                                ": linked to audio that is not in the package");
        }
        carts.push_back(std::move(x));
    }
    std::fprintf(stderr, "[quibex] spoton: extraction complete\n");

    // The cart number is the slot index, so gaps are kept: carts 0 and 4 give five slots, with 1
    // to 3 left as default buttons. A package without carts still gives one empty slot. The number
    // is widened before 1 is added, so the largest cart number cannot wrap to 0.
    std::uint32_t highest = 0;
    for (const auto& c : carts) highest = std::max(highest, c.entry->cart);
    pack::PackConfig config;
    config.buttons.assign(carts.empty() ? 1 : std::size_t{highest} + 1, button::ButtonData{});
    const std::set<std::uint32_t> stop_carts(options.stop_all_carts.begin(), options.stop_all_carts.end());
    for (const auto& c : carts) {
        const SpotonEntry& e = *c.entry;
        const std::string title = debug_quoted(e.title);
        button::ButtonData b;
        // Carts count from 0 but are shown from 1: an untitled cart 4 becomes "Cart 5".
        b.name = e.title.empty() ? "Cart " + std::to_string(std::uint64_t{e.cart} + 1) : e.title;
        if (options.import_colors && e.color) b.color = *e.color;
        // The chosen carts become stop buttons whatever their title; the title test applies only
        // with import_stop_all. Such a button keeps its name and colour, but the `continue` skips
        // its file, gain, fade and markers.
        if (stop_carts.count(e.cart) || (options.import_stop_all && looks_like_stop_all(e.title))) {
            std::fprintf(stderr, "[quibex] spoton: cart %u (%s) imported as Stop All button\n", e.cart, title.c_str());
            b.button_function = button::ButtonFunction::StopAll;
            config.buttons[e.cart] = std::move(b);
            continue;
        }
        b.file_path = c.file;
        // Decibels to a linear factor: -6 gives about 0.5, and 24, the upper limit, about 15.8.
        // Values outside -96 to 24 are clamped first. A level of 0 leaves the button's default
        // gain.
        if (e.level_db != 0) {
            float level = static_cast<float>(std::clamp(e.level_db, -96, 24));
            b.gain = std::pow(10.0f, level / 20.0f);
        }
        b.fade_out_secs = options.apply_default_fade_out ? 3.0f : 0.0f;
        button::ClipPlaybackEditor editor;
        // Kept outside the options below because the loop start needs it as well.
        const float in_secs = entry_secs(e, e.in_pos);
        if (options.import_in_out && in_secs > 0.0f) editor.in_marker_secs = in_secs;
        // With an in point at 2 s and an end at 10 s the block runs from 2 to 10, or from 0 to 10
        // when in points are not imported. An end at or before the start adds no block.
        if (options.import_loops && e.loops) {
            const float end = entry_secs(e, e.end_pos);
            const float start = options.import_in_out ? in_secs : 0.0f;
            if (end > start)
                editor.loop_blocks.push_back(
                    {"loop-1", start, end, 1, button::LoopExitAction::play_tail(), 0.0f});
            std::fprintf(stderr, "[quibex] spoton: cart %u (%s) loops from %.3fs to %.3fs\n", e.cart, title.c_str(),
                         static_cast<double>(in_secs), static_cast<double>(end));
        }
        if (options.import_in_out && e.in_pos != 0)
            std::fprintf(stderr, "[quibex] spoton: cart %u (%s) trimmed in at %.3fs\n", e.cart, title.c_str(),
                         static_cast<double>(in_secs));
        b.editor_metadata = std::move(editor);
        config.buttons[e.cart] = std::move(b);
    }
    config.project.output_count = button::OutputCount::Six;
    // The levels, points and loops read from the package pass the setters' checks.
    summary.limited = pack::limit_values(config.buttons, config.playlists, config.project,
                                         std::max<std::size_t>(config.buttons.size(), 100));
    // Each extracted file a slot plays must decode at its start and its end; one that does not
    // is imported all the same, named in the summary and marked for the show.
    pack::ImportResult result{std::move(config), std::move(folder), std::move(summary), {}};
    pack::PlayableCheck playable;
    // Goes through result.config, since `config` was moved from above. The file is read in the
    // staging folder, where the audio lies at this point, while the path stored in the button is
    // passed beside it. Slots without a file are skipped.
    for (std::size_t i = 0; i < result.config.buttons.size(); ++i) {
        const auto& b = result.config.buttons[i];
        if (b.file_path)
            playable.check(result.folder.staging() / b.file_path->filename(), *b.file_path,
                           "slot " + std::to_string(i + 1) + " " + debug_quoted(b.name), result);
    }
    std::fprintf(stderr, "[quibex] spoton: import complete (%zu clip slots)\n", result.config.buttons.size());
    return result;
}

}  // namespace quibex_core::spoton
