/*
 * Hands out the fuzzer's bytes front to back and builds wider numbers from narrower reads, low
 * part first. NoteCase leaves a description in a process-wide string that CheckFailed prints
 * before it aborts. The scratch functions share one machine root, made on the first call.
 */
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/TempMachineRoot.h"

namespace kzfuzz {

std::uint8_t FuzzInput::Byte() {
    return empty() ? 0 : data_[position_++];
}

std::uint16_t FuzzInput::Half() {
    // Read in its own statement because the operands of | have no fixed order: bytes 34 12 give
    // 0x1234, a lone 34 gives 0x0034.
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t FuzzInput::Word() {
    const std::uint32_t low = Half();
    return low | static_cast<std::uint32_t>(Half()) << 16;
}

std::uint64_t FuzzInput::Long() {
    const std::uint64_t low = Word();
    return low | static_cast<std::uint64_t>(Word()) << 32;
}

std::string_view FuzzInput::Bytes(std::size_t size) {
    const std::size_t available = empty() ? 0 : size_ - position_;
    // Clamped, so that position_ never passes size_.
    const std::size_t taken = size < available ? size : available;
    std::string_view bytes(reinterpret_cast<const char*>(data_) + position_, taken);
    position_ += taken;
    return bytes;
}

namespace {

std::string& CurrentCase() {
    static std::string description;
    return description;
}

}  // namespace

void NoteCase(std::string_view description) {
    CurrentCase() = description;
}

void CheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  while: %s\n", file, line, condition,
                 CurrentCase().c_str());
    std::fflush(stderr);
    std::abort();
}

void UseScratchMachineRoot() {
    static kztest::TempMachineRoot root;
}

std::filesystem::path ScratchFolder(const char* name) {
    // Must come first, since it sets KZ_ROOT for the getenv below.
    UseScratchMachineRoot();
    std::filesystem::path folder = std::filesystem::path(std::getenv("KZ_ROOT")) / name;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace kzfuzz
