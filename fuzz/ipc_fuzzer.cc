// The IPC frame codec and a pipe's delivery loop. The input registers a few request handlers
// (each may, on its first call, withdraw itself or another, register a further handler, or shut
// the channel down) and then writes what the service sends: requests, other frames, bytes of
// any kind, a frame cut short. Every frame decodes to what encodes back to its bytes; the loop
// answers each request until the first frame that is not one with exactly the reply a model of
// the handler table gives, then ends; and every handler's references are returned.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeliveryChannel.h"
#include "FuzzInput.h"
#include "IpcWire.h"
#include "platform/file.h"
#include "platform/local_socket.h"
#include "platform/machine.h"

namespace {

using kzfuzz::FuzzInput;
using kzipc::Frame;
using kzipc::FrameType;
using kzipc::kFrameSize;
using FrameBytes = std::array<std::uint8_t, kFrameSize>;

// The plan count is a byte modulo this plus one, so an input may have no handlers at all. Each
// plan also gets a spare, which makes at most eight handler objects.
constexpr std::size_t kMaxHandlers = 4;
// The service sends the whole stream before the delivery loop starts to read, so this limit also
// bounds what must wait in the socket.
constexpr std::size_t kMaxFrames = 256;
// Only a loop that has stopped answering waits this long.
constexpr std::uint32_t kReplyTimeoutMs = 10000;
// A handful of ids makes both collisions between registrations and requests that find a handler
// frequent; random words alone would rarely give either.
constexpr std::uint32_t kMessageIds[] = {109097, 0, 1, 0xFFFFFFFFu};

// The input picks an action as a byte modulo 5, so a new enumerator needs that modulus changed
// too, and a case in both the model and the harness callback.
enum class Action : std::uint8_t { kNone, kWithdrawSelf, kWithdrawOther, kRegister, kShutdown };

struct HandlerPlan {
    std::uint32_t id;
    std::uint32_t salt;
    Action action;
    // An index among the plans, which may be the plan's own: the handler then withdraws itself by
    // this route.
    std::size_t other;         // kWithdrawOther
    std::uint32_t registerId;  // kRegister: the id its spare handler gets
};

class FuzzHandler final : public IKzIpcRequestHandle {
  public:
    explicit FuzzHandler(std::uint32_t salt) : salt_(salt) {}

    platform::HRESULT QueryInterface(const platform::GUID& iid, void** object) override {
        *object = iid == platform::IID_IUnknown || iid == IID_IKzIpcRequestHandle ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references_; }
    // The test owns the object through a unique_ptr, so reaching zero deletes nothing; the count
    // only records whether the channel's AddRef and Release calls balance.
    std::uint32_t Release() override {
        KZ_FUZZ_CHECK(references_ > 0);
        return --references_;
    }
    // The action runs inside the channel's own call to the handler, so the table may change while
    // a request is being served. The result does not depend on the action: a handler that has just
    // withdrawn itself still returns its value, as the model expects.
    std::uint32_t HandleRequest(std::uint32_t argument) override {
        if (!called_) {
            called_ = true;
            if (act_)
                act_();
        }
        return argument ^ salt_;
    }

    // What the handler does on its first call.
    void OnFirstCall(std::function<void()> act) { act_ = std::move(act); }
    int References() const { return references_; }

  private:
    const std::uint32_t salt_;
    std::function<void()> act_;
    std::atomic<int> references_{0};
    bool called_ = false;
};

// Three quarters of the byte values pick from the table: 0x05 gives index 1, the id 0. From 0xC0
// on, the id is a full word from the input.
std::uint32_t MessageId(FuzzInput& input) {
    const std::uint8_t choice = input.Byte();
    return choice < 0xC0 ? kMessageIds[choice % std::size(kMessageIds)] : input.Word();
}

// The handler table as the channel should keep it: handlers by index (plans first, then each
// plan's spare), and whose first call has been.
class TableModel {
  public:
    // The plans are held by reference, so the vector must outlive the model and keep its size,
    // which also marks where spare indexes begin. Results start as S_OK and change only for a
    // handler whose first call registers or withdraws.
    explicit TableModel(const std::vector<HandlerPlan>& plans)
        : plans_(plans), actionResults_(plans.size(), S_OK) {}

    // emplace leaves an existing entry alone: the second handler for an id is refused with E_FAIL
    // and the first goes on serving it.
    platform::HRESULT Register(std::uint32_t id, std::size_t handler) {
        return table_.emplace(id, handler).second ? S_OK : E_FAIL;
    }
    // S_FALSE covers a handler that lost its id to an earlier one at registration as well as one
    // already withdrawn.
    platform::HRESULT Withdraw(std::size_t handler) {
        const std::size_t erased =
            std::erase_if(table_, [&](const auto& entry) { return entry.second == handler; });
        return erased > 0 ? S_OK : S_FALSE;
    }

    // The reply to a request, or none when the channel ends before answering it.
    std::optional<Frame> Answer(const Frame& request, bool& ended) {
        // Must be called once for each request, in stream order, because first calls change the
        // table that later requests are looked up in.
        const std::uint32_t sequence = request.words[0], id = request.words[1],
                            argument = request.words[2];
        const auto found = table_.find(id);
        if (found == table_.end())
            return Frame{FrameType::kReply, {sequence, Status(kzipc::ReplyStatus::kNoHandler), 0}};
        // The index is copied before any action runs, since a withdrawal may erase the entry that
        // the iterator points to.
        const std::size_t handler = found->second;
        const bool plan = handler < plans_.size();
        const std::uint32_t salt = plan ? plans_[handler].salt : SpareSalt(handler);
        // insert reports true only the first time, so an action happens once per plan; spares have
        // no action.
        if (plan && called_.insert(handler).second) {
            const HandlerPlan& p = plans_[handler];
            switch (p.action) {
                case Action::kWithdrawSelf:
                    actionResults_[handler] = Withdraw(handler);
                    break;
                case Action::kWithdrawOther:
                    actionResults_[handler] = Withdraw(p.other);
                    break;
                case Action::kRegister:
                    // The spare's index follows all the plans: with 3 plans, plan 1 registers
                    // handler 4. This fails with E_FAIL if the id is still taken, even by the
                    // calling handler itself.
                    actionResults_[handler] = Register(p.registerId, plans_.size() + handler);
                    break;
                case Action::kShutdown:
                    // The request that triggers the shutdown gets no reply, and the set flag stops
                    // the composing of further frames.
                    table_.clear();
                    ended = true;
                    return std::nullopt;
                case Action::kNone:
                    break;
            }
        }
        return Frame{FrameType::kReply,
                     {sequence, Status(kzipc::ReplyStatus::kHandled), argument ^ salt}};
    }

    // What a handler's own Register or Unregister call returns.
    platform::HRESULT ActionResult(std::size_t handler) const { return actionResults_[handler]; }

  private:
    static std::uint32_t Status(kzipc::ReplyStatus status) {
        return static_cast<std::uint32_t>(status);
    }
    // Undoes the index shift: with 3 plans, spare 4 belongs to plan 1. The inverted salt matches
    // the one the harness gives its spare handlers, and makes a spare's reply differ from its
    // plan's.
    std::uint32_t SpareSalt(std::size_t spare) const { return ~plans_[spare - plans_.size()].salt; }

    const std::vector<HandlerPlan>& plans_;
    std::map<std::uint32_t, std::size_t> table_;
    std::set<std::size_t> called_;
    std::vector<platform::HRESULT> actionResults_;
};

// Appends what the service sends and the replies the model expects.
void ComposeStream(FuzzInput& input, const std::vector<HandlerPlan>& plans, TableModel& model,
                   std::string& stream, std::vector<Frame>& replies) {
    bool ended = false;
    for (std::size_t i = 0; i < kMaxFrames && !ended && !input.empty(); ++i) {
        FrameBytes bytes;
        // Kinds 0 to 3 are plain requests, 4 is raw bytes, 5 a frame of a chosen type, 6 a frame
        // with one byte changed and 7 a frame cut short.
        const std::uint8_t kind = input.Byte() % 8;
        if (kind == 4) {  // bytes of any kind
            const std::string_view raw = input.Bytes(kFrameSize);
            std::memcpy(bytes.data(), raw.data(), raw.size());
            // The input ran out within the frame, so the stream ends with a partial one that earns
            // no reply.
            if (raw.size() < kFrameSize) {
                stream.append(raw);
                return;
            }
        } else {
            Frame frame{FrameType::kRequest, {}};
            if (kind == 5)
                frame.type = static_cast<FrameType>(1 + input.Byte() % 4);
            for (auto& word : frame.words)
                word = input.Word();
            // Seven eighths of the requests get an id that a handler is likely to have; the rest
            // keep their random word and mostly exercise the reply for an unknown id.
            if (frame.type == FrameType::kRequest && input.Byte() < 0xE0) {
                frame.words[1] = plans.empty() || input.Flag()
                                     ? MessageId(input)
                                     : plans[input.Byte() % plans.size()].id;
            }
            bytes = kzipc::EncodeFrame(frame);
            const std::optional<Frame> decoded = kzipc::DecodeFrame(bytes);
            KZ_FUZZ_CHECK(decoded && decoded->type == frame.type && decoded->words == frame.words);
            // The mask lies between 1 and 255, so the byte really changes. The outcome may still
            // be a valid frame, for instance when an argument byte is hit, which is why the bytes
            // are decoded again below.
            if (kind == 6)
                bytes[input.Byte() % kFrameSize] ^= 1 + input.Byte() % 0xFF;
            if (kind == 7) {  // cut short: the service closes in the middle of a frame
                // The length runs from 1 to kFrameSize - 1, so the piece is neither empty nor a
                // whole frame.
                stream.append(reinterpret_cast<const char*>(bytes.data()),
                              1 + input.Byte() % (kFrameSize - 1));
                return;
            }
        }
        stream.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::optional<Frame> decoded = kzipc::DecodeFrame(bytes);
        if (decoded)
            KZ_FUZZ_CHECK(kzipc::EncodeFrame(*decoded) == bytes);
        // The offending frame is already in the stream, but the loop should end on it, so nothing
        // is expected for it and nothing more is composed.
        if (!decoded || decoded->type != FrameType::kRequest)
            return;
        if (std::optional<Frame> reply = model.Answer(*decoded, ended))
            replies.push_back(*reply);
    }
}

// Runs each input's delivery loop on one thread that lives as long as the process: a thread for
// every input would grow the sanitizers' record of threads without end.
class DeliveryThread {
  public:
    DeliveryThread() : thread_([this] { Serve(); }) {}
    ~DeliveryThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The channel is only borrowed and must stay alive until Join returns. The running flag is set
    // here rather than by the thread, so that a Join made before the thread wakes still waits for
    // this run.
    void Start(kzipc::DeliveryChannel& channel) {
        {
            std::lock_guard lock(mutex_);
            channel_ = &channel;
            running_ = true;
        }
        changed_.notify_all();
    }
    // Waits for the current run to end, not for the thread, which stays ready for the next Start.
    void Join() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !running_; });
    }

  private:
    void Serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return channel_ != nullptr || stopping_; });
            // A channel that was handed over is run even when stopping is set; the thread leaves
            // only with none pending.
            if (channel_ == nullptr)
                return;
            // Clearing the pointer keeps the next wait from running the same channel again.
            kzipc::DeliveryChannel* channel = std::exchange(channel_, nullptr);
            // Run lasts until the channel ends, so the mutex is released for it; otherwise a
            // caller in Start or Join would block on the lock itself.
            lock.unlock();
            channel->Run();
            lock.lock();
            running_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    kzipc::DeliveryChannel* channel_ = nullptr;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest is there
};

platform::LocalSocket& Listener() {
    // One listener serves every input of the process. The scratch root has to be set before RunDir
    // is asked for, so that the socket lands below it.
    static platform::LocalSocket listener = [] {
        kzfuzz::UseScratchMachineRoot();
        KZ_FUZZ_CHECK(platform::MakeDirectories(platform::RunDir()));
        return platform::LocalSocket::Listen(platform::JoinPath(platform::RunDir(), L"fuzz.sock"));
    }();
    KZ_FUZZ_CHECK(listener.IsOpen());
    return listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::LocalSocket& listener = Listener();
    FuzzInput input(data, size);

    std::vector<HandlerPlan> plans(input.Byte() % (kMaxHandlers + 1));
    for (HandlerPlan& plan : plans) {
        plan.id = MessageId(input);
        plan.salt = input.Word();
        plan.action = static_cast<Action>(input.Byte() % 5);
        plan.other = input.Byte() % plans.size();
        plan.registerId = MessageId(input);
    }
    // Declared before the channel and so destroyed after it, since the channel is given raw
    // pointers to these objects. The order, plans first and then spares, is the numbering the
    // model uses.
    std::vector<std::unique_ptr<FuzzHandler>> handlers;
    for (const HandlerPlan& plan : plans)
        handlers.push_back(std::make_unique<FuzzHandler>(plan.salt));
    for (const HandlerPlan& plan : plans)
        handlers.push_back(std::make_unique<FuzzHandler>(~plan.salt));

    // One thread can connect and then accept, because the listening socket queues the connection
    // until it is taken.
    platform::LocalSocket pipe =
        platform::LocalSocket::Connect(platform::JoinPath(platform::RunDir(), L"fuzz.sock"));
    platform::LocalSocket service = listener.Accept();
    KZ_FUZZ_CHECK(pipe.IsOpen() && service.IsOpen());
    kzipc::DeliveryChannel channel(std::move(pipe));

    TableModel model(plans);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // Channel and model register in the same order, so when two plans share an id both must
        // refuse the later one.
        KZ_FUZZ_CHECK(channel.Register(plans[i].id, handlers[i].get()) ==
                      model.Register(plans[i].id, i));
    }
    std::string stream;
    std::vector<Frame> expected;
    // The model plays the whole stream through first; the callbacks set up below need the results
    // it has recorded by then.
    ComposeStream(input, plans, model, stream, expected);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        FuzzHandler* self = handlers[i].get();
        FuzzHandler* other = handlers[plans[i].other].get();
        FuzzHandler* spare = handlers[plans.size() + i].get();
        const HandlerPlan plan = plans[i];
        const platform::HRESULT result = model.ActionResult(i);
        // Runs on the delivery thread in the middle of a request. It refers to the local channel,
        // which is sound because Join comes before the channel goes out of scope.
        self->OnFirstCall([&channel, self, other, spare, plan, result] {
            switch (plan.action) {
                case Action::kWithdrawSelf:
                    KZ_FUZZ_CHECK(channel.Unregister(self) == result);
                    break;
                case Action::kWithdrawOther:
                    KZ_FUZZ_CHECK(channel.Unregister(other) == result);
                    break;
                case Action::kRegister:
                    KZ_FUZZ_CHECK(channel.Register(plan.registerId, spare) == result);
                    break;
                case Action::kShutdown:
                    channel.Shutdown();
                    break;
                case Action::kNone:
                    break;
            }
        });
    }
    KZ_FUZZ_CHECK(service.SendAll(stream.data(), stream.size()));

    static DeliveryThread delivery;
    delivery.Start(channel);
    for (const Frame& reply : expected) {
        // The time limit turns a loop that stops answering into a failed check instead of a hang.
        KZ_FUZZ_CHECK(service.WaitReadable(kReplyTimeoutMs) == platform::WaitResult::kReady);
        FrameBytes bytes;
        KZ_FUZZ_CHECK(service.ReceiveAll(bytes.data(), bytes.size()));
        const std::optional<Frame> got = kzipc::DecodeFrame(bytes);
        KZ_FUZZ_CHECK(got && got->type == FrameType::kReply && got->words == reply.words);
    }
    // If the stream held nothing but whole requests, the loop is still waiting for more, and Join
    // would not return without this. After a handler's own shutdown it is a second call, which
    // must do no harm.
    channel.Shutdown();
    delivery.Join();
    FrameBytes extra;
    // With the loop over, a whole frame left in the socket would be a reply the model did not
    // foresee; the read must fail instead.
    KZ_FUZZ_CHECK(!service.ReceiveAll(extra.data(), extra.size()));
    // Checked only after Join, when the loop can no longer hold a reference. It covers handlers
    // whose registration was refused and spares that were not used, too.
    for (const auto& handler : handlers)
        KZ_FUZZ_CHECK(handler->References() == 0);
    return 0;
}
