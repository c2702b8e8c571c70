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
#include <random>
#include <system_error>

#include "quibex_core/json/codec.hpp"

template <>
struct quibex_core::json::RecordDesc<quibex_core::pack::PackConfig> {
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

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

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

// Identity of a slot's file: its canonical path, else the stored path.
fs::path identity_of(const fs::path& stored) {
    std::error_code ec;
    fs::path c = fs::canonical(stored, ec);
    return ec ? stored : c;
}

bool readable_metadata(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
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

void export_pack(const PackConfig& config, const fs::path& destination) {
    // Naming pass.
    std::map<fs::path, std::string> files;
    std::set<std::string> names;
    for (const auto& b : config.buttons) {
        if (!b.file_path || !readable_metadata(*b.file_path)) continue;
        fs::path id = identity_of(*b.file_path);
        if (files.count(id)) continue;
        std::string name = unique_archive_name(candidate_name(*b.file_path), names);
        names.insert(name);
        files.emplace(id, name);
    }
    // Rewriting pass.
    PackConfig out;
    out.buttons = config.buttons;
    out.playlists = config.playlists;
    out.project = config.project;
    for (auto& b : out.buttons) {
        if (!b.file_path) continue;
        std::error_code ec;
        fs::path c = fs::canonical(*b.file_path, ec);
        auto it = ec ? files.end() : files.find(c);
        if (it == files.end()) it = files.find(*b.file_path);
        if (it != files.end()) b.file_path = fs::path(it->second);
        else b.file_path.reset();
    }
    std::string json_text;
    try {
        json_text = json::to_json(out, json::Layout::Pretty);
    } catch (const json::WriteError& e) {
        throw ZipError(ZipError::Kind::invalid_data, e.what());
    }

    // Temporary file beside the destination, renamed into place once complete.
    fs::path dir = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    std::random_device rd;
    fs::path temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = dir / ("." + destination.filename().string() + "." + std::to_string(rd()) + ".tmp");
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0 && errno != EEXIST) throw_errno("cannot create " + destination.string());
    }
    if (fd.get() < 0) throw_errno("cannot create " + destination.string());
    try {
        ZipWriter zip(fd.get(), dos_time_from_unix(std::time(nullptr)));
        zip.begin_entry(std::string(kConfigEntry));
        zip.write(std::as_bytes(std::span(json_text.data(), json_text.size())));
        zip.end_entry();
        // Packing pass: each file once, streamed in chunks (never whole in memory).
        std::vector<char> buf(1 << 20);
        for (const auto& b : config.buttons) {
            if (!b.file_path || !readable_metadata(*b.file_path)) continue;
            auto it = files.find(identity_of(*b.file_path));
            if (it == files.end()) continue;
            std::string name = it->second;
            files.erase(it);
            Fd src(::open(b.file_path->c_str(), O_RDONLY | O_CLOEXEC));
            if (src.get() < 0) throw_errno("cannot open " + b.file_path->string());
            zip.begin_entry("audio/" + name);
            for (;;) {
                ssize_t n = ::read(src.get(), buf.data(), buf.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw_errno("cannot read " + b.file_path->string());
                }
                if (n == 0) break;
                zip.write(std::as_bytes(std::span(buf.data(), static_cast<std::size_t>(n))));
            }
            zip.end_entry();
        }
        zip.finish();
        if (::fsync(fd.get()) != 0) throw_errno("cannot write " + destination.string());
        if (::close(fd.release()) != 0) throw_errno("cannot write " + destination.string());
        if (::rename(temp.c_str(), destination.c_str()) != 0) throw_errno("cannot replace " + destination.string());
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }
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
    if (json::try_from_json(text, config)) {
        std::fprintf(stderr, "[quibex] pack: parsed PackConfig (%zu buttons)\n", config.buttons.size());
        return config;
    }
    std::fprintf(stderr, "[quibex] pack: falling back to legacy SessionData parse\n");
    button::SessionData session;
    std::string error;
    if (!json::try_from_json(text, session, &error)) throw ZipError(ZipError::Kind::invalid_data, error);
    config.buttons = session.buttons;
    config.playlists = session.playlists;
    config.project = std::move(session);
    return config;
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

    // One new sub-folder per import.
    std::error_code ec;
    fs::create_directories(target_root, ec);
    if (ec) throw ZipError(ZipError::Kind::io, "cannot create " + target_root.string() + ": " + ec.message());
    std::string base = archive.stem().string();
    if (auto safe = safe_last_component(base); safe && !base.empty()) base = *safe;
    else base = "pack";
    fs::path folder;
    for (std::uint32_t n = 1;; ++n) {
        folder = target_root / (n == 1 ? base : base + "_" + std::to_string(n));
        if (::mkdir(folder.c_str(), 0777) == 0) break;
        if (errno != EEXIST || n == 0xFFFFFFFFu) throw_errno("cannot create " + folder.string());
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.get() < 0) throw_errno("cannot open " + folder.string());

    auto is_config = [](const std::string& n) { return n == kConfigEntry || n == kLegacyConfigEntry; };
    std::uint64_t total = 0;
    for (const auto& e : zip.entries())
        if (!is_config(e.name)) total += e.uncompressed_size;
    std::fprintf(stderr, "[quibex] pack: total audio bytes to extract: %llu\n", static_cast<unsigned long long>(total));

    std::set<std::string> written;
    std::uint64_t count = 0;
    constexpr std::size_t kBuffer = std::size_t{1} << 20;
    std::vector<std::byte> bufs[2] = {std::vector<std::byte>(kBuffer), std::vector<std::byte>(kBuffer)};
    BackgroundWriter writer;
    for (std::size_t i = 0; i < zip.entries().size(); ++i) {
        const auto& e = zip.entries()[i];
        if (is_config(e.name)) continue;
        auto name = safe_last_component(e.name);
        if (!name) continue;
        if (e.is_special()) {
            std::fprintf(stderr, "[quibex] pack: skipping %s: not a regular file\n", ("\"" + *name + "\"").c_str());
            continue;
        }
        std::fprintf(stderr, "[quibex] pack: extracting %s\n", ("\"" + *name + "\"").c_str());
        auto r = zip.open(i);
        Fd out(::openat(dir.get(), name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0) throw_errno("cannot create " + (folder / *name).string());
        // The file is never closed while a write to it is still running, also when a read fails.
        struct Drain {
            BackgroundWriter& w;
            ~Drain() { w.drain(); }
        } drain{writer};
        int cur = 0;
        for (std::size_t n; (n = r->read(bufs[cur])) > 0; cur ^= 1) {
            writer.submit(out.get(), bufs[cur].data(), n);
            count += n;
            std::uint64_t pct = total == 0 ? 0 : std::min<std::uint64_t>(std::min(count, total) * 100 / total, 100);
            progress.store(static_cast<std::uint8_t>(pct), std::memory_order_relaxed);
        }
        writer.wait();
        if (::close(out.release()) != 0) throw_errno("cannot write " + (folder / *name).string());
        written.insert(*name);
    }

    // Link slots only to files this import wrote; anything else would be a path of the
    // exporting machine, which is never used as a local path.
    std::size_t cleared = 0;
    for (auto& b : config.buttons) {
        if (!b.file_path) continue;
        auto name = safe_last_component(b.file_path->string());
        if (name && written.count(*name)) {
            b.file_path = folder / *name;
        } else {
            b.file_path.reset();
            ++cleared;
        }
    }
    for (auto* lists : {&config.playlists, &config.project.playlists})
        for (auto& pl : *lists) {
            cleared += pl.tracks.size();
            pl.tracks.clear();
        }
    config.project.buttons.clear();
    config.project.playlists.clear();
    if (cleared > 0)
        std::fprintf(stderr, "[quibex] pack: cleared %zu paths that point at the exporting machine\n", cleared);
    std::fprintf(stderr, "[quibex] pack: import complete\n");
    return {std::move(config), folder};
}

}  // namespace quibex_core::pack
