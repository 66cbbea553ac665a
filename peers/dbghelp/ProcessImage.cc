/*
 * Reads the process's own state from /proc/self: mappings, memory and the other threads. The
 * parsers work on plain text and share NextField and ParseHex, while ReadOwnMappings and
 * ListOtherThreads fetch the text for them. Threads keep running meanwhile, so each result is a
 * snapshot that may be out of date when it is used.
 */
#include "ProcessImage.h"

#include <charconv>

#include "platform/machine.h"
#include "platform/text.h"

namespace dbghelp {
namespace {

constexpr const wchar_t* kOwnMaps = L"/proc/self/maps";
constexpr const wchar_t* kOwnSmaps = L"/proc/self/smaps";
constexpr const wchar_t* kOwnMemory = L"/proc/self/mem";
constexpr const wchar_t* kOwnTasks = L"/proc/self/task";
constexpr std::string_view kVmFlags = "VmFlags:";
constexpr std::string_view kDontDumpFlag = "dd";

// Cuts the next space-separated field off the front of line, which keeps the rest. An empty result
// means that nothing but spaces was left.
std::string_view NextField(std::string_view& line) {
    std::size_t begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    std::size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// The whole text must be hexadecimal, with or without 0x, as maps writes it without and syscall
// with it. On failure value may already have changed: "12-" stores 0x12 and returns false.
bool ParseHex(std::string_view text, std::uint64_t& value) {
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "start-end perms offset dev inode [path]"
std::optional<Mapping> ParseMappingLine(std::string_view line) {
    std::string_view range = NextField(line);
    std::string_view perms = NextField(line);
    std::string_view offset = NextField(line);
    NextField(line);  // device
    NextField(line);  // inode
    std::size_t dash = range.find('-');
    Mapping m;
    // Also rejects the attribute lines of smaps: "Size: 4 kB" has no dash in its first field.
    // "7f00-8f00 r-xp 1000 08:01 42 /lib/x" gives start 0x7f00, end 0x8f00 and offset 0x1000.
    if (dash == std::string_view::npos || perms.size() != 4 ||
        !ParseHex(range.substr(0, dash), m.start) || !ParseHex(range.substr(dash + 1), m.end) ||
        !ParseHex(offset, m.offset) || m.end <= m.start)
        return std::nullopt;
    m.readable = perms[0] == 'r';
    m.shared = perms[3] == 's';
    // The path is the rest of the line and not a field, because it may contain spaces.
    std::size_t path = line.find_first_not_of(' ');
    if (path != std::string_view::npos)
        m.path = line.substr(path);
    return m;
}

bool HasDontDumpFlag(std::string_view flags) {
    for (std::string_view flag = NextField(flags); !flag.empty(); flag = NextField(flags)) {
        if (flag == kDontDumpFlag)
            return true;
    }
    return false;
}

}  // namespace

// A flags line belongs to the mapping parsed last before it, so the order of the lines matters.
// Lines of neither kind are dropped, and text from maps leaves dontDump false.
std::vector<Mapping> ParseMappings(std::string_view text) {
    std::vector<Mapping> mappings;
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.starts_with(kVmFlags)) {
            if (!mappings.empty())
                mappings.back().dontDump = HasDontDumpFlag(line.substr(kVmFlags.size()));
        } else if (auto mapping = ParseMappingLine(line)) {
            mappings.push_back(std::move(*mapping));
        }
    }
    return mappings;
}

std::optional<std::vector<Mapping>> ReadOwnMappings(bool withFlags) {
    auto text = platform::ReadWholeFile(withFlags ? kOwnSmaps : kOwnMaps);
    if (!text)
        return std::nullopt;
    return ParseMappings(*text);
}

// The result points into the vector and holds only as long as the vector is unchanged.
const Mapping* FindMapping(const std::vector<Mapping>& mappings, std::uint64_t address) {
    for (const Mapping& m : mappings) {
        if (m.Contains(address))
            return &m;
    }
    return nullptr;
}

// Through this file the kernel answers a bad address with an error, where a direct access would
// raise a signal. A failed open is not reported here; IsOpen tells it and Read then fails.
MemoryReader::MemoryReader()
    : memory_(platform::File::Open(kOwnMemory, platform::FileAccess::kRead,
                                   platform::kShareRead | platform::kShareWrite,
                                   platform::FileDisposition::kOpenExisting)) {}

// Seek and read are two steps on one file position, so threads must not share a reader without a
// lock. After a failure out may be partly filled.
bool MemoryReader::Read(std::uint64_t address, void* out, std::size_t size) {
    if (size == 0)
        return true;
    // The seek offset is signed, so an address in the upper half, such as 0xffffffffff600000, is
    // refused before it turns negative.
    if (!memory_.IsOpen() || address > static_cast<std::uint64_t>(INT64_MAX) ||
        !memory_.Seek(static_cast<std::int64_t>(address), platform::SeekFrom::kBegin))
        return false;
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    // A read may stop short, for instance where a mapping ends; only an error or zero bytes means
    // that the rest is unreadable.
    while (done < size) {
        auto n = memory_.Read(bytes + done, size - done);
        if (!n || *n == 0)
            return false;
        done += *n;
    }
    return true;
}

ThreadState ParseThreadSyscall(std::uint32_t threadId, std::string_view text) {
    ThreadState state;
    state.threadId = threadId;
    std::vector<std::string_view> fields;
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    for (std::string_view field = NextField(text); !field.empty(); field = NextField(text))
        fields.push_back(field);
    std::uint64_t sp = 0;
    std::uint64_t pc = 0;
    // A thread waiting outside a system call shows just "-1", the stack pointer and the
    // instruction pointer, hence at least three fields; "running" is one. The locals make sure
    // that both values are set or neither.
    if (fields.size() >= 3 && ParseHex(fields[fields.size() - 2], sp) &&
        ParseHex(fields.back(), pc)) {
        state.stackPointer = sp;
        state.instructionPointer = pc;
    }
    return state;
}

std::vector<ThreadState> ListOtherThreads(std::uint32_t exceptThreadId) {
    std::vector<ThreadState> threads;
    auto names = platform::ListDirectory(kOwnTasks);
    if (!names)
        return threads;
    for (const std::wstring& name : *names) {
        std::string digits = platform::WideToUtf8(name);
        std::uint32_t id = 0;
        if (!platform::ParseDecimal(digits, id) || id == exceptThreadId)
            continue;
        auto text = platform::ReadWholeFile(
            platform::JoinPath(platform::JoinPath(kOwnTasks, name), L"syscall"));
        // A thread may end between the listing and this read; it then stays in the list with its
        // id alone.
        threads.push_back(text ? ParseThreadSyscall(id, *text) : ThreadState{id, {}, {}});
    }
    return threads;
}

}  // namespace dbghelp
