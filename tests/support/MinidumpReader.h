// Reads a minidump file on its bytes, at the offsets of the published format, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kztest {

class MinidumpFile {
  public:
    // Checks the signature and that every stream lies inside the file; nothing on failure.
    static std::optional<MinidumpFile> Read(const std::filesystem::path& path);

    struct Stream {
        std::uint32_t type, size, rva;
    };
    struct Thread {
        std::uint32_t threadId;
        std::uint64_t stackStart;
        std::uint32_t stackSize, stackRva;
        std::uint32_t contextSize, contextRva;
    };
    struct Module {
        std::uint64_t base;
        std::uint32_t size;
        std::string name;
        std::string cvRecord;
    };
    struct Range {
        std::uint64_t start, size, fileOffset;
    };
    struct Exception {
        std::uint32_t threadId, code;
        std::uint64_t address;
        std::uint32_t contextRva;
    };

    const std::string& Bytes() const { return bytes_; }
    std::uint64_t Flags() const { return U64(24); }
    const std::vector<Stream>& Streams() const { return streams_; }
    const Stream* Find(std::uint32_t type) const;

    std::vector<Thread> Threads() const;
    std::vector<Module> Modules() const;
    // The memory list's ranges, or the 64-bit memory list's.
    std::vector<Range> MemoryRanges() const;
    std::optional<Exception> ExceptionRecord() const;
    std::uint16_t ProcessorArchitecture() const;

    // Fields of an x86-64 context at rva.
    std::uint32_t ContextFlags(std::uint32_t rva) const { return U32(rva + 0x30); }
    std::uint64_t ContextRsp(std::uint32_t rva) const { return U64(rva + 0x98); }
    std::uint64_t ContextRbp(std::uint32_t rva) const { return U64(rva + 0xA0); }
    std::uint64_t ContextRip(std::uint32_t rva) const { return U64(rva + 0xF8); }

    // The range holding the address, or nothing.
    std::optional<Range> RangeOf(std::uint64_t address) const;
    // The dumped bytes at address, when a range holds all of them.
    std::optional<std::string> MemoryAt(std::uint64_t address, std::size_t size) const;

    std::uint16_t U16(std::uint64_t at) const;
    std::uint32_t U32(std::uint64_t at) const;
    std::uint64_t U64(std::uint64_t at) const;

  private:
    std::string String(std::uint32_t rva) const;

    std::string bytes_;
    std::vector<Stream> streams_;
};

}  // namespace kztest
