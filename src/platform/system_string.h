// System strings (the BSTRs of OLE automation): UTF-16 text that one module allocates and another
// frees. One layout for every module of the process: the pointer points at the UTF-16 code units,
// which a 32-bit count of their bytes (the terminator not counted) precedes and a 16-bit NUL
// follows. A null pointer is the empty string. The text may hold NUL units of its own; its length
// comes from the count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using SysString = char16_t*;

// A new string of length units copied from text, or zero units when text is null; null when
// memory runs out or the byte count would not fit 32 bits.
SysString AllocSysString(const char16_t* text, std::uint32_t length);
// The number of UTF-16 units; 0 for null.
std::uint32_t SysStringLength(const char16_t* text);
// Frees a string of any module of the process; null is ignored.
void FreeSysString(SysString text);

// Conversions; invalid input is replaced as the text conversions do. Empty text gives null.
SysString SysStringFromUtf8(std::string_view utf8);
std::string SysStringToUtf8(const char16_t* text);

// Owns one system string and frees it when it is reset or destroyed.
class SysStringHolder {
  public:
    SysStringHolder() = default;
    explicit SysStringHolder(SysString text) : text_(text) {}
    ~SysStringHolder() { FreeSysString(text_); }
    SysStringHolder(const SysStringHolder&) = delete;
    SysStringHolder& operator=(const SysStringHolder&) = delete;

    SysString Get() const { return text_; }
    // Frees what it holds and returns the place where a callee stores a new string.
    SysString* Receive() {
        FreeSysString(text_);
        text_ = nullptr;
        return &text_;
    }

  private:
    SysString text_ = nullptr;
};

}  // namespace platform
