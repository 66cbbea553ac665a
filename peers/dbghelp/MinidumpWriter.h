// Writes a minidump of the calling process: system and process information, the threads with
// their stacks, the loaded modules, the memory list and, when given, the exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "MinidumpFormat.h"
#include "interfaces/DbgHelp.h"
#include "platform/file.h"

namespace dbghelp {

struct DumpRequest {
    std::uint32_t dumpType = kMiniDumpNormal;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;     // the calling thread
    DumpContextAmd64 context = {};  // its registers
    std::optional<MinidumpException> exception;
};

struct DumpSummary {
    std::size_t threads = 0;
    std::size_t modules = 0;
    std::size_t memoryRanges = 0;
    std::uint64_t bytes = 0;
};

// Writes from the start of the file. On failure error says why.
std::optional<DumpSummary> WriteMinidump(platform::File& file, const DumpRequest& request,
                                         std::string& error);

}  // namespace dbghelp
