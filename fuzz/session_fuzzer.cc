// Adoption and use of a shared log session that a hostile process made: the mapping's size and
// every byte of it come from the input, and between the calls of the session's user the other
// process rewrites bytes and counters at will. A session is adopted only when the layout it
// describes fits the mapping; then every append lands in the ring where the write counter said,
// every read copies ring bytes and at most 32 KiB, every post fills the slot of the post
// counter, and nothing outside the ring is written by an append. A session that is not adopted
// does nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "logex/LogSession.h"
#include "logex/ShareLogFile.h"
#include "platform/clock.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "platform/test_hooks.h"

namespace {

using kzfuzz::FuzzInput;
using namespace KZLOGEX;

constexpr const wchar_t* kLogger = L"Fuzz";
constexpr int kMaxOperations = 64;
constexpr std::size_t kMaxPoke = 16;
constexpr std::uint32_t kGuardBytes = 64;  // checked on each side of the ring

std::uint32_t Field(FuzzInput& input, std::uint32_t standard) {
    switch (input.Byte() % 4) {
        case 1:  // a near miss, in whole granules
            return standard +
                   static_cast<std::uint32_t>(static_cast<std::int8_t>(input.Byte())) * 256u;
        case 2:
            return input.Word();
        default:
            return standard;
    }
}

std::size_t MappingSize(FuzzInput& input) {
    switch (input.Byte() % 4) {
        case 1:
            return 1 + input.Below(4096);
        case 2:
            return 1 + input.Below(2 * kSessionBytes);
        case 3:
            return kSessionBytes + input.Below(8192);
        default:
            return kSessionBytes;
    }
}

bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    return offset + size <= limit;
}

class HostileSession {
  public:
    HostileSession(FuzzInput& input, platform::MappedView& view) : input_(input), view_(view) {}

    // Writes the header the input describes; the layout is what a validator would see.
    void WriteHeader() {
        layout_.headerSize = Field(input_, kSessionHeaderBytes);
        layout_.totalSize = Field(input_, kSessionBytes);
        layout_.dataSize = Field(input_, kRingBytes);
        layout_.dataOffset = Field(input_, kRingOffset);
        layout_.writeCounter = Field(input_, 0);
        layout_.messageAreaSize = Field(input_, kMessageAreaBytes);
        layout_.messageAreaOffset = Field(input_, kMessageAreaOffset);
        layout_.postCounter = Field(input_, 0);
        std::memcpy(view_.data(), &layout_, std::min<std::size_t>(sizeof layout_, view_.size()));
    }

    // Whether every access through the layout stays in the mapping, off the header and off the
    // other area.
    bool LayoutIsSafe() const {
        const std::uint64_t size = view_.size();
        const LogSessionHeader& l = layout_;
        return size >= kSessionHeaderBytes && l.dataSize > 0 && l.messageAreaSize >= 16 &&
               l.dataOffset >= kSessionHeaderBytes && Inside(l.dataOffset, l.dataSize, size) &&
               l.messageAreaOffset >= kSessionHeaderBytes &&
               Inside(l.messageAreaOffset, l.messageAreaSize, size) &&
               (Inside(l.dataOffset, l.dataSize, l.messageAreaOffset) ||
                Inside(l.messageAreaOffset, l.messageAreaSize, l.dataOffset));
    }

    void Run(CShareLogFile& file, bool adopted) {
        std::uint32_t readPosition = 0;
        std::uint32_t queueIndex = 0;
        for (int i = 0; i < kMaxOperations && !input_.empty(); ++i) {
            switch (input_.Byte() % 9) {
                case 0:
                    Append(file, adopted);
                    break;
                case 1:
                    Read(file, adopted, readPosition);
                    break;
                case 2:
                    Post(file, adopted);
                    break;
                case 3: {
                    LogQueueMessage message{};
                    if (input_.Flag())
                        queueIndex = input_.Word();
                    const bool got = file.GetMessage(queueIndex, message);
                    KZ_FUZZ_CHECK(adopted || !got);
                    break;
                }
                case 4: {
                    LogQueueMessage message{};
                    const bool found = file.PeekMessage(message);
                    KZ_FUZZ_CHECK(!found || (adopted && message.id == LogMsg_ResumeFile));
                    break;
                }
                case 5:
                    Poke();
                    break;
                case 6:
                    RewriteHeaderWord();
                    break;
                case 7:
                    readPosition = input_.Word();
                    break;
                default:
                    tickOffset_ += input_.Byte();
                    platform::SetTickOffset(tickOffset_);
                    break;
            }
        }
    }

  private:
    LogSessionHeader* Shared() const { return reinterpret_cast<LogSessionHeader*>(view_.data()); }
    bool HeaderVisible() const { return view_.size() >= kSessionHeaderBytes; }

    void StoreWord(std::uint32_t* word, std::uint32_t value) {
        if (HeaderVisible())
            platform::AtomicExchange(word, value);
    }

    // The other process rewrites one header word: a counter, or a layout field that was
    // validated already. Its queue lock stays free: a lock left taken only makes every queue
    // call wait out its timeout.
    void RewriteHeaderWord() {
        constexpr std::size_t kQueueLockWord = offsetof(LogSessionHeader, queueLock) / 4;
        const std::size_t index = input_.Byte() % (kSessionHeaderBytes / 4);
        if (!HeaderVisible() || index == kQueueLockWord)
            return;
        std::uint32_t* word = reinterpret_cast<std::uint32_t*>(view_.data()) + index;
        const std::uint32_t value =
            input_.Flag() ? input_.Word() : platform::AtomicLoad(word) + input_.Byte() - 128;
        platform::AtomicExchange(word, value);
    }

    // The other process rewrites bytes anywhere, most often in the header.
    void Poke() {
        const std::uint32_t offset = input_.Below(
            input_.Flag() ? kSessionHeaderBytes : static_cast<std::uint32_t>(view_.size()));
        if (offset >= view_.size())
            return;
        const std::string_view bytes = input_.Bytes(input_.Byte() % (kMaxPoke + 1));
        const std::size_t n = std::min<std::size_t>(bytes.size(), view_.size() - offset);
        std::memcpy(view_.data() + offset, bytes.data(), n);
        StoreWord(&Shared()->queueLock, 0);
    }

    // length bytes of the ring from position on, continuing at the ring's start.
    std::vector<std::uint8_t> RingBytes(std::uint32_t position, std::uint32_t length) const {
        const std::uint8_t* ring = view_.data() + layout_.dataOffset;
        std::vector<std::uint8_t> out;
        while (out.size() < length) {
            const std::size_t chunk =
                std::min<std::size_t>(length - out.size(), layout_.dataSize - position);
            out.insert(out.end(), ring + position, ring + position + chunk);
            position = 0;
        }
        return out;
    }

    // The bytes just before and just after the ring.
    std::vector<std::uint8_t> Guards() const {
        const std::uint8_t* base = view_.data();
        const std::uint32_t before = std::min(kGuardBytes, layout_.dataOffset);
        const std::uint64_t end = std::uint64_t{layout_.dataOffset} + layout_.dataSize;
        const std::uint64_t after = std::min<std::uint64_t>(kGuardBytes, view_.size() - end);
        std::vector<std::uint8_t> out(base + layout_.dataOffset - before,
                                      base + layout_.dataOffset);
        out.insert(out.end(), base + end, base + end + after);
        return out;
    }

    void Append(CShareLogFile& file, bool adopted) {
        const std::uint32_t length = input_.Below(CShareLogFile::kMaxAppendBytes + 2);
        std::vector<std::uint8_t> line(length);
        const std::uint8_t seed = input_.Byte();
        for (std::uint32_t i = 0; i < length; ++i)
            line[i] = static_cast<std::uint8_t>(seed + i);
        if (!adopted) {
            KZ_FUZZ_CHECK(file.AppendLog(line.data(), length) == 0);
            return;
        }
        const std::uint32_t start = platform::AtomicLoad(&Shared()->writeCounter);
        const std::vector<std::uint8_t> guards = Guards();
        const int written = file.AppendLog(line.data(), length);
        if (length == 0 || length > CShareLogFile::kMaxAppendBytes) {
            KZ_FUZZ_CHECK(written == 0);
            return;
        }
        KZ_FUZZ_CHECK(written == static_cast<int>(length));
        KZ_FUZZ_CHECK(RingBytes(start % layout_.dataSize, length) == line);
        KZ_FUZZ_CHECK(Guards() == guards);
    }

    void Read(CShareLogFile& file, bool adopted, std::uint32_t& position) {
        std::vector<std::uint8_t> buffer(CShareLogFile::kMaxReadBytes);
        std::uint32_t length = 0xFFFFFFFFu;
        const std::uint32_t left = file.Read(position, buffer.data(), length);
        KZ_FUZZ_CHECK(length <= CShareLogFile::kMaxReadBytes);
        if (!adopted) {
            KZ_FUZZ_CHECK(left == 0 && length == 0);
            return;
        }
        KZ_FUZZ_CHECK(left <= layout_.dataSize);
        buffer.resize(length);
        KZ_FUZZ_CHECK(RingBytes((position - length) % layout_.dataSize, length) == buffer);
        // A NUL stands for a byte not written yet: a read never hands one on.
        KZ_FUZZ_CHECK(std::find(buffer.begin(), buffer.end(), 0) == buffer.end());
    }

    void Post(CShareLogFile& file, bool adopted) {
        const LogQueueMessage message{input_.Word(), input_.Word(), input_.Word(), input_.Word()};
        if (!adopted) {
            KZ_FUZZ_CHECK(!file.PostMessage(message));
            return;
        }
        const std::uint32_t posted = platform::AtomicLoad(&Shared()->postCounter);
        KZ_FUZZ_CHECK(file.PostMessage(message));
        const std::uint32_t slots = layout_.messageAreaSize / sizeof(LogQueueMessage);
        LogQueueMessage slot;
        std::memcpy(&slot,
                    view_.data() + layout_.messageAreaOffset +
                        std::size_t{posted % slots} * sizeof(LogQueueMessage),
                    sizeof slot);
        KZ_FUZZ_CHECK(std::memcmp(&slot, &message, sizeof slot) == 0);
        KZ_FUZZ_CHECK(platform::AtomicLoad(&Shared()->postCounter) == posted + 1);
    }

    FuzzInput& input_;
    platform::MappedView& view_;
    LogSessionHeader layout_{};
    std::int64_t tickOffset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);
    const platform::ObjectSecurity security = platform::kSharedObjectSecurity;
    auto mapping = platform::CreateNamedMapping(std::wstring(kLogger) + L"_" + kLogSessionSuffix,
                                                MappingSize(input), &security);
    KZ_FUZZ_CHECK(mapping != nullptr && !mapping->AlreadyExisted());
    auto view = mapping->MapView();
    KZ_FUZZ_CHECK(view != nullptr);
    HostileSession session(input, *view);
    session.WriteHeader();

    CShareLogFile file;
    KZ_FUZZ_CHECK(file.Init(kLogger) == 1);
    const int result = file.CreateImp();
    KZ_FUZZ_CHECK(result == 2 || result == -10);
    const bool adopted = result == 2;
    KZ_FUZZ_CHECK(file.IsAdopted() == adopted);
    KZ_FUZZ_CHECK(!adopted || session.LayoutIsSafe());
    session.Run(file, adopted);
    return 0;
}
