// System strings on Windows are OLE automation's own BSTRs: oleaut32 allocates and frees them,
// with the layout of system_string.h, so that a string passes between the layer's modules and
// any other module of the process (a library of the client that knows only oleaut32).
#include "platform/system_string.h"

#include <cstring>
#include <limits>

#include "platform/win32/windows.h"

#include <oleauto.h>

namespace platform {

static_assert(sizeof(OLECHAR) == sizeof(char16_t));

SysString AllocSysString(const char16_t* text, std::uint32_t length) {
    // The count, the units and the terminator must fit 32 bits; oleaut32 adds its own bound.
    constexpr std::uint32_t kMaxLength =
        (std::numeric_limits<std::uint32_t>::max() - sizeof(std::uint32_t) - sizeof(char16_t)) /
        sizeof(char16_t);
    if (length > kMaxLength)
        return nullptr;
    BSTR made = ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text), length);
    if (made == nullptr)
        return nullptr;
    // Without text oleaut32 leaves the units as they were; the layer's are zeros.
    if (text == nullptr)
        std::memset(made, 0, length * sizeof(char16_t));
    return reinterpret_cast<SysString>(made);
}

std::uint32_t SysStringLength(const char16_t* text) {
    return ::SysStringLen(reinterpret_cast<BSTR>(const_cast<char16_t*>(text)));
}

void FreeSysString(SysString text) {
    ::SysFreeString(reinterpret_cast<BSTR>(text));
}

}  // namespace platform
