// Text that ends right before an inaccessible page: a read past its end faults. One
// implementation per platform (GuardedMemory_posix.cc, GuardedMemory_win32.cc).
#pragma once

#include <cstddef>
#include <string_view>

namespace kztest {

// A copy of text whose last byte is the last one of a readable page; the next page cannot be
// read.
class GuardedText {
  public:
    explicit GuardedText(std::string_view text);
    ~GuardedText();
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;
    const char* data() const { return text_; }

  private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
};

}  // namespace kztest
