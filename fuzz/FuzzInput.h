// What every fuzz target shares: a reader that turns the fuzzer's bytes into choices, a check
// that stops the process with a message (libFuzzer keeps the input as a crash, the replay test
// fails), and a machine root of the process's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kzfuzz {

// Reads choices from the front of the input. Once the input is used up every read gives 0, so
// that a short input still describes a whole (small) case.
class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }
    std::uint8_t Byte();
    std::uint16_t Half();
    std::uint32_t Word();
    std::uint64_t Long();
    bool Flag() { return (Byte() & 1) != 0; }
    // A value in [0, bound), bound > 0.
    std::uint32_t Below(std::uint32_t bound) { return Word() % bound; }
    // Up to size of the next bytes (fewer near the end of the input).
    std::string_view Bytes(std::size_t size);

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// What the case is doing now, printed when a check fails (the input alone is hard to read).
void NoteCase(std::string_view description);
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// Sets KZ_ROOT to a temporary machine root that lives until the process ends.
void UseScratchMachineRoot();
// A folder of that name in the scratch machine root, made when missing.
std::filesystem::path ScratchFolder(const char* name);

}  // namespace kzfuzz

#define KZ_FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::kzfuzz::CheckFailed(#condition, __FILE__, __LINE__))
