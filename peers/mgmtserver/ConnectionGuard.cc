#include "ConnectionGuard.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "ExchangeService.h"
#include "ServerSettings.h"
#include "platform/socket_handle.h"

namespace kzmgmt {
namespace {

// The guard of a server's TLS context, for the context's callbacks.
int GuardIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

ConnectionGuard::ConnectionGuard(const ConnectionLimits& limits)
    : limits_(limits), watcher_([this] { Watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void ConnectionGuard::Attach(httplib::SSLServer& server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    SSL_CTX* context = server.ssl_context();
    SSL_CTX_set_ex_data(context, GuardIndex(), this);
    // The free callback runs when the library frees the connection's TLS state, before it
    // closes the socket: the socket of a connection on the list is never a reused one.
    connectionIndex_ = SSL_get_ex_new_index(0, this, nullptr, nullptr, &ConnectionGuard::OnTlsFree);
    SSL_CTX_set_info_callback(context, &ConnectionGuard::OnTlsEvent);
    server.set_logger([this](const httplib::Request& request, const httplib::Response&) {
        AnswerWritten(request);
    });
}

void ConnectionGuard::OnTlsEvent(const SSL* ssl, int where, int) {
    auto* guard =
        static_cast<ConnectionGuard*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), GuardIndex()));
    if (guard == nullptr)
        return;
    if ((where & SSL_CB_HANDSHAKE_START) != 0)
        guard->HandshakeStarted(const_cast<SSL*>(ssl));
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0)
        guard->HandshakeDone(const_cast<SSL*>(ssl));
}

void ConnectionGuard::OnTlsFree(void*, void* connection, CRYPTO_EX_DATA*, int, long, void* guard) {
    if (connection != nullptr)
        static_cast<ConnectionGuard*>(guard)->Forget(static_cast<Connection*>(connection));
}

void ConnectionGuard::HandshakeStarted(SSL* ssl) {
    if (SSL_get_ex_data(ssl, connectionIndex_) != nullptr)
        return;  // a renegotiation: the connection keeps its deadline
    const int socket = SSL_get_fd(ssl);
    const std::string address = platform::SocketPeerAddress(socket).value_or("?");
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        open = static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(),
                          [&](const Connection& c) { return c.address == address; }));
        if (open < limits_.connectionsPerAddress) {
            const Clock::time_point now = Clock::now();
            connections_.push_back({socket, address, Phase::kHandshake, now,
                                    now + std::chrono::milliseconds(limits_.handshakeTimeoutMs),
                                    false});
            SSL_set_ex_data(ssl, connectionIndex_, &connections_.back());
        }
    }
    if (open < limits_.connectionsPerAddress) {
        changed_.notify_all();
        return;
    }
    platform::ShutdownSocket(socket);
    LogLine("connection from " + address + " refused: " + std::to_string(open) +
            " connections from that address are open already");
}

void ConnectionGuard::HandshakeDone(SSL* ssl) {
    Enter(ssl, Phase::kHandshake, Phase::kRequest, limits_.requestTimeoutMs);
}

void ConnectionGuard::RequestReceived(const httplib::Request& request) {
    Enter(request.ssl, std::nullopt, Phase::kAnswer, 0);
}

void ConnectionGuard::AnswerWritten(const httplib::Request& request) {
    Enter(request.ssl, std::nullopt, Phase::kRequest, limits_.requestTimeoutMs);
}

void ConnectionGuard::Enter(const SSL* ssl, std::optional<Phase> from, Phase phase,
                            std::uint32_t timeoutMs) {
    if (ssl == nullptr)
        return;
    {
        std::lock_guard lock(mutex_);
        auto* connection = static_cast<Connection*>(SSL_get_ex_data(ssl, connectionIndex_));
        if (connection == nullptr || (from && connection->phase != *from))
            return;
        // The first request counts from the handshake's start, so that the whole of a first
        // exchange is bounded by the request timeout; later ones from the answer before them.
        const Clock::time_point since =
            connection->phase == Phase::kHandshake ? connection->began : Clock::now();
        connection->phase = phase;
        connection->deadline = timeoutMs == 0 ? Clock::time_point::max()
                                              : since + std::chrono::milliseconds(timeoutMs);
    }
    changed_.notify_all();
}

void ConnectionGuard::Forget(Connection* connection) {
    std::lock_guard lock(mutex_);
    connections_.remove_if([&](const Connection& c) { return &c == connection; });
}

void ConnectionGuard::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (Connection& connection : connections_) {
            if (connection.ended)
                continue;
            if (connection.deadline > now) {
                next = std::min(next, connection.deadline);
                continue;
            }
            // Under the lock: the connection is still on the list, so its socket is still open.
            platform::ShutdownSocket(connection.socket);
            connection.ended = true;
            LogLine("connection from " + connection.address + " ended: " +
                    (connection.phase == Phase::kHandshake
                         ? "its TLS handshake took longer than " +
                               std::to_string(limits_.handshakeTimeoutMs) + " ms"
                         : "its request took longer than " +
                               std::to_string(limits_.requestTimeoutMs) + " ms"));
        }
        if (next == Clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
    }
}

}  // namespace kzmgmt
