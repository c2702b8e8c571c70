// A connection's place in the quotas: counted when accepted, listed while unfinished, and
// the unfinished connections that hold back closed to make room.

#include "velko_quibex/http/server_core.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <array>
#include <string_view>

namespace velko_quibex::http {

// The machine's own loopback address, as a client connects from it to 127.0.0.1 or [::1].
bool is_local(std::string_view address) {
    return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

// Ends the connection on its own I/O thread (from any thread): its place in the quotas has
// already been given up. A request that came in whole meanwhile is still answered, and the
// connection closes after it.
void Connection::evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->evicted_ = true;
        self->end_evicted(true);
    });
}

// Counts a connection that was just accepted, making room by closing unfinished ones when a
// quota is full; false when there is no room (the connection is then dropped).
bool Connection::admit(Victims& victims) {
    ServerCore& core = *core_;
    const Limits& limits = core.options.limits;
    auto [it, added] = core.clients.try_emplace(peer_);
    Client& client = it->second;
    if (client.open >= limits.connections_per_client) evict_oldest(client, &client, nullptr, true, victims);
    if (client.open < limits.connections_per_client && core.open >= limits.connections)
        evict_from_busiest(&client, nullptr, true, victims);
    if (client.open >= limits.connections_per_client || core.open >= limits.connections) {
        if (client.open == 0) core.clients.erase(it);
        return false;
    }
    ++client.open;
    ++core.open;
    counted_ = true;
    client_ = it;
    unfinished_ = true;
    list_unfinished(victims);
    return true;
}

// A whole request head waits in the socket, not yet read: the connection is about to be
// served (its thread has not come to it yet), not one that holds back. Its socket stays open
// while the connection holds its place in the quotas, so this may look at it from any thread
// under the core's lock.
bool Connection::head_waiting() const {
    std::array<char, 8192> bytes;
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") !=
                        std::string_view::npos;
}

// Closes one of the client's unfinished connections (never `spare`): the oldest, passing over
// those with a request waiting to be read. Those closing after a refusal stand first in line.
// When all that were looked at have a request waiting, the oldest goes if `even_ready` (a
// cap on connections must hold), and none otherwise (they are about to be served: the quota
// of unfinished ones may run over for as long as that takes).
bool Connection::evict_oldest(Client& client, const Client* keep, const Connection* spare, bool even_ready,
                              Victims& victims) {
    Connection* victim = nullptr;
    Connection* oldest = nullptr;
    std::size_t looked = 0;
    for (Connection* c : client.unfinished) {
        if (c == spare) continue;
        if (!oldest) oldest = c;
        if (!c->head_waiting()) {
            victim = c;
            break;
        }
        if (++looked == kLookAhead) break;
    }
    if (!victim && even_ready) victim = oldest;
    if (!victim) return false;
    if (auto held = victim->weak_from_this().lock()) victims.push_back(std::move(held));
    victim->drop_place(keep);
    return true;
}

// An unfinished connection of the client that holds the most. This machine's own address (its
// page and API clients) is passed over while another client holds one, and never gives way to
// another address: a flood from elsewhere never closes the operator's page.
bool Connection::evict_from_busiest(const Client* keep, const Connection* spare, bool even_ready, Victims& victims) {
    Client* busiest = nullptr;
    bool busiest_local = false;
    for (auto& [address, client] : core_->clients) {
        const auto& list = client.unfinished;
        if (list.empty() || (list.size() == 1 && list.front() == spare)) continue;
        const bool local = is_local(address);
        if (local && !local_peer_) continue;
        if (!busiest || (busiest_local && !local) ||
            (busiest_local == local && list.size() > busiest->unfinished.size())) {
            busiest = &client;
            busiest_local = local;
        }
    }
    return busiest && evict_oldest(*busiest, keep, spare, even_ready, victims);
}

// Lists this connection as the newest unfinished one and keeps the quotas of unfinished
// connections by closing others.
void Connection::list_unfinished(Victims& victims) {
    ServerCore& core = *core_;
    const Limits& limits = core.options.limits;
    Client& client = client_->second;
    listed_at_ = client.unfinished.insert(client.unfinished.end(), this);
    listed_ = true;
    ++core.unfinished;
    while (client.unfinished.size() > limits.unfinished_per_client)
        if (!evict_oldest(client, &client, this, false, victims)) break;
    while (core.unfinished > limits.unfinished)
        if (!evict_from_busiest(&client, this, false, victims)) break;
}

void Connection::unlist() {
    client_->second.unfinished.erase(listed_at_);
    listed_ = false;
    --core_->unfinished;
}

// Gives up the connection's place in the quotas; its client's entry goes with its last
// connection, unless it is `keep`.
void Connection::drop_place(const Client* keep) {
    if (!counted_) return;
    if (listed_) unlist();
    counted_ = false;
    --core_->open;
    Client& client = client_->second;
    if (--client.open == 0 && &client != keep) core_->clients.erase(client_);
}

void Connection::release() {
    std::lock_guard l(core_->m);
    drop_place(nullptr);
}

// Whether the connection counts as unfinished from now on (`closing`: closing after a
// refusal, first in line to be closed). The connection's own thread only.
void Connection::set_unfinished(bool unfinished, bool closing) {
    if (unfinished == unfinished_ && !closing) return;
    unfinished_ = unfinished;
    Victims victims;
    {
        std::lock_guard l(core_->m);
        if (!counted_) return;
        if (unfinished && !listed_) list_unfinished(victims);
        if (!unfinished && listed_) unlist();
        if (closing && listed_) {
            auto& list = client_->second.unfinished;
            list.splice(list.begin(), list, listed_at_);
        }
    }
    for (auto& v : victims) v->evict();
}

// Once more after what is already queued on this thread: a read that took the request's
// bytes just before the eviction looked at the socket is handled first.
void Connection::end_evicted(bool once_more) {
    if (phase_ == Phase::Closed) return;
    const bool request_in = phase_ == Phase::Handling || phase_ == Phase::Writing ||
                            (phase_ == Phase::Reading && screened_);
    if (request_in) {
        keep_alive_ = false;
    } else if (once_more) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end_evicted(false); });
    } else {
        close();
    }
}

}  // namespace velko_quibex::http
