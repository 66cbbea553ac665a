/*
 * Loads a whole minidump into memory and decodes it on demand. Read checks the header and copies
 * the stream directory; the accessors then look up their stream with Find and pick fields out of
 * the bytes at fixed offsets. A missing stream gives an empty result, not an error. The integer
 * readers yield 0 beyond the end of the file, so a truncated list entry reads as zeros.
 */
#include "support/MinidumpReader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kztest {
namespace {

// Stored little-endian, these are the characters MDMP.
constexpr std::uint32_t kSignature = 0x504D444D;
constexpr std::uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6,
                        kSystemInfo = 7, kMemory64List = 9;
// Sizes of one entry in the thread, module and 32-bit memory lists; they are the step from entry
// to entry.
constexpr std::uint32_t kThreadBytes = 48, kModuleBytes = 108, kMemoryDescriptorBytes = 16;

std::u16string Utf16(const std::string& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 characters.
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// Enough for the ASCII paths of the tests; other characters become '?'.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

std::optional<MinidumpFile> MinidumpFile::Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    MinidumpFile file;
    file.bytes_.assign(std::istreambuf_iterator<char>(in), {});
    // The header takes 32 bytes, the last 8 being the flags.
    if (file.bytes_.size() < 32 || file.U32(0) != kSignature)
        return std::nullopt;
    std::uint32_t count = file.U32(8);
    std::uint32_t directory = file.U32(12);
    // The sum is done in 64 bits, since a large count times 12 would wrap in 32 and pass the
    // check.
    if (directory + std::uint64_t{count} * 12 > file.bytes_.size())
        return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t at = directory + i * 12ull;
        Stream s{file.U32(at), file.U32(at + 4), file.U32(at + 8)};
        if (std::uint64_t{s.rva} + s.size > file.bytes_.size())
            return std::nullopt;
        file.streams_.push_back(s);
    }
    return file;
}

const MinidumpFile::Stream* MinidumpFile::Find(std::uint32_t type) const {
    for (const Stream& s : streams_) {
        if (s.type == type)
            return &s;
    }
    return nullptr;
}

std::vector<MinidumpFile::Thread> MinidumpFile::Threads() const {
    std::vector<Thread> threads;
    const Stream* s = Find(kThreadList);
    if (s == nullptr)
        return threads;
    std::uint32_t count = U32(s->rva);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries follow the 4-byte count, so the second thread starts at rva + 52.
        std::uint64_t at = s->rva + 4 + i * std::uint64_t{kThreadBytes};
        threads.push_back(
            {U32(at), U64(at + 24), U32(at + 32), U32(at + 36), U32(at + 40), U32(at + 44)});
    }
    return threads;
}

std::vector<MinidumpFile::Module> MinidumpFile::Modules() const {
    std::vector<Module> modules;
    const Stream* s = Find(kModuleList);
    if (s == nullptr)
        return modules;
    std::uint32_t count = U32(s->rva);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t at = s->rva + 4 + i * std::uint64_t{kModuleBytes};
        std::uint32_t cvSize = U32(at + 76);
        std::uint32_t cvRva = U32(at + 80);
        // The name field holds the offset of a string stored elsewhere in the file, and the
        // CodeView record is likewise given by size and offset.
        modules.push_back(
            {U64(at), U32(at + 8), String(U32(at + 20)), bytes_.substr(cvRva, cvSize)});
    }
    return modules;
}

std::vector<MinidumpFile::Range> MinidumpFile::MemoryRanges() const {
    std::vector<Range> ranges;
    if (const Stream* s = Find(kMemoryList)) {
        std::uint32_t count = U32(s->rva);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t at = s->rva + 4 + i * std::uint64_t{kMemoryDescriptorBytes};
            ranges.push_back({U64(at), U32(at + 8), U32(at + 12)});
        }
    }
    if (const Stream* s = Find(kMemory64List)) {
        std::uint64_t count = U64(s->rva);
        // The 64-bit list has no offset per range, only one for the first; the data of the ranges
        // lies end to end. With a base of 0x500 and sizes 0x1000 and 0x2000, the ranges start at
        // 0x500 and 0x1500.
        std::uint64_t data = U64(s->rva + 8);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = s->rva + 16 + i * kMemoryDescriptorBytes;
            ranges.push_back({U64(at), U64(at + 8), data});
            data += U64(at + 8);
        }
    }
    return ranges;
}

std::optional<MinidumpFile::Exception> MinidumpFile::ExceptionRecord() const {
    const Stream* s = Find(kException);
    if (s == nullptr)
        return std::nullopt;
    // The exception record starts at 8 and takes 152 bytes, so the context's size is at 160 and
    // its offset at 164.
    return Exception{U32(s->rva), U32(s->rva + 8), U64(s->rva + 24), U32(s->rva + 164)};
}

std::uint16_t MinidumpFile::ProcessorArchitecture() const {
    const Stream* s = Find(kSystemInfo);
    return s == nullptr ? 0xFFFF : U16(s->rva);
}

std::optional<MinidumpFile::Range> MinidumpFile::RangeOf(std::uint64_t address) const {
    for (const Range& r : MemoryRanges()) {
        // The end is exclusive: a range at 0x1000 of size 0x10 holds 0x100F but not 0x1010.
        // Comparing the distance avoids overflow in start + size.
        if (address >= r.start && address - r.start < r.size)
            return r;
    }
    return std::nullopt;
}

std::optional<std::string> MinidumpFile::MemoryAt(std::uint64_t address, std::size_t size) const {
    auto range = RangeOf(address);
    // Bytes that run on into a neighbouring range are not joined; the request fails.
    if (!range || address + size > range->start + range->size)
        return std::nullopt;
    std::uint64_t at = range->fileOffset + (address - range->start);
    if (at + size > bytes_.size())
        return std::nullopt;
    return bytes_.substr(at, size);
}

std::uint16_t MinidumpFile::U16(std::uint64_t at) const {
    std::uint16_t v = 0;
    // memcpy is used because offsets in the file need not be aligned.
    if (at + sizeof v <= bytes_.size())
        std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
}
std::uint32_t MinidumpFile::U32(std::uint64_t at) const {
    std::uint32_t v = 0;
    if (at + sizeof v <= bytes_.size())
        std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
}
std::uint64_t MinidumpFile::U64(std::uint64_t at) const {
    std::uint64_t v = 0;
    if (at + sizeof v <= bytes_.size())
        std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
}

std::string MinidumpFile::String(std::uint32_t rva) const {
    // The length counts bytes, not characters: 8 means four UTF-16 units.
    std::uint32_t length = U32(rva);
    if (std::uint64_t{rva} + 4 + length > bytes_.size())
        return {};
    return Narrow(Utf16(bytes_.substr(rva + 4, length)));
}

}  // namespace kztest
