// Writes a minidump of the calling process through the system's dump library, showing the
// calling thread at the point of the call as a breakpoint exception.
#pragma once

#include <cstdint>
#include <string>

#include "platform/module.h"

namespace KZLOGEX {

// The dump library "dbghelp.dll", loaded from the system directory by full path on first use
// and kept until Release (or destruction).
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

}  // namespace KZLOGEX
