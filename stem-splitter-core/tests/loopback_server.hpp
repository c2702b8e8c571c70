/*
 * Plays back prepared HTTP answers so that client code can be tested against failures on demand.
 * The constructor opens the listening socket and starts a thread, which accepts a connection,
 * reads the request head, picks the next reply for its path, writes it and closes. The test's own
 * thread calls script, url and requests meanwhile; the replies and counters they share with the
 * serving thread are guarded by one mutex. A path has to be scripted before it is requested,
 * otherwise the answer is a 404.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for the download tests: each
// path answers from a list of replies in turn (the last one repeats), one connection at a
// time, every answer with "Connection: close".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

struct Reply {
    // The mode decides how the client learns where the body ends: from a stated length, from the
    // chunk framing, or from the closing connection. Drop states a length that the body does not
    // reach.
    enum class Mode { Length, Chunked, Drop, NoLength };
    int status = 200;
    std::string body;
    Mode mode = Mode::Length;
    std::string location;  // a Location header, for redirects
};

inline Reply ok(std::string body, Reply::Mode mode = Reply::Mode::Length) { return {200, std::move(body), mode, {}}; }
inline Reply status(int code) { return {code, "error", Reply::Mode::Length, {}}; }
// Headers stating the whole length, then half the body, then the connection closes.
inline Reply drop(std::string body) { return {200, std::move(body), Reply::Mode::Drop, {}}; }

class Server {
public:
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Port 0 lets the kernel choose a free port, so the real number has to be read back after
        // bind. The thread starts last because loop needs the listening socket.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Server() {
        // The socket is closed after the join, so the thread does not poll a closed descriptor.
        // The join waits for the current poll, at most 50 ms, or for the connection being served.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void script(const std::string& path, std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lk(m_);
        scripts_[path] = std::move(replies);
        // Scripting a path again starts over at its first reply and counts its requests from zero.
        served_[path] = 0;
    }
    // Counts requests answered from a script; a path without one stays at 0. The count rises
    // before the reply is sent, so a client that has its answer is already included.
    int requests(const std::string& path) {
        std::lock_guard<std::mutex> lk(m_);
        return served_[path];
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop notice stop_ while no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    static void send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            // MSG_NOSIGNAL turns a client that hung up early into an error return instead of a
            // SIGPIPE that would end the test program.
            const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    void serve(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // For "GET /model.onnx HTTP/1.1" the spaces are at 3 and 15, so the path is the 11
        // characters from position 4.
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply r = status(404);
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = scripts_.find(path);
            if (it != scripts_.end() && !it->second.empty()) {
                const std::size_t i = static_cast<std::size_t>(served_[path]);
                // With two replies, the first three requests take entries 0, 1 and 1. The reply is
                // copied, so sending happens without the lock.
                r = it->second[std::min(i, it->second.size() - 1)];
                ++served_[path];
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
        switch (r.mode) {
            case Reply::Mode::Length:
            case Reply::Mode::Drop:
                out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
                out += r.mode == Reply::Mode::Drop ? r.body.substr(0, r.body.size() / 2) : r.body;
                send_all(c, out);
                break;
            case Reply::Mode::NoLength:
                send_all(c, out + "\r\n" + r.body);
                break;
            case Reply::Mode::Chunked: {
                out += "Transfer-Encoding: chunked\r\n\r\n";
                // Pieces of uneven sizes, so that chunk borders fall anywhere in the body.
                std::size_t off = 0, piece = 1000;
                while (off < r.body.size()) {
                    const std::size_t n = std::min(piece, r.body.size() - off);
                    char len[32];
                    // Chunk sizes are hexadecimal: the first piece of 1000 bytes is announced as
                    // 3e8, and the next ones hold up to 3007 and 9028 bytes.
                    std::snprintf(len, sizeof len, "%zx\r\n", n);
                    out += len + r.body.substr(off, n) + "\r\n";
                    off += n;
                    piece = piece * 3 + 7;
                }
                send_all(c, out + "0\r\n\r\n");
                break;
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, int> served_;
    std::thread thread_;
};

}  // namespace loopback
