// Keeps slow clients from holding the server's threads: every connection gets a deadline for its
// TLS handshake and one for each request (the first counted from the handshake's start, later
// ones from the answer before them), and one address may hold only so many
// connections at a time. A connection past its deadline, or over its address's bound, is ended
// (its socket shut down, so that the thread serving it returns) and a line is logged.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ServerOptions.h"

namespace kzmgmt {

class ConnectionGuard {
  public:
    explicit ConnectionGuard(const ConnectionLimits& limits);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Gives the server its threads and watches its connections; before it listens.
    void Attach(httplib::SSLServer& server);

    // The request's body is in: its connection has no deadline until the answer is written.
    void RequestReceived(const httplib::Request& request);

  private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { kHandshake, kRequest, kAnswer };
    struct Connection {
        std::intptr_t socket;
        std::string address;
        Phase phase;
        Clock::time_point began;  // the handshake's start
        Clock::time_point deadline;
        bool ended;
    };

    static void OnTlsEvent(const SSL* ssl, int where, int ret);
    static void OnTlsFree(void* parent, void* connection, CRYPTO_EX_DATA* data, int index,
                          long argument, void* guard);
    void HandshakeStarted(SSL* ssl);
    void HandshakeDone(SSL* ssl);
    void AnswerWritten(const httplib::Request& request);
    void Forget(Connection* connection);
    // Moves the connection of ssl (when it is in phase from, if given) to phase, with a deadline
    // timeoutMs from now (none for 0).
    void Enter(const SSL* ssl, std::optional<Phase> from, Phase phase, std::uint32_t timeoutMs);
    void Watch();

    const ConnectionLimits limits_;
    int connectionIndex_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Connection> connections_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace kzmgmt
