// The export MiniDumpWriteDump: checks what the caller hands over, takes the exception record
// and context out of the process's memory and writes the dump.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <type_traits>

#include "MinidumpWriter.h"
#include "PeerJournal.h"
#include "ProcessImage.h"
#include "interfaces/DbgHelp.h"
#include "platform/abi.h"
#include "platform/process.h"
#include "platform/thread_context.h"

namespace {

constexpr const wchar_t* kJournalFile = L"dbghelp.log";
// A dump type with a bit outside this mask is refused rather than trimmed, so a caller does not
// get less than it asked for without knowing.
constexpr std::uint32_t kSupportedDumpTypes = kMiniDumpNormal | kMiniDumpWithFullMemory;

// Returns the export's failure value, so that a check can end the call in one statement. It is
// used only before WriteMinidump runs, while nothing has been written to the caller's file.
std::int32_t Refuse(const std::string& reason) {
    kzpeer::AppendJournalLine(kJournalFile, "MiniDumpWriteDump refused: " + reason);
    return 0;
}

// The exception record and context that the caller's information points at; read through the
// process's memory, so that a bad pointer fails the call instead of the process.
bool ReadException(const DumpExceptionInformation& information, dbghelp::DumpRequest& request,
                   std::uint32_t& exceptionCode, std::string& error) {
    dbghelp::MemoryReader memory;
    DumpExceptionPointers pointers = {};
    DumpExceptionRecord record = {};
    // The order matters: the addresses of the record and the context are known only once the first
    // read has filled pointers, and a failed read stops the chain. The context goes straight into
    // the request, so after a failure the request must be dropped, as the export does.
    if (!memory.Read(reinterpret_cast<std::uintptr_t>(information.exceptionPointers), &pointers,
                     sizeof pointers) ||
        !memory.Read(reinterpret_cast<std::uintptr_t>(pointers.exceptionRecord), &record,
                     sizeof record) ||
        !memory.Read(reinterpret_cast<std::uintptr_t>(pointers.contextRecord), &request.context,
                     sizeof request.context)) {
        error = "the exception information cannot be read";
        return false;
    }
    if ((request.context.contextFlags & kContextAmd64) == 0) {
        error = "the context is not an x86-64 context";
        return false;
    }
    // The code is kept twice: the caller gets the original for the journal, the dump gets the
    // signal. An access violation, 0xC0000005, is journalled as exception=0xc0000005 signal=11 and
    // stored in the dump as 11.
    exceptionCode = record.exceptionCode;
    dbghelp::MinidumpException exception = {};
    exception.exceptionCode = dbghelp::SignalOfException(record.exceptionCode);
    exception.exceptionFlags = record.exceptionFlags;
    exception.exceptionRecord = reinterpret_cast<std::uintptr_t>(record.exceptionRecord);
    exception.exceptionAddress = reinterpret_cast<std::uintptr_t>(record.exceptionAddress);
    // The count comes from the caller's record and may be anything; the cap bounds the copy loop
    // below.
    exception.numberParameters = std::min(record.numberParameters, kExceptionMaximumParameters);
    for (std::uint32_t i = 0; i < exception.numberParameters; ++i)
        exception.exceptionInformation[i] = record.exceptionInformation[i];
    request.exception = exception;
    // The thread named here need not be the one making the call. The writer puts it first in the
    // thread list and gives it the context read above.
    request.threadId = information.threadId;
    return true;
}

// Without exception information the dump shows the caller of this export.
void CaptureCaller(dbghelp::DumpRequest& request) {
    platform::RegisterSnapshot registers;
    platform::CaptureCallerRegisters(registers);
    request.threadId = platform::CurrentThreadId();
    // The flags tell a reader which registers are valid. Only the control group is filled, so the
    // general registers stay unmarked. The stack copy later starts at the rsp set here.
    request.context.contextFlags = kContextAmd64 | kContextControl;
    request.context.rsp = registers.rsp;
    request.context.rip = registers.rip;
    request.context.eFlags = registers.eflags;
    request.context.segCs = registers.cs;
    request.context.segSs = registers.ss;
}

std::string Hex(std::uint32_t value) {
    // The longest result, 0xffffffff, takes 10 characters and a NUL.
    char text[16];
    std::snprintf(text, sizeof text, "0x%" PRIx32, value);
    return text;
}

}  // namespace

extern "C" KZ_EXPORT std::int32_t KZ_STDCALL
MiniDumpWriteDump(std::intptr_t process, std::uint32_t processId, std::intptr_t file,
                  std::uint32_t dumpType, const DumpExceptionInformation* exceptionParam,
                  const void* userStreamParam, const void* callbackParam) {
    static_assert(std::is_same_v<decltype(&MiniDumpWriteDump), PFN_MiniDumpWriteDump>);
    // Handle and id must both name this process, because the writer reads its own mappings and
    // memory and could not serve another process.
    if (process != platform::CurrentProcessHandle() || processId != platform::CurrentProcessId())
        return Refuse("only the calling process can be dumped");
    if ((dumpType & ~kSupportedDumpTypes) != 0)
        return Refuse("unsupported dump type " + Hex(dumpType));
    if (userStreamParam != nullptr || callbackParam != nullptr)
        return Refuse("user streams and callbacks are not supported");
    // The dump is written through a duplicate, so the caller's own handle stays open when out is
    // closed on return.
    platform::File out = platform::File::Duplicate(file);
    if (!out.IsOpen())
        return Refuse("not a file handle");

    dbghelp::DumpRequest request;
    request.dumpType = dumpType;
    request.processId = processId;
    std::string error;
    std::uint32_t exceptionCode = 0;
    if (exceptionParam != nullptr) {
        if (!ReadException(*exceptionParam, request, exceptionCode, error))
            return Refuse(error);
    } else {
        CaptureCaller(request);
    }
    // From here on a failure is journalled as "failed" instead of "refused", and the file may
    // already hold part of a dump.
    auto summary = dbghelp::WriteMinidump(out, request, error);
    if (!summary) {
        kzpeer::AppendJournalLine(kJournalFile, "MiniDumpWriteDump failed: " + error);
        return 0;
    }
    std::string line = "MiniDumpWriteDump pid=" + std::to_string(processId) +
                       " type=" + Hex(dumpType) + " thread=" + std::to_string(request.threadId);
    // The request has an exception exactly when exceptionParam was given, since ReadException sets
    // it before it returns true; the dereference relies on that. Its exceptionCode is by now the
    // signal number.
    if (exceptionParam != nullptr)
        line += " exception=" + Hex(exceptionCode) +
                " signal=" + std::to_string(request.exception->exceptionCode);
    line += " threads=" + std::to_string(summary->threads) +
            " modules=" + std::to_string(summary->modules) +
            " memory_ranges=" + std::to_string(summary->memoryRanges) +
            " bytes=" + std::to_string(summary->bytes);
    kzpeer::AppendJournalLine(kJournalFile, line);
    return 1;
}
