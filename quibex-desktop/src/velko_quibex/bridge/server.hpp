#pragma once

// The UI bridge: serves the embedded UI bundle and the command bridge on 127.0.0.1 only, on
// an ephemeral port, with a random per-launch token.
//   POST /bridge/<command>  JSON object body -> {"ok":true,"result":...} | {"ok":false,"error":"..."}
//   GET  /bridge/events     Server-Sent Events (snapshot, status, one-shot events); with
//                           ?patches=1, changed snapshot parts as patches where shorter
// Bridge requests carry the token in the X-Quibex-Token header; every request must name the
// loopback address and the port in its Host header; a foreign Origin is refused; no CORS.
// These checks, and the method, the command and the size its arguments may take, are made on
// the headers: a request that fails them is answered at once and its body never read.
//
// Any process on this machine can reach the port, so connections that have not shown the token
// and carry no work share a small quota; when it is full the oldest of them is closed, never
// the page's next one.
//
// It runs on the event-driven HTTP server (http/server.hpp): open event streams and
// unfinished requests hold no thread. Commands run on bounded pools by their kind: the quick
// ones, those that may block, long jobs, and the stops on a lane of their own, so that a long
// job never delays a click and nothing delays stop-all.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "velko_quibex/bridge/event_hub.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::bridge {

inline constexpr const char* TOKEN_HEADER = "X-Quibex-Token";
// A command's JSON arguments may be this long at most: commands whose arguments are records
// or lists (Registry::takes_large_arguments) up to the first, every other up to the second.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t COMMAND_BODY_BYTES = 64 * 1024;
// An event stream ends once it has sent this many bytes after its start (its number, the status
// and the whole snapshot), with a "reconnect" message, and the
// page opens the next one at once, naming the last event it read (Last-Event-ID) so that it
// resumes exactly there: a web view may keep every byte of an open stream until the stream
// ends, so this bounds what one page's stream holds there.
inline constexpr std::size_t STREAM_BYTES = 4 * 1024 * 1024;
// Connections that have not shown the token and carry no work, from one address and in all.
inline constexpr std::size_t UNFINISHED_PER_CLIENT = 64;
inline constexpr std::size_t UNFINISHED_CONNECTIONS = 256;

// 32 random bytes as 64 lower-case hex digits.
std::string make_token();
// Compares without an early exit, so the time taken tells nothing about the token.
bool token_equal(std::string_view a, std::string_view b);
// The Host header a request to this server must carry.
bool host_allowed(std::string_view host_header, std::uint16_t port);

class Server {
public:
    // `token`: the one a stored address names; a new one by default.
    Server(const commands::Registry& registry, EventHub& hub, std::string token = make_token());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 and starts serving; false when binding fails. The port is
    // `preferred_port`, or the next free one after it when it is taken (up to 100 further), or
    // one the system picks (always so for 0).
    bool start(std::uint16_t preferred_port = 0);
    void stop();
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // http://127.0.0.1:<port>/#<token>
    std::string url() const;
    // The bytes after which an event stream ends (STREAM_BYTES); for streams opened from now on.
    void set_stream_bytes(std::size_t bytes) { stream_bytes_.store(bytes); }

private:
    struct Impl;
    void wake_streams();
    std::unique_ptr<Impl> impl_;
    const commands::Registry& registry_;
    EventHub& hub_;
    std::string token_;
    std::uint16_t port_ = 0;
    // Wakes the event streams whenever the hub has something new for them.
    std::thread pump_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> stream_bytes_{STREAM_BYTES};
};

}  // namespace velko_quibex::bridge
