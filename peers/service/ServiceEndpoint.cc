/*
 * Accepts pipe connections on a local socket, sends requests to all greeted pipes and gathers
 * their replies. One thread accepts, and each connection has a reader thread that handles the
 * greeting and then stores replies for Send to pick up. Shared state is guarded by mutex_, and
 * waiting callers are woken through changed_. A second lock, sendMutex_, is held for a whole Send
 * and keeps its connection pointers valid; where both are taken, it comes first. A connection is
 * marked closed by its own reader and removed later, when both locks are held.
 */
#include "ServiceEndpoint.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "IpcWire.h"
#include "ServiceSettings.h"
#include "ServiceTrust.h"
#include "platform/file.h"
#include "platform/local_socket.h"
#include "platform/posix/file_owner.h"
#include "platform/posix/object_file.h"
#include "platform/process.h"

namespace kzservice {
namespace {

using kzipc::Frame;
using kzipc::FrameType;
using Clock = std::chrono::steady_clock;

struct Reply {
    kzipc::ReplyStatus status;
    std::uint32_t result;
};

// One connection; its own thread reads the pipe's greeting and then collects the reply to the
// request in flight, so that a connection that is slow to greet holds up nobody else.
struct Connection {
    platform::LocalSocket socket;
    // Filled in before greeted is set, so it is meaningful only for a greeted connection.
    PipeInfo info{};
    std::thread reader;
    bool greeted = false;       // guarded by the endpoint's mutex
    bool closed = false;        // guarded by the endpoint's mutex
    std::uint32_t awaited = 0;  // sequence of the request in flight, 0 for none
    // Emptied when a request is addressed to this pipe and filled by the reader, both under the
    // endpoint's mutex.
    std::optional<Reply> reply;
};

class ListeningEndpoint final : public ServiceEndpoint {
  public:
    ListeningEndpoint(platform::LocalSocket listener, std::wstring socket_path)
        : listener_(std::move(listener)), socketPath_(std::move(socket_path)) {
        // Started in the body because by then every member is initialized, including those
        // declared after acceptor_ that AcceptLoop uses.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // The order matters: set the flag, end the accept loop, then end the readers. The joins run
    // without mutex_, because a reader needs that lock to mark its connection closed before it can
    // finish.
    ~ListeningEndpoint() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        listener_.Shutdown();
        acceptor_.join();
        // With the acceptor joined, nothing adds to or removes from the list any more, so it is
        // walked without the lock. Shutting all sockets down before the first join lets the
        // readers finish side by side.
        for (auto& connection : connections_)
            connection->socket.Shutdown();
        for (auto& connection : connections_)
            connection->reader.join();
        listener_.Close();
        platform::RemoveFile(socketPath_);
    }

    std::size_t ConnectedPipes() const override {
        std::lock_guard lock(mutex_);
        return CountOpen();
    }

    std::vector<PipeInfo> Pipes() const override {
        std::lock_guard lock(mutex_);
        std::vector<PipeInfo> pipes;
        for (const auto& connection : connections_) {
            if (IsConnectedPipe(*connection))
                pipes.push_back(connection->info);
        }
        return pipes;
    }

    // Counts pipes that are connected at the same moment, so one that came and left does not help.
    // A count of 0 returns true at once, and false means the timeout passed.
    bool WaitForPipes(std::size_t count, std::uint32_t timeout_ms) const override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return CountOpen() >= count; });
    }

    // Works in three steps: choose the targets under mutex_, write the requests without it, then
    // collect the outcomes under it again. The result has one delivery for each pipe connected at
    // the start, in the order they were accepted.
    std::vector<Delivery> Send(std::uint32_t message_id, std::uint32_t argument,
                               std::uint32_t timeout_ms) override {
        // Connections are erased only by a holder of this lock, so the raw pointers in targets
        // stay valid to the end. It also means that a connection has at most one request in
        // flight.
        std::lock_guard one_send_at_a_time(sendMutex_);
        std::vector<Connection*> targets;
        std::uint32_t sequence;
        {
            std::lock_guard lock(mutex_);
            ForgetClosedConnections();
            sequence = ++lastSequence_;
            // Zero stands for no request, so it is skipped on wraparound: after 4294967295 the
            // next sequence is 1.
            if (sequence == 0)
                sequence = ++lastSequence_;
            for (auto& connection : connections_) {
                if (!IsConnectedPipe(*connection))
                    continue;
                // Set before the request is written; otherwise a quick reply could arrive while
                // the reader still expects nothing and be dropped.
                connection->awaited = sequence;
                connection->reply.reset();
                targets.push_back(connection.get());
            }
        }
        for (Connection* target : targets) {
            if (!kzipc::SendFrame(target->socket,
                                  Frame{FrameType::kRequest, {sequence, message_id, argument}})) {
                target->socket.Shutdown();  // its reader marks it closed
            }
        }
        std::vector<Delivery> deliveries;
        // One deadline serves all targets. With 1000 ms, if the first pipe uses up the whole time,
        // the others get no extra wait, but replies that have already arrived still count because
        // the condition is tested first.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock lock(mutex_);
        for (Connection* target : targets) {
            changed_.wait_until(lock, deadline, [&] { return target->reply || target->closed; });
            Delivery delivery{target->info.processId, DeliveryStatus::kTimedOut, 0};
            // The reply is looked at before the closed flag, so a pipe that answered and then
            // disconnected still reports its answer.
            if (target->reply) {
                delivery.status = target->reply->status == kzipc::ReplyStatus::kHandled
                                      ? DeliveryStatus::kHandled
                                      : DeliveryStatus::kNoHandler;
                delivery.result = target->reply->result;
            } else if (target->closed) {
                delivery.status = DeliveryStatus::kDisconnected;
            }
            // From here on a late reply to this request is ignored by the reader.
            target->awaited = 0;
            deliveries.push_back(delivery);
        }
        return deliveries;
    }

  private:
    static bool IsConnectedPipe(const Connection& connection) {
        return connection.greeted && !connection.closed;
    }

    // The caller must hold mutex_, which is not recursive and so is not taken here.
    std::size_t CountOpen() const {
        std::size_t open = 0;
        for (const auto& connection : connections_)
            open += IsConnectedPipe(*connection) ? 1 : 0;
        return open;
    }

    // Joins the readers of pipes that went away and closes their sockets. Needs both locks:
    // Send keeps pointers to its targets while it holds only sendMutex_.
    void ForgetClosedConnections() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->closed) {
                (*it)->reader.join();  // it has marked the connection closed: it is done
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void AcceptLoop() {
        for (;;) {
            platform::LocalSocket socket = listener_.Accept();
            // A failed accept ends the loop for good; the destructor relies on this when it shuts
            // the listener down.
            if (!socket.IsOpen())
                return;
            // Only tried, because a running Send may hold this lock until its timeout and new
            // pipes should not wait that long. If it is busy, closed connections stay listed until
            // a later accept or Send.
            std::unique_lock no_send(sendMutex_, std::try_to_lock);
            std::lock_guard lock(mutex_);
            // A connection accepted during shutdown is not listed, and no reader is started for
            // it.
            if (stopping_)
                return;
            if (no_send.owns_lock())
                ForgetClosedConnections();
            auto connection = std::make_unique<Connection>();
            connection->socket = std::move(socket);
            Connection* raw = connection.get();
            connections_.push_back(std::move(connection));
            // mutex_ is still held, so Serve cannot mark the connection closed before reader is
            // assigned; cleanup could otherwise try to join an empty thread. The pointer stays
            // good because the list holds the connection by unique_ptr.
            raw->reader = std::thread([this, raw] { Serve(*raw); });
        }
    }

    void Serve(Connection& connection) {
        std::optional<PipeInfo> info = ReadHello(connection.socket);
        {
            std::lock_guard lock(mutex_);
            // Welcomed under the lock, so that no request can reach the pipe before the welcome,
            // and counted before the pipe's OpenPipe returns.
            if (!info || stopping_ || !SendWelcome(connection.socket)) {
                connection.socket.Shutdown();
                connection.closed = true;
                return;
            }
            // Both fields change under one lock, so Pipes and Send cannot see a greeted connection
            // without its info.
            connection.info = *info;
            connection.greeted = true;
            changed_.notify_all();
        }
        ReadReplies(connection);
    }

    // The whole greeting within the hello timeout. The pipe's process is the one the kernel
    // recorded for the connection; the process id that the frame claims is not taken.
    static std::optional<PipeInfo> ReadHello(platform::LocalSocket& socket) {
        std::optional<Frame> hello = kzipc::ReceiveFrame(socket, kHelloTimeoutMs);
        // Word 0 must equal the protocol version exactly. Words 2 to 5 are passed on in PipeInfo,
        // and word 1 is not used.
        if (!hello || hello->type != FrameType::kHello ||
            hello->words[0] != kzipc::kProtocolVersion) {
            return std::nullopt;
        }
        std::optional<platform::PeerCredentials> peer = socket.Peer();
        if (!peer)
            return std::nullopt;
        return PipeInfo{peer->processId,
                        {hello->words[2], hello->words[3], hello->words[4], hello->words[5]}};
    }

    static bool SendWelcome(platform::LocalSocket& socket) {
        return kzipc::SendFrame(
            socket,
            Frame{FrameType::kWelcome, {kzipc::kProtocolVersion, platform::CurrentProcessId()}});
    }

    void ReadReplies(Connection& connection) {
        for (;;) {
            // Received before the lock is taken, so an idle pipe does not block the others.
            std::optional<Frame> frame = kzipc::ReceiveFrame(connection.socket);
            std::lock_guard lock(mutex_);
            // A frame of another type ends the connection just as a lost one does. The
            // notification lets a waiting Send report kDisconnected at once instead of at its
            // deadline.
            if (!frame || frame->type != FrameType::kReply) {
                connection.socket.Shutdown();
                connection.closed = true;
                changed_.notify_all();
                return;
            }
            // Replies are matched by sequence: while 8 is awaited, a late answer to request 7 is
            // dropped and the connection stays open.
            if (connection.awaited != 0 && frame->words[0] == connection.awaited) {
                connection.reply =
                    Reply{static_cast<kzipc::ReplyStatus>(frame->words[1]), frame->words[2]};
                changed_.notify_all();
            }
        }
    }

    platform::LocalSocket listener_;
    const std::wstring socketPath_;
    std::thread acceptor_;
    std::mutex sendMutex_;
    // Guards the connection list, the changing fields of each connection, lastSequence_ and
    // stopping_.
    mutable std::mutex mutex_;
    // Notified when a pipe is greeted, when an awaited reply is stored and when a reader closes
    // its connection.
    mutable std::condition_variable changed_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint32_t lastSequence_ = 0;
    bool stopping_ = false;
};

}  // namespace

// Returns null on any failure. The folder is prepared and judged before the socket is created, so
// no listener appears in a folder that the pipes would reject.
std::unique_ptr<ServiceEndpoint> ServiceEndpoint::Start(std::wstring_view endpoint) {
    std::optional<std::wstring> path = kzipc::EndpointSocketPath(endpoint);
    if (!path)
        return nullptr;
    const std::wstring folder = kzipc::EndpointDirectory();
    bool created = false;
    if (!platform::posix::EnsureRunDir() ||
        !platform::MakeDirectoryWithPermissions(folder, kEndpointFolderMode, &created)) {
        return nullptr;
    }
    // A folder that was there already keeps its mode, and is used only when a pipe would trust
    // it too.
    if (!created &&
        kzipc::JudgeEndpointFolder(platform::GetFileOwnership(folder), platform::CurrentUserId()) !=
            kzipc::TrustVerdict::kTrusted) {
        return nullptr;
    }
    platform::LocalSocket listener = platform::LocalSocket::Listen(*path);
    if (!listener.IsOpen())
        return nullptr;
    // The constructor starts the accept thread, so pipes can be connected before the caller has
    // used the returned object.
    return std::make_unique<ListeningEndpoint>(std::move(listener), *path);
}

}  // namespace kzservice
