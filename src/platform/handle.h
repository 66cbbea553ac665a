// An open object of the system (a file, a socket, a kernel object) with one owner, which closes
// it. What its value means and how it is closed are known only to the layer's implementation.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

class Handle {
  public:
    Handle() = default;
    ~Handle() { Close(); }
    Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, kClosed)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Close();
            value_ = std::exchange(other.value_, kClosed);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool IsOpen() const { return value_ != kClosed; }
    // Closes the object; a closed handle stays closed.
    void Close();

  private:
    // The implementation's way to the value (defined by each platform's side of the layer).
    friend struct HandleValue;

    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t value_ = kClosed;
};

}  // namespace platform
