#pragma once

// The HTTP JSON API: a long-lived server thread that lets devices on the network read the
// show (session, projects, the current page of slots, the carts) and fire clips, events and
// gangs, switch projects and turn the page; every other GET gets the web controller page.
//
// Every client that reaches the port is served and every answer allows any origin, but the
// server refuses requests a hostile web page could send through a victim's browser: a Host
// that is not an IP literal, "localhost", this host's name or a ".local" name (DNS
// rebinding), and a POST whose Origin names another site. Bodies are bounded and never used.
//
// The event-driven HTTP server (http/server.hpp) carries the connections, so slow, idle or
// kept-alive clients cannot hold the API up; the commands, which take the show lock, run on a
// small pool of their own, several at once. The slot list that every open controller polls is
// answered from memory for as long as the show has not been touched since it was written.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quibex_json/value.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/http/message.hpp"

namespace velko_quibex::open_control_api {

using quibex_core::state::StateHandle;
using RunFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kVersion = "0.7.6";
// Request bodies are never used; one longer than this is refused (413) whatever its form.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024;
// The request line and the header fields, in bytes and in fields (431 beyond).
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;
// Time to send a request's headers (from its first byte), and then its body.
inline constexpr int kReadTimeoutSecs = 5;
// A kept-alive connection may idle this long between requests.
inline constexpr int kKeepAliveSecs = 5;
inline constexpr int kWriteTimeoutSecs = 10;
// Connections one client address may hold at once; when it holds that many, its oldest idle or
// unfinished one is closed for a new one.
inline constexpr std::size_t kConnectionsPerClient = 64;
// Connections all clients may hold at once, and idle or unfinished ones among them.
inline constexpr std::size_t kConnections = 4096;
inline constexpr std::size_t kUnfinishedConnections = 1024;

using BoundCallback = std::function<void(std::uint16_t port)>;

// The thread body: listens on `web_bind_address` ("0.0.0.0:8000") until the run flag is
// false (checked every 250 ms). `osc_bind_address` only describes the OSC interface.
void run_web_api_server(std::string web_bind_address, std::string osc_bind_address, StateHandle state,
                        RunFlag running, BoundCallback on_bound = {});

// The whole thread: `run_web_api_server`, started again when it ends by an exception (after
// a pause; see remote::run_listener) on the port it had.
void run_web_api_thread(std::string web_bind_address, std::string osc_bind_address, StateHandle state,
                        RunFlag running, BoundCallback on_bound = {});

// Starts `run_web_api_thread` on a detached thread of its own.
void start_web_api_server(std::string web_bind_address, std::string osc_bind_address, StateHandle state,
                          RunFlag running);

// Answers one request that passed the safety checks, calling the commands it needs on this
// thread.
http::Response handle_request(const http::Request& req, const StateHandle& state, std::string_view web_bind_address,
                              std::string_view osc_bind_address);

// A JSON answer: compact, keys sorted at every level, "Content-Type: application/json".
http::Response respond_json(int status, quibex_json::Value value);

// ---- pieces with no server around them --------------------------------------------------------

// The request path as the routes see it: cut at the first "?", trimmed, percent-decoded
// ("+" stays "+"); bytes that do not form UTF-8 become U+FFFD.
std::string decode_request_path(std::string_view target);

// True when a Host header (with or without a port) names this machine in a form no foreign
// DNS name can take: an IP literal, "localhost", this host's name, or a ".local" name.
bool host_allowed(std::string_view host_header, std::string_view this_host_name);

// True when a POST may go on: no Origin, or an Origin whose host and port equal the Host header.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header);

}  // namespace velko_quibex::open_control_api
