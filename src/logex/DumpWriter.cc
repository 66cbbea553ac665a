#include "logex/DumpWriter.h"

#include <type_traits>

#include "interfaces/DbgHelp.h"
#include "logex/KzLogCtrl.h"
#include "logex/KzLogFileManager.h"
#include "logex/ShareLogFile.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/thread_context.h"

namespace KZLOGEX {
namespace {

// The control block's DumpType values that ask for a dump.
constexpr std::uint32_t kDumpTypeNormal = 1;
constexpr std::uint32_t kDumpTypeFullMemory = 2;

// The flags and segment registers have the same names in both contexts.
template <typename Context>
void FillFlagsAndSegments(const platform::RegisterSnapshot& r, Context& c) {
    c.eFlags = r.eflags;
    c.segCs = r.cs;
    c.segDs = r.ds;
    c.segEs = r.es;
    c.segFs = r.fs;
    c.segGs = r.gs;
    c.segSs = r.ss;
}

// The 32-bit x86 context carries its control registers (0x10001); on x86-64 the frame pointer
// moved into the integer group, and the capture is exact for every general register, so the
// integer group is declared as well. Returns the context's instruction pointer.
template <typename Context>
std::uintptr_t FillContext(const platform::RegisterSnapshot& r, Context& c) {
    FillFlagsAndSegments(r, c);
    // Only the matching branch is compiled for a context type, so each can name registers that the
    // other structure lacks.
    if constexpr (std::is_same_v<Context, DumpContextAmd64>) {
        c.contextFlags = kContextAmd64 | kContextControl | kContextInteger;
        c.rax = r.rax;
        c.rcx = r.rcx;
        c.rdx = r.rdx;
        c.rbx = r.rbx;
        c.rsp = r.rsp;
        c.rbp = r.rbp;
        c.rsi = r.rsi;
        c.rdi = r.rdi;
        c.r8 = r.r8;
        c.r9 = r.r9;
        c.r10 = r.r10;
        c.r11 = r.r11;
        c.r12 = r.r12;
        c.r13 = r.r13;
        c.r14 = r.r14;
        c.r15 = r.r15;
        c.rip = r.rip;
        return c.rip;
    } else {
        // The casts below narrow each captured value to this context's 32-bit fields.
        c.contextFlags = kContextX86 | kContextControl;
        c.eax = static_cast<std::uint32_t>(r.rax);
        c.ecx = static_cast<std::uint32_t>(r.rcx);
        c.edx = static_cast<std::uint32_t>(r.rdx);
        c.ebx = static_cast<std::uint32_t>(r.rbx);
        c.esp = static_cast<std::uint32_t>(r.rsp);
        c.ebp = static_cast<std::uint32_t>(r.rbp);
        c.esi = static_cast<std::uint32_t>(r.rsi);
        c.edi = static_cast<std::uint32_t>(r.rdi);
        c.eip = static_cast<std::uint32_t>(r.rip);
        return c.eip;
    }
}

// Record, context and pointers are locals of this function; that suffices because the library
// finishes the dump before its call returns.
bool WriteThroughLibrary(PFN_MiniDumpWriteDump writeDump, const platform::File& file,
                         std::uint32_t dumpType) {
    DumpContext context = {};
    platform::RegisterSnapshot registers;
    platform::CaptureCallerRegisters(registers);
    const std::uintptr_t address = FillContext(registers, context);

    DumpExceptionRecord record = {};
    record.exceptionCode = kExceptionBreakpoint;
    record.exceptionAddress = reinterpret_cast<void*>(address);
    DumpExceptionPointers pointers = {&record, &context};
    DumpExceptionInformation information = {};
    information.threadId = platform::CurrentThreadId();
    information.exceptionPointers = &pointers;
    // Nonzero says that the pointers above are addresses in the dumped process, which here is the
    // calling process itself.
    information.clientPointers = 1;
    return writeDump(platform::CurrentProcessHandle(), platform::CurrentProcessId(),
                     file.NativeHandle(), dumpType, &information, nullptr, nullptr) != 0;
}

}  // namespace

platform::ModuleHandle CDumpLibrarySlot::Load() {
    if (module_ != nullptr)
        return module_;
    std::wstring path = platform::SystemLibraryDir();
    if (path.empty() || path.size() >= kMaxSystemDirLength)
        return nullptr;
    if (path.back() != platform::kPathSeparator)
        path += platform::kPathSeparator;
    path += kDumpLibraryFileName;
    module_ = platform::LoadModule(path);
    return module_;
}

void CDumpLibrarySlot::Release() {
    // Clearing the handle makes a repeated Release, such as the destructor's, do nothing and lets
    // a later Load fetch the library again.
    if (module_ != nullptr) {
        platform::UnloadModule(module_);
        module_ = nullptr;
    }
}

bool WriteDump(const std::wstring& path, std::uint32_t dumpType, CDumpLibrarySlot& slot) {
    // A new file only: an existing file or a link planted at the path is never written through.
    // A full-memory dump holds the process's secrets, so only its owner may read it.
    platform::File file = platform::File::Open(
        path, platform::FileAccess::kWrite, platform::kShareRead,
        platform::FileDisposition::kCreateNew,
        dumpType == kMiniDumpWithFullMemory ? platform::kFilePrivate : platform::kFileNormal);
    if (!file.IsOpen())
        return false;
    bool written = false;
    if (platform::ModuleHandle library = slot.Load()) {
        auto writeDump = reinterpret_cast<PFN_MiniDumpWriteDump>(
            platform::GetModuleExport(library, kMiniDumpWriteDumpExport));
        if (writeDump != nullptr)
            written = WriteThroughLibrary(writeDump, file, dumpType);
    }
    file.Close();
    if (!written)
        platform::RemoveFile(path);
    return written;
}

bool DumpOnTrigger(CKzLogCtrl& ctrl, CShareLogFile& session, std::uint32_t statementKey,
                   std::uint32_t parameter) {
    const std::uint32_t dumpType = ctrl.GetDumpType();
    // GetDumpType gives 0 while no control block is mapped, so that case also ends here, before a
    // file name is taken.
    if (dumpType != kDumpTypeNormal && dumpType != kDumpTypeFullMemory)
        return false;
    std::optional<EngineFileName> name = CKzLogFileManager::Instance()->NewName(kDumpFileExtension);
    if (!name)
        return false;
    // The library stays loaded until the announcement is posted.
    CDumpLibrarySlot slot;
    // DumpType has its own numbering and must be translated: 1 becomes the library's normal type,
    // 2 its full-memory type.
    const std::uint32_t libraryType =
        dumpType == kDumpTypeFullMemory ? kMiniDumpWithFullMemory : kMiniDumpNormal;
    if (!WriteDump(name->path, libraryType, slot))
        return false;
    // If posting fails the result is false, but the finished dump file stays in the directory.
    return session.PostMessage({LogMsg_DumpFile, name->key, statementKey, parameter});
}

}  // namespace KZLOGEX
