/*
 * Writes a minidump of the running process into an open file in one forward pass. WriteMinidump
 * reads the memory mappings, keeps room at the start for the header and stream directory, appends
 * the streams through DumpSink and fills in the front last, when their offsets are known. In the
 * thread and module streams, contexts, stacks and names go out before the list that points at
 * them. MemoryCopier supplies stack and region bytes, ending at the first unreadable page. Write
 * errors stick in the sink and are checked once at the end.
 */
#include "MinidumpWriter.h"

#include <cpuid.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "ModuleImages.h"
#include "ProcessImage.h"
#include "platform/text.h"

namespace dbghelp {
namespace {

constexpr std::uint64_t kPageBytes = 0x1000;
constexpr std::size_t kCopyChunkBytes = 0x100000;
// Five streams are written for every dump and a sixth for an exception. Another stream needs a
// higher number here, or the directory would overwrite the data that follows it.
constexpr std::size_t kMaxStreams = 6;
constexpr const wchar_t* kOsRelease = L"/proc/sys/kernel/osrelease";

// Appends records to the dump file and remembers whether every write succeeded.
class DumpSink {
  public:
    explicit DumpSink(platform::File& file) : file_(file) {}

    std::uint64_t Offset() const { return offset_; }
    bool Ok() const { return ok_; }

    // Returns where the data starts. After a failure nothing more is written but the offset still
    // advances, so callers can go on without checks and leave the verdict to Ok().
    std::uint64_t Append(const void* data, std::size_t size) {
        std::uint64_t at = offset_;
        if (ok_ && size > 0)
            ok_ = file_.Write(data, size).has_value();
        offset_ += size;
        return at;
    }
    template <typename Record>
    LocationDescriptor AppendRecord(const Record& record) {
        return Location(Append(&record, sizeof record), sizeof record);
    }
    template <typename Item>
    LocationDescriptor AppendList(const std::vector<Item>& items) {
        // The count is followed directly by the items, without padding. Three memory descriptors
        // take 4 + 3 * 16 = 52 bytes; an empty list is just a zero count.
        auto count = static_cast<std::uint32_t>(items.size());
        std::uint64_t at = Append(&count, sizeof count);
        Append(items.data(), items.size() * sizeof(Item));
        return Location(at, offset_ - at);
    }
    // A MINIDUMP_STRING: byte count, UTF-16LE text, NUL.
    std::uint32_t AppendString(std::string_view utf8) {
        std::string text = platform::WideToUtf16Le(platform::Utf8ToWide(utf8));
        // The count is taken before the NUL is added and leaves it out: "Linux" stores 10 and is
        // followed by 12 bytes.
        auto bytes = static_cast<std::uint32_t>(text.size());
        std::uint64_t at = Append(&bytes, sizeof bytes);
        text.append(2, '\0');
        Append(text.data(), text.size());
        return Rva(at);
    }
    // Writes real zeros instead of seeking ahead, so that the file position and offset_ stay
    // equal.
    void Reserve(std::size_t size) {
        std::vector<char> zeros(size);
        Append(zeros.data(), zeros.size());
    }
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
        if (!ok_)
            return;
        // The last seek returns to the end of the data, where the next Append must continue;
        // offset_ itself does not change.
        ok_ = file_.Seek(static_cast<std::int64_t>(offset), platform::SeekFrom::kBegin) &&
              file_.Write(data, size) &&
              file_.Seek(static_cast<std::int64_t>(offset_), platform::SeekFrom::kBegin);
    }

    // Everything but the full dump's memory lies below 4 GiB, where 32-bit RVAs reach.
    std::uint32_t Rva(std::uint64_t offset) {
        // An offset such as 0x100000010 would be stored as 0x10 and point at the wrong data, so it
        // fails the whole dump.
        if (offset > UINT32_MAX)
            ok_ = false;
        return static_cast<std::uint32_t>(offset);
    }
    LocationDescriptor Location(std::uint64_t offset, std::uint64_t size) {
        if (size > UINT32_MAX)
            ok_ = false;
        return {static_cast<std::uint32_t>(size), Rva(offset)};
    }

  private:
    platform::File& file_;
    // Equals the file position between calls while ok_ holds, provided that the file stood at 0
    // when the sink was made.
    std::uint64_t offset_ = 0;
    bool ok_ = true;
};

// Copies readable memory through one buffer, made once per dump rather than once per region.
class MemoryCopier {
  public:
    explicit MemoryCopier(MemoryReader& memory) : memory_(memory), buffer_(kCopyChunkBytes) {}

    // Hands the readable start of [start, end) to out in chunks and returns its length; the copy
    // ends at the first page that cannot be read.
    std::uint64_t CopyReadablePrefix(std::uint64_t start, std::uint64_t end,
                                     const std::function<void(const char*, std::size_t)>& out) {
        // start must not lie above end, since the lengths are unsigned differences.
        std::uint64_t at = start;
        while (at < end) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, end - at));
            if (memory_.Read(at, buffer_.data(), n)) {
                out(buffer_.data(), n);
                at += n;
                continue;
            }
            // A failed chunk may still begin with readable pages, so it is read again page by page
            // to find where they end.
            std::size_t good = 0;
            while (good < n) {
                // The first step only reaches the next page boundary: from 0x7010 it reads 0xFF0
                // bytes, then whole pages from 0x8000.
                std::size_t page = static_cast<std::size_t>(
                    std::min<std::uint64_t>(kPageBytes - (at + good) % kPageBytes, n - good));
                if (!memory_.Read(at + good, buffer_.data() + good, page))
                    break;
                good += page;
            }
            out(buffer_.data(), good);
            // Earlier chunks count too: one full chunk and then three good pages give 0x103000.
            return at + good - start;
        }
        return end - start;
    }

  private:
    MemoryReader& memory_;
    // Overwritten by the next chunk, so out must use or copy its data before it returns.
    std::vector<char> buffer_;
};

struct ThreadRecord {
    std::uint32_t threadId = 0;
    DumpContextAmd64 context = {};
    std::uint64_t stackStart = 0;
    std::vector<char> stack;
};

// The stack from the stack pointer to the end of its mapping.
std::vector<char> ReadStack(const std::vector<Mapping>& mappings, MemoryCopier& copier,
                            std::uint64_t stackPointer) {
    std::vector<char> stack;
    // The stack grows downwards, so the part in use runs from the stack pointer up to the end of
    // the mapping. A pointer into no mapping or an unreadable one gives an empty stack, and the
    // thread is still listed.
    const Mapping* region = FindMapping(mappings, stackPointer);
    if (region == nullptr || !region->readable)
        return stack;
    copier.CopyReadablePrefix(stackPointer, region->end, [&](const char* data, std::size_t n) {
        stack.insert(stack.end(), data, data + n);
    });
    return stack;
}

std::vector<ThreadRecord> CollectThreads(const DumpRequest& request,
                                         const std::vector<Mapping>& mappings,
                                         MemoryCopier& copier) {
    std::vector<ThreadRecord> threads;
    ThreadRecord caller{request.threadId, request.context, request.context.rsp, {}};
    caller.stack = ReadStack(mappings, copier, caller.stackStart);
    // The requested thread must stay first: WriteThreadList takes the first entry's context for
    // the exception stream, and its front() needs a list that is not empty.
    threads.push_back(std::move(caller));
    // A waiting thread shows its stack and instruction pointers only; a running one nothing.
    for (const ThreadState& state : ListOtherThreads(request.threadId)) {
        ThreadRecord t;
        t.threadId = state.threadId;
        // With the architecture bit alone, a reader knows that no register group is valid.
        t.context.contextFlags = kContextAmd64;
        // Only the stack pointer is tested, so a ThreadState that has one must have an instruction
        // pointer too.
        if (state.stackPointer) {
            t.context.contextFlags |= kContextControl;
            t.context.rsp = *state.stackPointer;
            t.context.rip = *state.instructionPointer;
            // Threads of a 64-bit Linux process run with the same code and stack selectors, so the
            // requested thread's values serve here.
            t.context.segCs = request.context.segCs;
            t.context.segSs = request.context.segSs;
            t.stackStart = *state.stackPointer;
            t.stack = ReadStack(mappings, copier, t.stackStart);
        }
        threads.push_back(std::move(t));
    }
    return threads;
}

// "6.1.0-13-amd64" gives 6, 1, 0.
void ParseKernelRelease(std::string_view release, SystemInfo& info) {
    std::uint32_t* parts[] = {&info.majorVersion, &info.minorVersion, &info.buildNumber};
    const char* at = release.data();
    const char* end = release.data() + release.size();
    for (std::uint32_t* part : parts) {
        // The number is stored before the check for a dot, so the 0 of "0-13" is kept although a
        // '-' ends it. Parts that are absent keep the caller's zeros.
        auto result = std::from_chars(at, end, *part);
        if (result.ec != std::errc() || result.ptr == end || *result.ptr != '.') {
            break;
        }
        at = result.ptr + 1;
    }
}

LocationDescriptor WriteSystemInfo(DumpSink& sink) {
    SystemInfo info = {};
    info.processorArchitecture = kProcessorArchitectureAmd64;
    // hardware_concurrency may give 0 when the number is unknown, which becomes 1; 384 becomes
    // 255, the most the one-byte field can hold.
    info.numberOfProcessors = static_cast<std::uint8_t>(
        std::min(255u, std::max(1u, std::thread::hardware_concurrency())));
    info.platformId = kPlatformIdLinux;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // CPUID returns the vendor text in the order ebx, edx, ecx.
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.versionInformation = eax;
        info.featureInformation = edx;
        // Extended family bits count only for family 0xF, extended model bits from family 6 up.
        // For eax 0x906EA the family is 6, the model 0x9E and the stepping 0xA, which gives the
        // revision 0x9E0A.
        unsigned family = (eax >> 8) & 0xF;
        unsigned model = (eax >> 4) & 0xF;
        if (family == 0xF)
            family += (eax >> 20) & 0xFF;
        if (family >= 0x6)
            model |= ((eax >> 16) & 0xF) << 4;
        info.processorLevel = static_cast<std::uint16_t>(family);
        info.processorRevision = static_cast<std::uint16_t>((model << 8) | (eax & 0xF));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        info.amdExtendedCpuFeatures = edx;
    // If the file cannot be read, the version numbers stay 0 and the text is just "Linux ".
    std::string release = platform::ReadWholeFile(kOsRelease).value_or("");
    while (!release.empty() && (release.back() == '\n' || release.back() == '\0'))
        release.pop_back();
    ParseKernelRelease(release, info);
    info.csdVersionRva = sink.AppendString("Linux " + release);
    return sink.AppendRecord(info);
}

LocationDescriptor WriteMiscInfo(DumpSink& sink, std::uint32_t processId) {
    MiscInfo info = {};
    info.sizeOfInfo = sizeof info;
    // Marks the process id as the valid field; the times stay zero and unmarked.
    info.flags1 = kMiscInfoProcessId;
    info.processId = processId;
    return sink.AppendRecord(info);
}

// The threads' contexts and stacks, then the list; stacks gives the stack descriptors.
LocationDescriptor WriteThreadList(DumpSink& sink, const std::vector<ThreadRecord>& threads,
                                   std::vector<MemoryDescriptor>& stacks,
                                   LocationDescriptor& callerContext) {
    std::vector<MinidumpThread> list;
    for (const ThreadRecord& t : threads) {
        MinidumpThread entry = {};
        entry.threadId = t.threadId;
        entry.threadContext = sink.AppendRecord(t.context);
        entry.stack.startOfMemoryRange = t.stackStart;
        entry.stack.memory =
            sink.Location(sink.Append(t.stack.data(), t.stack.size()), t.stack.size());
        // In a normal dump these descriptors become the memory list, so both lists point at the
        // same stored stack bytes. Empty stacks would add ranges without data.
        if (!t.stack.empty())
            stacks.push_back(entry.stack);
        list.push_back(entry);
    }
    callerContext = list.front().threadContext;
    return sink.AppendList(list);
}

LocationDescriptor WriteModuleList(DumpSink& sink, const std::vector<ModuleImage>& modules) {
    std::vector<MinidumpModule> list;
    for (const ModuleImage& m : modules) {
        MinidumpModule entry = {};
        entry.baseOfImage = m.base;
        entry.sizeOfImage = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.size, UINT32_MAX));
        // Only the signature is set; the version numbers stay zero.
        entry.versionInfo.signature = kFixedFileInfoSignature;
        entry.moduleNameRva = sink.AppendString(m.path);
        if (!m.buildId.empty()) {
            // The signature and the id form one record: a 20-byte build id gives 24 bytes. Without
            // an id the descriptor stays zero.
            std::uint64_t at = sink.Append(&kCvSignatureElfBuildId, sizeof kCvSignatureElfBuildId);
            sink.Append(m.buildId.data(), m.buildId.size());
            entry.cvRecord = sink.Location(at, sink.Offset() - at);
        }
        list.push_back(entry);
    }
    return sink.AppendList(list);
}

bool BelongsToFullDump(const Mapping& m) {
    // Governs the full memory list only; ReadStack asks just for readable memory, so a stack that
    // fails this test is still written with its thread.
    return m.readable && !m.shared && !m.dontDump;
}

// The list sits before the memory it describes (room for one range per region is kept), so that
// every stream stays within reach of 32-bit RVAs however large the memory is.
LocationDescriptor WriteMemory64List(DumpSink& sink, const std::vector<Mapping>& mappings,
                                     MemoryCopier& copier, std::size_t& ranges) {
    std::vector<const Mapping*> regions;
    for (const Mapping& m : mappings) {
        if (BelongsToFullDump(m))
            regions.push_back(&m);
    }
    const std::uint64_t listAt = sink.Offset();
    // A count and a base offset come first, then 16 bytes per region: three regions reserve 16 +
    // 48 = 64 bytes.
    const std::size_t listBytes =
        2 * sizeof(std::uint64_t) + regions.size() * sizeof(MemoryDescriptor64);
    sink.Reserve(listBytes);
    // The descriptors carry no offsets of their own. A reader adds up their sizes from this base,
    // so the regions' bytes must follow in list order without gaps.
    const std::uint64_t baseRva = sink.Offset();
    std::vector<MemoryDescriptor64> descriptors;
    for (const Mapping* region : regions) {
        std::uint64_t copied = copier.CopyReadablePrefix(
            region->start, region->end,
            [&](const char* data, std::size_t n) { sink.Append(data, n); });
        if (copied > 0)
            descriptors.push_back({region->start, copied});
    }
    const std::uint64_t head[2] = {descriptors.size(), baseRva};
    const std::size_t descriptorBytes = descriptors.size() * sizeof(MemoryDescriptor64);
    sink.WriteAt(listAt, head, sizeof head);
    sink.WriteAt(listAt + sizeof head, descriptors.data(), descriptorBytes);
    ranges = descriptors.size();
    // Covers only the descriptors in use: if one of three regions cannot be read, the list is 48
    // bytes and the last 16 reserved bytes stay zero.
    return sink.Location(listAt, sizeof head + descriptorBytes);
}

}  // namespace

std::optional<DumpSummary> WriteMinidump(platform::File& file, const DumpRequest& request,
                                         std::string& error) {
    const bool fullMemory = (request.dumpType & kMiniDumpWithFullMemory) != 0;
    auto mappings = ReadOwnMappings(fullMemory);
    MemoryReader memory;
    if (!mappings || !memory.IsOpen()) {
        error = "the process's mappings or memory cannot be read";
        return std::nullopt;
    }
    // The sink counts from 0, so its offsets are true RVAs only if writing begins at the start of
    // the file.
    if (!file.Seek(0, platform::SeekFrom::kBegin)) {
        error = "the file cannot be written";
        return std::nullopt;
    }
    DumpSink sink(file);
    MemoryCopier copier(memory);
    std::vector<StreamDirectoryEntry> directory;
    // Reserves 32 + 6 * 12 = 104 bytes, so stream data starts at offset 104; with five streams the
    // last 12 bytes stay zero.
    sink.Reserve(sizeof(MinidumpHeader) + kMaxStreams * sizeof(StreamDirectoryEntry));

    directory.push_back({kSystemInfoStream, WriteSystemInfo(sink)});
    directory.push_back({kMiscInfoStream, WriteMiscInfo(sink, request.processId)});

    const std::vector<ThreadRecord> threads = CollectThreads(request, *mappings, copier);
    std::vector<MemoryDescriptor> stacks;
    LocationDescriptor callerContext = {};
    directory.push_back({kThreadListStream, WriteThreadList(sink, threads, stacks, callerContext)});
    if (request.exception) {
        ExceptionStream exception = {};
        exception.threadId = request.threadId;
        exception.exceptionRecord = *request.exception;
        // Points at the context already written for the first thread instead of storing it twice.
        exception.threadContext = callerContext;
        directory.push_back({kExceptionStream, sink.AppendRecord(exception)});
    }
    const std::vector<ModuleImage> modules = FindModules(*mappings, memory);
    directory.push_back({kModuleListStream, WriteModuleList(sink, modules)});

    DumpSummary summary;
    summary.threads = threads.size();
    summary.modules = modules.size();
    if (fullMemory) {
        // Full memory must be the last stream: data appended after it could lie beyond 4 GiB,
        // where Rva fails the dump.
        directory.push_back({kMemory64ListStream,
                             WriteMemory64List(sink, *mappings, copier, summary.memoryRanges)});
    } else {
        directory.push_back({kMemoryListStream, sink.AppendList(stacks)});
        summary.memoryRanges = stacks.size();
    }

    MinidumpHeader header = {};
    header.signature = kMinidumpSignature;
    header.version = kMinidumpVersion;
    header.numberOfStreams = static_cast<std::uint32_t>(directory.size());
    header.streamDirectoryRva = sizeof header;
    header.timeDateStamp = static_cast<std::uint32_t>(std::time(nullptr));
    header.flags = request.dumpType;
    std::vector<char> front(sizeof header + directory.size() * sizeof(StreamDirectoryEntry));
    std::memcpy(front.data(), &header, sizeof header);
    std::memcpy(front.data() + sizeof header, directory.data(),
                directory.size() * sizeof(StreamDirectoryEntry));
    // Until this write the file begins with zeros instead of the signature, so a dump that breaks
    // off earlier does not pass for a complete one.
    sink.WriteAt(0, front.data(), front.size());
    if (!sink.Ok()) {
        error = "writing the file failed";
        return std::nullopt;
    }
    // WriteAt leaves the offset alone, so this is the full length of the dump.
    summary.bytes = sink.Offset();
    return summary;
}

}  // namespace dbghelp
