// What the dump library sees of its own process: the memory mappings, the threads, and reads of
// the process's memory that fail instead of faulting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace dbghelp {

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool readable = false;
    bool shared = false;
    std::uint64_t offset = 0;
    std::string path;       // empty for anonymous memory; "[stack]" and the like for the kernel's
    bool dontDump = false;  // excluded from dumps by the process (smaps only)

    bool Contains(std::uint64_t address) const { return address >= start && address < end; }
};

// The mappings of a text in the form of /proc/<pid>/maps or /proc/<pid>/smaps.
std::vector<Mapping> ParseMappings(std::string_view text);
// The process's own mappings; withFlags reads smaps, which also tells the excluded regions.
std::optional<std::vector<Mapping>> ReadOwnMappings(bool withFlags);
// The mapping that holds the address, or null.
const Mapping* FindMapping(const std::vector<Mapping>& mappings, std::uint64_t address);

class MemoryReader {
  public:
    MemoryReader();
    bool IsOpen() const { return memory_.IsOpen(); }
    // All size bytes at address, or false when any of them cannot be read.
    bool Read(std::uint64_t address, void* out, std::size_t size);

  private:
    platform::File memory_;
};

struct ThreadState {
    std::uint32_t threadId = 0;
    // Known for a thread that waits (in a system call or otherwise); not for a running one.
    std::optional<std::uint64_t> stackPointer;
    std::optional<std::uint64_t> instructionPointer;
};

// The text of /proc/<pid>/task/<tid>/syscall: "running", or numbers ending in the stack
// pointer and the instruction pointer.
ThreadState ParseThreadSyscall(std::uint32_t threadId, std::string_view text);
// Every thread of the process except the one given.
std::vector<ThreadState> ListOtherThreads(std::uint32_t exceptThreadId);

}  // namespace dbghelp
