// The system's names of the objects of a machine root. Under the default root an object has the
// caller's name as it is; under a root of its own (KZ_ROOT: a test, the demo) the name carries a
// mark of the root after it, so that each root has objects of its own.
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/machine.h"

namespace platform::win32 {

// The mark goes last, so that a "Global\\" or "Local\\" prefix keeps its meaning.
inline std::wstring WithRootMark(const std::wstring& name) {
    const std::wstring root = MachineRoot();
    if (root == kDefaultMachineRoot)
        return name;
    std::uint32_t hash = 2166136261u;  // FNV-1a of the root's UTF-16 units
    for (wchar_t unit : root)
        hash = (hash ^ static_cast<std::uint16_t>(unit)) * 16777619u;
    wchar_t mark[16];
    std::swprintf(mark, sizeof mark / sizeof mark[0], L"@kz%08x", static_cast<unsigned>(hash));
    return name + mark;
}

}  // namespace platform::win32
