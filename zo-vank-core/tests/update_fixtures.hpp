/*
 * Lets the updater be tested over real TLS without leaving the machine. A test makes a TempDir,
 * hands its path to a TlsServer, scripts answers by path, and points the client at base() and
 * ca_file(). Package bytes come from make_tar_gz, and KeyPair signs those same bytes, so a feed
 * and its package agree unless a test swaps one of them. The server's threads and the test thread
 * share the handlers, the request log and the stop flag under one mutex. Setup steps that fail
 * throw, which ends the test before it can mislead.
 */
#pragma once

// What the updater's tests share: a loopback HTTPS server whose answers each test scripts (its
// certificate made by openssl for the run and handed to the client as the only trusted one),
// minisign keys and signatures made with libsodium, and update packages made with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zo_vank_core/minisign.hpp"

// POSIX leaves this declaration to the program; run_program passes it on so the child gets this
// process's environment.
extern char** environ;

namespace update_fixtures {

namespace fs = std::filesystem;

// Runs a program found through PATH, with no shell in between, and waits for it. Gives its exit
// code, or -1 when it could not be started or was ended by a signal. argv must hold at least the
// program's name.
inline int run_program(const std::vector<std::string>& argv, const std::string& stdout_file = "/dev/null") {
    std::vector<char*> args;
    // The spawn interface wants non-const pointers but does not write through them; they borrow
    // from argv, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself; on failure there is no child to wait for and
    // pid holds nothing usable.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder that lives as long as the object. Whatever uses files in it has to be finished
// before it is destroyed.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place, so it needs a writable string, and afterwards t
        // holds the real name.
        std::string t = (fs::temp_directory_path() / "zo-vank-test-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
        // mkdtemp creates the folder with mode 0700; this widens it to 0755.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~TempDir() {
        // A destructor must not throw, so every step reports into ec and a failed cleanup is
        // ignored.
        std::error_code ec;
        // A folder without write permission would keep its entries from being deleted, so the
        // owner's rights are restored first. The loop does this before it steps into the folder,
        // which makes an unreadable one readable in time. Links are skipped because the change
        // would land on their target, possibly outside this tree.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads in binary so bytes compare exactly. A file that cannot be opened gives an empty string,
// the same as an empty file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the content of an existing file; the parent folder must already exist.
inline void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// ---- HTTPS ------------------------------------------------------------------------------------

struct Reply {
    // Status line, headers and body in one string, so a test can cut the answer short at any byte.
    std::string raw;                    // the bytes sent
    std::chrono::milliseconds stall{0};  // then the connection is held open this long
};

// Builds a complete HTTP/1.1 answer; the body "{}" gives Content-Length: 2. It announces a close
// because the server handles one request per connection, and without a length that close is what
// marks the end of the body.
inline Reply reply(int status, const std::string& reason, const std::string& body, bool with_length = true,
                   const std::string& type = "application/json") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                    "\r\nConnection: close\r\n";
    if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return {r};
}

// One thread accepts, and each connection gets a worker thread that answers a single request. m_
// guards stopping_, workers_, handlers_ and requests_; ctx_, fd_ and port_ are set before the
// first thread starts.
class TlsServer {
public:
    using Handler = std::function<Reply(const std::string& path)>;

    explicit TlsServer(const fs::path& dir) {
        cert_ = (dir / "cert.pem").string();
        key_ = (dir / "key.pem").string();
        const int rc = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", key_, "-out", cert_, "-days", "2", "-subj", "/CN=localhost",
                                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        if (rc != 0) throw std::runtime_error("openssl req failed");
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key_.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("server certificate");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free one, which getsockname reads back below, so servers
        // running side by side do not collide.
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when everything the loop reads is in place; a throw above therefore leaves
        // no running thread behind.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    // The order matters: the stop flag is set before the socket is shut down, so the accept loop
    // takes the failed accept as the signal to end. Once that thread is joined, workers_ can no
    // longer grow and is walked without the lock.
    ~TlsServer() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        // Wakes workers that are holding a connection open, so a stall of two minutes does not
        // delay the teardown by two minutes.
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_thread_.join();
        for (auto& t : workers_) t.join();
        SSL_CTX_free(ctx_);
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The certificate is self-signed, so the same file serves as the authority the client has to
    // trust.
    const std::string& ca_file() const { return cert_; }

    // Answers for a path (exact match); anything else gets 404.
    void on(const std::string& path, Handler h) {
        std::lock_guard lock(m_);
        // A second call for a path replaces the first handler; a request already being answered
        // keeps the copy it took.
        handlers_[path] = std::move(h);
    }
    // Drops the answers and the log together, so tests sharing one server do not see each other's
    // requests.
    void clear() {
        std::lock_guard lock(m_);
        handlers_.clear();
        requests_.clear();
    }
    // Returns a copy, since workers may append at any moment. Paths answered with 404 are listed
    // too.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    void accept_loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                std::lock_guard lock(m_);
                // Only a failure after the stop flag ends the loop; other accept errors are
                // retried.
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(m_);
            // The descriptor is captured by value, as c belongs to this round of the loop.
            // Finished threads stay in the list until the destructor joins them.
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A client that rejects the certificate fails here, so its request never reaches the log.
        if (SSL_accept(ssl) == 1) {
            std::string req;
            char buf[4096];
            // A request may arrive in several pieces, so the blank line is searched for in
            // everything gathered so far. The size cap ends the loop for input that never sends
            // one.
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            std::string path;
            const auto sp = req.find(' ');
            // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, so 14 - 3 - 1 = 10
            // characters are taken from position 4: "/feed.json". A query string would be part of
            // the path.
            if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            Handler h;
            {
                // The handler is copied out and called after the lock is released, so it may call
                // the server's own methods without deadlock. Logging comes before answering, so a
                // client holding its answer is already in requests().
                std::lock_guard lock(m_);
                requests_.push_back(path);
                if (auto it = handlers_.find(path); it != handlers_.end()) h = it->second;
            }
            const Reply r = h ? h(path) : reply(404, "Not Found", "");
            std::size_t off = 0;
            while (off < r.raw.size()) {
                // SSL_write may take less than offered, so off advances by what was accepted;
                // 16384 bytes is the most one TLS record carries.
                const int n = SSL_write(ssl, r.raw.data() + off, static_cast<int>(std::min<std::size_t>(r.raw.size() - off, 16384)));
                // A client that hangs up early, for example at its size limit, just ends the
                // sending.
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            if (r.stall.count() > 0) {
                std::unique_lock lock(m_);
                // Waiting releases m_, so other connections carry on; the predicate ends the stall
                // early once the server is stopping.
                cv_.wait_for(lock, r.stall, [this] { return stopping_; });
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
    }

    std::string cert_, key_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread accept_thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::map<std::string, Handler> handlers_;
    std::vector<std::string> requests_;
};

// ---- minisign -----------------------------------------------------------------------------------

struct KeyPair {
    // Written into both the public key and each signature, which is how a signature names the key
    // it belongs to.
    unsigned char key_id[8];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    KeyPair() {
        // Has to come before the other libsodium calls. It returns 1 when already initialised, so
        // only a negative value is a failure.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
        randombytes_buf(key_id, sizeof key_id);
    }

    // The public key file's text, and the form the updater is configured with.
    std::string public_file() const {
        // Two letters, 8 bytes of id and 32 bytes of key make 42 bytes, or 56 base64 characters.
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(key_id), 8);
        raw.append(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key\n" + zo_vank_core::minisign::base64_encode(raw) + "\n";
    }
    // The key ends up encoded twice: the file's text already holds a base64 line, and the whole
    // text is encoded again.
    std::string pubkey() const { return zo_vank_core::minisign::base64_encode(public_file()); }

    // A signature file's text for `data`; `prehashed` picks the "ED" form.
    std::string signature_file(const std::string& data, bool prehashed = true,
                               const std::string& trusted = "timestamp:1700000000\tfile:quibex.tar.gz") const {
        unsigned char sig[crypto_sign_BYTES];
        // The prehashed form signs a 64-byte BLAKE2b digest of the data, the other form the data
        // itself. The two letters on the signature line tell the verifier which to recompute.
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        }
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(key_id), 8);
        line.append(reinterpret_cast<const char*>(sig), sizeof sig);
        // The second signature covers the first one's raw bytes followed by the trusted comment,
        // without its label, so the comment cannot be altered or moved to another signature.
        std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
        global_input += trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + zo_vank_core::minisign::base64_encode(line) +
               "\ntrusted comment: " + trusted + "\n" +
               zo_vank_core::minisign::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    }
    // The whole signature file encoded once more, ready for a feed's signature field.
    std::string signature(const std::string& data, bool prehashed = true) const {
        return zo_vank_core::minisign::base64_encode(signature_file(data, prehashed));
    }
};

// ---- packages -------------------------------------------------------------------------------------

struct TarEntry {
    // Callers fill entries by position, as in {"Q/quibex", AE_IFREG, 0755, "new"}, so the order of
    // the fields matters.
    std::string path;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string data;        // regular files
    std::string link;        // symbolic links (target) and hard links (the linked entry's path)
    bool hardlink = false;
    time_t mtime = 1700000000;
};

// Builds the package in memory, with the entries in the order given and their names and links
// unaltered.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    // The compressed package has to fit in these 4 MiB; used receives the number of bytes written.
    std::vector<char> buf(1 << 22);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        archive_entry_set_mtime(en, e.mtime, 0);
        // A hard link carries no data of its own; the content belongs to the entry it names, so
        // its size is 0.
        if (e.hardlink) {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, e.perm);
            archive_entry_set_hardlink(en, e.link.c_str());
            archive_entry_set_size(en, 0);
        } else {
            archive_entry_set_filetype(en, e.type);
            archive_entry_set_perm(en, e.perm);
            if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
            if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
            // The size in the header must match the data written below, so only regular files
            // announce one.
            archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
        }
        archive_write_header(a, en);
        if (!e.hardlink && e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    // Closing flushes the compressor and writes the end of the archive; used is final only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// A listing of a folder tree: every entry's relative path, kind, permission bits and content
// (a link's target), to compare trees byte for byte.
inline std::string tree_listing(const fs::path& root) {
    std::vector<std::string> lines;
    std::error_code ec;
    // Links are listed but not entered. A root that cannot be opened gives an empty listing.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root).string();
        // lstat describes a link itself instead of what it points to.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream line;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits. A program
        // file reads like "quibex mode=755 data=new".
        line << rel << " mode=" << std::oct << (st.st_mode & 07777) << std::dec;
        if (S_ISLNK(st.st_mode)) line << " link=" << fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) line << " data=" << read_file(it->path());
        else if (S_ISDIR(st.st_mode)) line << " dir";
        lines.push_back(line.str());
    }
    // Directory order is unspecified, so the lines are sorted to make equal trees give equal text.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace update_fixtures
