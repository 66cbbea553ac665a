// Writes a minidump of the calling process through the system's dump library, showing the
// calling thread at the point of the call as a breakpoint exception.
#pragma once

#include <cstdint>
#include <string>

#include "platform/module.h"

namespace KZLOGEX {
class CKzLogCtrl;
class CShareLogFile;
}  // namespace KZLOGEX

namespace KZLOGEX {

// The dump library "dbghelp.dll", loaded by full path from the folder of the system's own
// libraries (platform::SystemLibraryDir) on first use and kept until Release (or destruction).
// On Windows that is the system folder whatever the machine root: the dump is always written by
// the system's own dbghelp.dll, also under a test's root, which places none. Elsewhere it is the
// machine root's System32, where a stand-in is placed.
class CDumpLibrarySlot {
  public:
    // The system directory is refused at this length or more.
    static constexpr std::size_t kMaxSystemDirLength = 244;

    CDumpLibrarySlot() = default;
    ~CDumpLibrarySlot() { Release(); }
    CDumpLibrarySlot(const CDumpLibrarySlot&) = delete;
    CDumpLibrarySlot& operator=(const CDumpLibrarySlot&) = delete;

    // The library's handle, loading it if the slot is empty; null when it cannot be loaded.
    platform::ModuleHandle Load();
    void Release();
    bool IsLoaded() const { return module_ != nullptr; }

  private:
    platform::ModuleHandle module_ = nullptr;
};

// Creates the file at path (it must not exist yet) and writes a dump of dumpType (the dump
// library's type value) into it. A file whose dump was not written is deleted again.
bool WriteDump(const std::wstring& path, std::uint32_t dumpType, CDumpLibrarySlot& slot);

// The dump that a trigger statement asks for: with the control block's DumpType 1 a normal dump,
// with 2 one with full memory, otherwise none. The dump goes into a new engine file of the log
// directory and is announced to the monitor as LogMsg_DumpFile (its file key, the statement key
// and the parameter). Returns whether the announcement was posted.
bool DumpOnTrigger(CKzLogCtrl& ctrl, CShareLogFile& session, std::uint32_t statementKey,
                   std::uint32_t parameter);

}  // namespace KZLOGEX
