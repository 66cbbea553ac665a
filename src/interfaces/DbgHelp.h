// The dump library "dbghelp.dll" as the log engine uses it: the export MiniDumpWriteDump and the
// records handed to it. The layouts are those of the system's ABI on each build; the exception
// information is packed to 4 bytes, the other records are naturally aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/abi.h"

inline constexpr const wchar_t* kDumpLibraryFileName = L"dbghelp.dll";
inline constexpr const char* kMiniDumpWriteDumpExport = "MiniDumpWriteDump";

// Dump type values (bits).
inline constexpr std::uint32_t kMiniDumpNormal = 0x0;
inline constexpr std::uint32_t kMiniDumpWithFullMemory = 0x2;

inline constexpr std::uint32_t kExceptionBreakpoint = 0x80000003;

// Context flags: one architecture bit and the register groups that are valid.
inline constexpr std::uint32_t kContextX86 = 0x00010000;
inline constexpr std::uint32_t kContextAmd64 = 0x00100000;
inline constexpr std::uint32_t kContextControl = 0x1;   // x86: ebp eip cs eflags esp ss
                                                        // x86-64: cs ss rsp rip eflags
inline constexpr std::uint32_t kContextInteger = 0x2;   // the general registers (x86-64: rbp too)
inline constexpr std::uint32_t kContextSegments = 0x4;  // ds es fs gs

struct DumpContextX86 {
    std::uint32_t contextFlags;
    std::uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
    std::uint8_t floatSave[112];
    std::uint32_t segGs, segFs, segEs, segDs;
    std::uint32_t edi, esi, ebx, edx, ecx, eax;
    std::uint32_t ebp, eip, segCs, eFlags, esp, segSs;
    std::uint8_t extendedRegisters[512];
};
static_assert(offsetof(DumpContextX86, segGs) == 0x8C);
static_assert(offsetof(DumpContextX86, ebp) == 0xB4);
static_assert(offsetof(DumpContextX86, extendedRegisters) == 0xCC);
static_assert(sizeof(DumpContextX86) == 716);

struct alignas(16) DumpContextAmd64 {
    std::uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
    std::uint32_t contextFlags;
    std::uint32_t mxCsr;
    std::uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
    std::uint32_t eFlags;
    std::uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip;
    std::uint8_t fltSave[512];
    std::uint8_t vectorRegister[26 * 16];
    std::uint64_t vectorControl;
    std::uint64_t debugControl;
    std::uint64_t lastBranchToRip, lastBranchFromRip;
    std::uint64_t lastExceptionToRip, lastExceptionFromRip;
};
static_assert(offsetof(DumpContextAmd64, contextFlags) == 0x30);
static_assert(offsetof(DumpContextAmd64, segCs) == 0x38);
static_assert(offsetof(DumpContextAmd64, eFlags) == 0x44);
static_assert(offsetof(DumpContextAmd64, rax) == 0x78);
static_assert(offsetof(DumpContextAmd64, rsp) == 0x98);
static_assert(offsetof(DumpContextAmd64, rip) == 0xF8);
static_assert(offsetof(DumpContextAmd64, fltSave) == 0x100);
static_assert(offsetof(DumpContextAmd64, vectorControl) == 0x4A0);
static_assert(sizeof(DumpContextAmd64) == 1232);

// The context of the machine this build runs on.
using DumpContext = std::conditional_t<sizeof(void*) == 8, DumpContextAmd64, DumpContextX86>;

inline constexpr std::uint32_t kExceptionMaximumParameters = 15;

struct DumpExceptionRecord {
    std::uint32_t exceptionCode;
    std::uint32_t exceptionFlags;
    DumpExceptionRecord* exceptionRecord;  // a chained record, or null
    void* exceptionAddress;
    std::uint32_t numberParameters;
    std::uintptr_t exceptionInformation[kExceptionMaximumParameters];
};

struct DumpExceptionPointers {
    DumpExceptionRecord* exceptionRecord;
    DumpContext* contextRecord;
};

#pragma pack(push, 4)
struct DumpExceptionInformation {
    std::uint32_t threadId;
    DumpExceptionPointers* exceptionPointers;
    std::int32_t clientPointers;  // nonzero: the pointers are addresses in the dumped process
};
#pragma pack(pop)
static_assert(sizeof(DumpExceptionInformation) == 8 + sizeof(void*));

// process: a handle of the process to dump (platform::ProcessHandle); file: the native handle
// of a file open for writing (platform::File::NativeHandle). The user streams and the callback
// are not used by the engine and are passed as null. A standard call; nonzero on success.
using PFN_MiniDumpWriteDump = std::int32_t(KZ_STDCALL*)(
    std::intptr_t process, std::uint32_t processId, std::intptr_t file, std::uint32_t dumpType,
    const DumpExceptionInformation* exceptionParam, const void* userStreamParam,
    const void* callbackParam);
