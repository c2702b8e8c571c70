#include "quibex_core/pack/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>

#include "quibex_json/codec.hpp"
#include "quibex_json/debug_quoted.hpp"
#include "quibex_core/pack/value_check.hpp"
#include "quibex_core/playback/probe.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/replace_file.hpp"

template <>
struct quibex_json::RecordDesc<quibex_core::pack::PackConfig> {
    using P = quibex_core::pack::PackConfig;
    static constexpr std::string_view name = "PackConfig";
    static constexpr auto fields = std::make_tuple(
        field("buttons", &P::buttons), field("playlists", &P::playlists),
        field("project", &P::project).dflt(+[] { return quibex_core::button::SessionData{}; }));
};
QUIBEX_JSON_RECORD_CODEC(quibex_core::pack::PackConfig)

namespace quibex_core::pack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    int e = errno;
    throw ZipError(ZipError::Kind::io, what + ": " + std::system_category().message(e));
}

using regular_file::Fd;

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

constexpr std::size_t kWritePiece = std::size_t{64} << 10;

// Writes one buffer at a time on its own thread, so that decompressing the next buffer and
// the kernel's copy of the last one overlap (double buffering; memory stays two buffers).
class BackgroundWriter {
public:
    BackgroundWriter() : thread_([this] { run(); }) {}
    ~BackgroundWriter() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Waits for the write before, then hands this one over. A failed earlier write throws.
    void submit(int fd, const std::byte* p, std::size_t n) {
        wait();
        {
            std::lock_guard<std::mutex> g(m_);
            fd_ = fd;
            p_ = p;
            n_ = n;
            busy_ = true;
        }
        cv_.notify_all();
    }
    // Waits until the last write has ended; throws its failure.
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !busy_; });
        if (error_) {
            auto e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
    }

    // Waits until the last write has ended and forgets its failure (unwinding).
    void drain() noexcept {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !busy_; });
        error_ = nullptr;
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return busy_ || stop_; });
            if (!busy_) return;
            const int fd = fd_;
            const std::byte* p = p_;
            const std::size_t n = n_;
            g.unlock();
            std::exception_ptr failed;
            try {
                // Handed over in large buffers (few hand-overs), written in small pieces: the
                // page cache sizes its blocks by the write, and blocks of a megabyte made the
                // kernel compact memory to find them, several times the cost of the copy.
                for (std::size_t done = 0; done < n; done += kWritePiece)
                    write_all(fd, reinterpret_cast<const char*>(p) + done, std::min(kWritePiece, n - done));
            } catch (...) {
                failed = std::current_exception();
            }
            g.lock();
            error_ = failed;
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    int fd_ = -1;
    const std::byte* p_ = nullptr;
    std::size_t n_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// A file to pack, by its identity: the same file on disk (device and inode) however its paths
// are spelt; a file that does not exist by its lexically normal absolute path.
struct FileKey {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // when it does not exist
    auto operator<=>(const FileKey&) const = default;
};

// Only a regular file is packed: anything else (missing, a folder, a FIFO that would make the
// export wait for ever) counts as missing.
FileKey key_of(const fs::path& stored) {
    FileKey k;
    struct stat st {};
    if (::stat(stored.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        k.exists = true;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
        return k;
    }
    std::error_code ec;
    fs::path abs = fs::absolute(stored, ec);
    k.path = (ec ? stored : abs).lexically_normal().string();
    return k;
}

std::string candidate_name(const fs::path& stored) {
    std::string last = stored.filename().string();
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return "audio";
    return last;
}

std::string quoted_last(const fs::path& p) {
    std::string s = p.filename().empty() ? p.string() : p.filename().string();
    return "\"" + s + "\"";
}

// The export's naming pass: every file once, in the order of first use (slots, then the
// tracks of each playlist), each with a name unique in the archive.
struct PackPlan {
    struct Source {
        fs::path path;
        std::string name;
    };
    std::vector<Source> sources;  // the files to pack, in entry order
    std::map<FileKey, std::string> names;
    std::set<std::string> taken;

    // The archive name of the file at `stored`; none for a slot whose file is missing. A
    // missing track keeps a name of its own, which no entry carries, so that the import can
    // say which one it was without a path of this machine.
    std::optional<std::string> add(const fs::path& stored, bool missing_keeps_name) {
        FileKey key = key_of(stored);
        if (!key.exists && !missing_keeps_name) return std::nullopt;
        if (auto it = names.find(key); it != names.end()) return it->second;
        std::string name = unique_archive_name(candidate_name(stored), taken);
        taken.insert(name);
        names.emplace(key, name);
        if (key.exists) sources.push_back({stored, name});
        return name;
    }
};

}  // namespace

std::string unique_archive_name(const std::string& candidate, const std::set<std::string>& taken) {
    if (!taken.count(candidate)) return candidate;
    auto dot = candidate.rfind('.');
    std::string stem = candidate;
    std::string suffix;
    if (dot != std::string::npos && dot != 0) {
        stem = candidate.substr(0, dot);
        suffix = candidate.substr(dot);
    }
    for (std::uint32_t n = 2; n != 0; ++n) {
        std::string name = stem + "_" + std::to_string(n) + suffix;
        if (!taken.count(name)) return name;
    }
    throw ZipError(ZipError::Kind::io, "no free archive name for " + candidate);
}

PackExportReport export_pack(const PackConfig& config, const fs::path& destination,
                             const std::function<std::optional<std::string>()>& before_replace) {
    // Naming and rewriting: slots first, then the playlists' tracks.
    PackPlan plan;
    PackConfig out;
    out.buttons = config.buttons;
    out.playlists = config.playlists;
    out.project = config.project;
    PackExportReport report;
    for (std::size_t i = 0; i < out.buttons.size(); ++i) {
        auto& b = out.buttons[i];
        if (!b.file_path) continue;
        if (auto name = plan.add(*b.file_path, false)) {
            b.file_path = fs::path(*name);
            continue;
        }
        report.missing_slots.push_back("slot " + std::to_string(i + 1) + " " + quibex_json::debug_quoted(b.name) + " (" +
                                       quibex_json::debug_quoted(b.file_path->string()) + ")");
        b.file_path.reset();
    }
    for (auto& pl : out.playlists)
        for (std::size_t t = 0; t < pl.tracks.size(); ++t) {
            if (!key_of(pl.tracks[t]).exists)
                report.missing_tracks.push_back("track " + std::to_string(t + 1) + " of playlist " +
                                                quibex_json::debug_quoted(pl.name) + " (" +
                                                quibex_json::debug_quoted(pl.tracks[t].string()) + ")");
            pl.tracks[t] = fs::path(*plan.add(pl.tracks[t], true));
        }
    std::string json_text;
    try {
        json_text = quibex_json::to_json(out, quibex_json::Layout::Pretty);
    } catch (const quibex_json::WriteError& e) {
        throw ZipError(ZipError::Kind::invalid_data, e.what());
    }

    // Built beside the destination and renamed over it at the end: a failure leaves an older
    // file of the name whole.
    replace_file::Failure failure;
    auto file = replace_file::Replacement::begin(destination, failure);
    if (!file) throw ZipError(ZipError::Kind::io, failure.describe(destination));
    ZipWriter zip(file->fd(), dos_time_from_unix(std::time(nullptr)));
    zip.begin_entry(std::string(kConfigEntry));
    zip.write(std::as_bytes(std::span(json_text.data(), json_text.size())));
    zip.end_entry();
    // Packing: each file once, streamed in chunks (never whole in memory).
    std::vector<char> buf(1 << 20);
    for (const auto& src : plan.sources) {
        auto in = regular_file::open(src.path, regular_file::Mode::Read);
        if (!in) throw ZipError(ZipError::Kind::io, "cannot open " + src.path.string() + ": " + in.error);
        zip.begin_entry("audio/" + src.name);
        for (;;) {
            ssize_t n = ::read(in.fd.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot read " + src.path.string());
            }
            if (n == 0) break;
            zip.write(std::as_bytes(std::span(buf.data(), static_cast<std::size_t>(n))));
        }
        zip.end_entry();
    }
    zip.finish();
    if (auto failed = file->commit(before_replace)) throw ZipError(ZipError::Kind::io, failed->describe(destination));
    return report;
}

std::string strip_waveform_cache(std::string_view text) {
    static constexpr std::string_view key = "\"waveform_cache\"";
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    for (;;) {
        std::size_t k = text.find(key, p);
        if (k == std::string_view::npos) {
            out.append(text.substr(p));
            return out;
        }
        std::size_t back = k;
        while (back > p && ws(text[back - 1])) --back;
        std::size_t cut = (back > p && text[back - 1] == ',') ? back - 1 : k;
        out.append(text.substr(p, cut - p));
        std::size_t i = k + key.size();
        while (i < text.size() && ws(text[i])) ++i;
        if (i < text.size() && text[i] == ':') ++i;
        while (i < text.size() && ws(text[i])) ++i;
        if (i < text.size() && text[i] == '{') {
            std::size_t depth = 0;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '{') {
                    ++depth;
                } else if (c == '}') {
                    if (--depth == 0) break;
                } else if (c == '"') {
                    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
                    ++i;
                }
            }
        }
        p = std::min(i, text.size());
    }
}

PackConfig parse_pack_config(std::string_view text) {
    PackConfig config;
    if (quibex_json::try_from_json(text, config)) {
        std::fprintf(stderr, "[quibex] pack: parsed PackConfig (%zu buttons)\n", config.buttons.size());
        return config;
    }
    std::fprintf(stderr, "[quibex] pack: falling back to legacy SessionData parse\n");
    button::SessionData session;
    std::string error;
    if (!quibex_json::try_from_json(text, session, &error)) throw ZipError(ZipError::Kind::invalid_data, error);
    config.buttons = session.buttons;
    config.playlists = session.playlists;
    config.project = std::move(session);
    return config;
}

namespace {

// "3 values were out of range and were limited: a; b; c", the list cut after its first 20.
std::string summary_line(std::size_t n, const char* one, const char* many, const std::vector<std::string>& items) {
    std::string line = std::to_string(n) + (n == 1 ? one : many);
    if (items.empty()) return line;
    constexpr std::size_t kShown = 20;
    line += ": ";
    for (std::size_t i = 0; i < items.size() && i < kShown; ++i) line += (i ? "; " : "") + items[i];
    if (items.size() > kShown) line += "; and " + std::to_string(items.size() - kShown) + " more";
    return line;
}

// The files one import wrote, found by an entry's full name or by its last component.
struct Extracted {
    std::map<std::string, std::string> by_entry;  // full entry name → file name written
    std::map<std::string, std::string> by_last;   // last component → the first file of that name

    // The file for a stored reference: the entry "audio/" + a bare name (as packs are written),
    // else an entry of that very name, else the first entry with the same last component.
    std::optional<std::string> find(const std::string& stored, const std::string& last) const {
        const bool bare = stored.find_first_of("/\\") == std::string::npos;
        if (auto it = by_entry.find(bare ? "audio/" + stored : stored); it != by_entry.end()) return it->second;
        if (auto it = by_last.find(last); it != by_last.end()) return it->second;
        return std::nullopt;
    }
};

}  // namespace

std::vector<std::string> PackExportReport::lines() const {
    std::vector<std::string> out;
    if (!missing_slots.empty())
        out.push_back(summary_line(missing_slots.size(), " slot has no audio file and was packed without it",
                                   " slots have no audio file and were packed without it", missing_slots));
    if (!missing_tracks.empty())
        out.push_back(summary_line(missing_tracks.size(), " playlist track has no audio file and was packed without it",
                                   " playlist tracks have no audio file and were packed without it", missing_tracks));
    return out;
}

std::vector<std::string> ImportSummary::lines() const {
    std::vector<std::string> out;
    if (!limited.empty())
        out.push_back(summary_line(limited.size(), " value was out of range and was limited",
                                   " values were out of range and were limited", limited));
    if (!missing_tracks.empty())
        out.push_back(summary_line(missing_tracks.size(), " playlist track had no audio in the pack and was left out",
                                   " playlist tracks had no audio in the pack and were left out", missing_tracks));
    if (!missing_slots.empty())
        out.push_back(summary_line(missing_slots.size(), " slot had no audio in the pack and was imported without it",
                                   " slots had no audio in the pack and were imported without it", missing_slots));
    if (!unreadable_slots.empty())
        out.push_back(summary_line(unreadable_slots.size(),
                                   " slot's audio in the pack could not be read and it was imported without it",
                                   " slots' audio in the pack could not be read and they were imported without it",
                                   unreadable_slots));
    if (!unplayable.empty())
        out.push_back(summary_line(unplayable.size(), " imported file cannot be played",
                                   " imported files cannot be played", unplayable));
    if (skipped_slots > 0)
        out.push_back(summary_line(skipped_slots, " slot past the 10000 a project holds was skipped",
                                   " slots past the 10000 a project holds were skipped", {}));
    if (!left_out_carts.empty())
        out.push_back(summary_line(left_out_carts.size(), " cart of the package was left out",
                                   " carts of the package were left out", left_out_carts));
    return out;
}

void PlayableCheck::check(const fs::path& written, const fs::path& stored, const std::string& what,
                          ImportResult& result) {
    auto [it, fresh] = seen_.try_emplace(written);
    if (fresh) {
        auto probe = playback::probe_playable(written);
        if (!probe.ok()) {
            it->second = probe.error();
            result.unplayable_files.push_back(stored);
            std::fprintf(stderr, "[quibex] pack: %s cannot be played: %s\n", quibex_json::debug_quoted(stored.filename().string()).c_str(),
                         probe.error().c_str());
        }
    }
    if (it->second)
        result.summary.unplayable.push_back(what + " (" + quibex_json::debug_quoted(stored.filename().string()) + "): " +
                                            *it->second);
}

ImportResult import_pack_with_progress(const fs::path& archive, const fs::path& target_root,
                                       std::atomic<std::uint8_t>& progress, ZipLimits limits) {
    std::fprintf(stderr, "[quibex] pack: opening archive %s\n", quoted_last(archive).c_str());
    ZipReader zip(archive, limits);
    auto config_index = zip.find(kConfigEntry);
    auto readable = [&](std::optional<std::size_t> i) { return i && !zip.entries()[*i].encrypted(); };
    if (readable(config_index)) {
        std::fprintf(stderr, "[quibex] pack: reading %s\n", std::string(kConfigEntry).c_str());
    } else {
        std::fprintf(stderr, "[quibex] pack: reading legacy %s\n", std::string(kLegacyConfigEntry).c_str());
        config_index = zip.find(kLegacyConfigEntry);
        if (!readable(config_index))
            throw ZipError(ZipError::Kind::not_found,
                           "quibex_pack_config.json or tovmar_config.json not found in archive");
    }
    // The configuration is read whole: bound it so a lying entry cannot fill memory.
    constexpr std::uint64_t kMaxConfig = std::uint64_t{256} << 20;
    if (zip.entries()[*config_index].uncompressed_size > kMaxConfig)
        throw ZipError(ZipError::Kind::invalid_data, "configuration entry too large");
    std::string text;
    {
        auto r = zip.open(*config_index);
        std::vector<std::byte> buf(65536);
        for (std::size_t n; (n = r->read(buf)) > 0;) text.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    if (!is_valid_utf8(text)) throw ZipError(ZipError::Kind::invalid_data, "stream did not contain valid UTF-8");
    std::fprintf(stderr, "[quibex] pack: config JSON is %zu bytes\n", text.size());
    text = strip_waveform_cache(text);
    std::fprintf(stderr, "[quibex] pack: config JSON after stripping waveform_cache is %zu bytes\n", text.size());
    PackConfig config = parse_pack_config(text);
    text = {};
    // The slots and playlists travel in their own members; the record's own lists would carry
    // paths of the exporting machine.
    config.project.buttons.clear();
    config.project.playlists.clear();

    ImportSummary summary;
    if (config.buttons.size() > kMaxSlots) {
        summary.skipped_slots = config.buttons.size() - kMaxSlots;
        config.buttons.resize(kMaxSlots);
        std::fprintf(stderr, "[quibex] pack: skipping %zu slots past the %zu a project holds\n", summary.skipped_slots,
                     kMaxSlots);
    }
    // A project opens with at least 100 slots: page and slot numbers are checked against that.
    summary.limited = limit_values(config.buttons, config.playlists, config.project,
                                   std::max<std::size_t>(config.buttons.size(), 100));

    // The entries to extract, each under a name of its own.
    auto is_config = [](const std::string& n) { return n == kConfigEntry || n == kLegacyConfigEntry; };
    struct Planned {
        std::size_t index;
        std::string name;
    };
    std::vector<Planned> plan;
    Extracted extracted;
    std::set<std::string> names;
    // Entries that did not read, by the file name they were given, with the reason: the slots
    // that use them are named in the summary.
    std::map<std::string, std::string> unreadable;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < zip.entries().size(); ++i) {
        const auto& e = zip.entries()[i];
        if (is_config(e.name)) continue;
        auto last = safe_last_component(e.name);
        if (!last) continue;
        std::string name = unique_archive_name(*last, names);
        names.insert(name);
        extracted.by_entry.emplace(e.name, name);
        extracted.by_last.emplace(*last, name);
        if (e.is_special()) {
            std::fprintf(stderr, "[quibex] pack: skipping %s: not a regular file\n", ("\"" + *last + "\"").c_str());
            unreadable.emplace(name, "not a regular file");
            continue;
        }
        plan.push_back({i, std::move(name)});
        total += e.uncompressed_size;
    }
    std::fprintf(stderr, "[quibex] pack: total audio bytes to extract: %llu\n", static_cast<unsigned long long>(total));
    check_free_space(target_root, total);

    ImportFolder folder = ImportFolder::create(target_root, archive.stem().string());
    std::uint64_t count = 0;
    constexpr std::size_t kBuffer = std::size_t{1} << 20;
    std::vector<std::byte> bufs[2] = {std::vector<std::byte>(kBuffer), std::vector<std::byte>(kBuffer)};
    BackgroundWriter writer;
    for (const auto& p : plan) {
        std::fprintf(stderr, "[quibex] pack: extracting %s\n", ("\"" + p.name + "\"").c_str());
        Fd out(::openat(folder.fd(), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0) throw_errno("cannot create " + (folder.path() / p.name).string());
        // An entry that cannot be read (damaged data, a wrong checksum, a method or a password
        // this reader lacks) costs only its own file; a failure to write ends the import.
        std::optional<std::string> read_failure;
        {
            // The file is never closed while a write to it is still running, also when a read fails.
            struct Drain {
                BackgroundWriter& w;
                ~Drain() { w.drain(); }
            } drain{writer};
            std::unique_ptr<ZipEntryReader> r;
            try {
                r = zip.open(p.index);
            } catch (const ZipError& e) {
                read_failure = e.what();
            }
            int cur = 0;
            while (r) {
                std::size_t n = 0;
                try {
                    n = r->read(bufs[cur]);
                } catch (const ZipError& e) {
                    read_failure = e.what();
                    break;
                }
                if (n == 0) break;
                writer.submit(out.get(), bufs[cur].data(), n);
                count += n;
                std::uint64_t pct = total == 0 ? 0 : std::min<std::uint64_t>(std::min(count, total) * 100 / total, 100);
                progress.store(static_cast<std::uint8_t>(pct), std::memory_order_relaxed);
                cur ^= 1;
            }
            writer.wait();
        }
        if (::close(out.release()) != 0) throw_errno("cannot write " + (folder.path() / p.name).string());
        if (read_failure) {
            std::fprintf(stderr, "[quibex] pack: cannot read %s: %s\n", ("\"" + p.name + "\"").c_str(),
                         read_failure->c_str());
            ::unlinkat(folder.fd(), p.name.c_str(), 0);
            unreadable.emplace(p.name, *read_failure);
        }
    }

    // Slots and tracks point only at files this import wrote: a path of the exporting machine
    // is never used as a local path. Each file they use is checked to play.
    ImportResult result{{}, std::move(folder), std::move(summary), {}};
    const fs::path& final_folder = result.folder.path();
    PlayableCheck playable;
    for (std::size_t i = 0; i < config.buttons.size(); ++i) {
        auto& b = config.buttons[i];
        if (!b.file_path) continue;
        const std::string stored = b.file_path->string();
        auto last = safe_last_component(stored);
        auto file = last ? extracted.find(stored, *last) : std::nullopt;
        if (!file || unreadable.count(*file)) {
            const std::string what = "slot " + std::to_string(i + 1) + " " + quibex_json::debug_quoted(b.name) + " (" +
                                     quibex_json::debug_quoted(last.value_or(stored)) + ")";
            if (file) result.summary.unreadable_slots.push_back(what + ": " + unreadable.at(*file));
            else result.summary.missing_slots.push_back(what);
            b.file_path.reset();
            continue;
        }
        b.file_path = final_folder / *file;
        playable.check(result.folder.staging() / *file, *b.file_path,
                       "slot " + std::to_string(i + 1) + " " + quibex_json::debug_quoted(b.name), result);
    }
    for (auto& pl : config.playlists) {
        std::vector<fs::path> kept;
        for (std::size_t t = 0; t < pl.tracks.size(); ++t) {
            const std::string stored = pl.tracks[t].string();
            const bool bare = stored.find_first_of("/\\") == std::string::npos;
            auto last = safe_last_component(stored);
            auto file = bare && last ? extracted.find(stored, *last) : std::nullopt;
            if (file && unreadable.count(*file)) {
                result.summary.missing_tracks.push_back("track " + std::to_string(t + 1) + " of playlist " +
                                                        quibex_json::debug_quoted(pl.name) + " (" +
                                                        quibex_json::debug_quoted(*last) + "): " + unreadable.at(*file));
                continue;
            }
            if (file) {
                kept.push_back(final_folder / *file);
                playable.check(result.folder.staging() / *file, kept.back(),
                               "track " + std::to_string(t + 1) + " of playlist " + quibex_json::debug_quoted(pl.name), result);
                continue;
            }
            result.summary.missing_tracks.push_back("track " + std::to_string(t + 1) + " of playlist " +
                                                    quibex_json::debug_quoted(pl.name) + " (" +
                                                    quibex_json::debug_quoted(last.value_or(stored)) + ")");
        }
        pl.tracks = std::move(kept);
    }
    if (!result.summary.missing_tracks.empty())
        std::fprintf(stderr, "[quibex] pack: %zu playlist tracks have no audio in this pack\n",
                     result.summary.missing_tracks.size());
    if (const std::size_t n = result.summary.missing_slots.size() + result.summary.unreadable_slots.size(); n > 0)
        std::fprintf(stderr, "[quibex] pack: %zu slots have no readable audio in this pack\n", n);
    std::fprintf(stderr, "[quibex] pack: import complete\n");
    result.config = std::move(config);
    return result;
}

}  // namespace quibex_core::pack
