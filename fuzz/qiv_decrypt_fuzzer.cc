// The crypto tool's Decrypt over hostile text, or over a text its Encrypt made that the input may
// cut, extend or change in one byte, in a buffer of exactly its size. Only an unchanged text,
// with or without its terminating zero byte, opens, and gives back the plain bytes; everything
// else fails with an output length of 0. The two-call protocol holds: a null output asks for the
// length, a buffer one byte short is refused with the length needed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "FuzzInput.h"
#include "QivUtilsSettings.h"
#include "QivUtilsTool.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace {

using kzfuzz::FuzzInput;

qivutils::QivUtilsTool& Tool() {
    static qivutils::QivUtilsTool tool;
    return tool;
}

// The tool journals every call; a long run would fill the machine root's memory with it.
void DropJournal() {
    static unsigned runs = 0;
    if (++runs % 1024 == 0) {
        platform::RemoveFile(platform::JoinPath(platform::JoinPath(platform::TempDir(), L"peers"),
                                                qivutils::kJournalFileName));
    }
}

std::optional<std::string> Encrypt(const std::string& plain) {
    std::uint32_t length = 0;
    const auto* in = reinterpret_cast<const std::uint8_t*>(plain.data());
    const auto size = static_cast<std::uint32_t>(plain.size());
    if (Tool().Encrypt(in, size, nullptr, &length) != 1)
        return std::nullopt;
    std::string sealed(length, '\0');
    if (Tool().Encrypt(in, size, reinterpret_cast<std::uint8_t*>(sealed.data()), &length) != 1)
        return std::nullopt;
    sealed.resize(length);
    return sealed;
}

// Decrypt by the two-call protocol; empty optional when it refuses.
std::optional<std::string> Decrypt(const std::string& text) {
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[text.size()]);
    std::memcpy(input.get(), text.data(), text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    std::uint32_t length = 12345;
    if (Tool().Decrypt(input.get(), size, nullptr, &length) != 1) {
        KZ_FUZZ_CHECK(length == 0);
        return std::nullopt;
    }
    if (length > 0) {
        // One byte short: a write past it is an overflow.
        const std::unique_ptr<std::uint8_t[]> tooSmall(new std::uint8_t[length - 1]);
        std::uint32_t shortLength = length - 1;
        KZ_FUZZ_CHECK(Tool().Decrypt(input.get(), size, tooSmall.get(), &shortLength) == 0);
        KZ_FUZZ_CHECK(shortLength == length);
    }
    const std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[length + 1]);
    std::uint32_t outputLength = length;
    KZ_FUZZ_CHECK(Tool().Decrypt(input.get(), size, output.get(), &outputLength) == 1);
    KZ_FUZZ_CHECK(outputLength == length);
    return std::string(reinterpret_cast<const char*>(output.get()), outputLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    DropJournal();
    FuzzInput input(data, size);
    if (input.Flag()) {
        const std::string text(input.Bytes(size));
        kzfuzz::NoteCase("hostile text");
        const std::optional<std::string> plain = Decrypt(text);
        // Text from outside opens only when the tool made it, which these bytes almost never are.
        KZ_FUZZ_CHECK(!plain || text.rfind("QV1:", 0) == 0);
        return 0;
    }
    const std::string plain(input.Bytes(input.Below(4096)));
    const std::optional<std::string> sealed = Encrypt(plain);
    KZ_FUZZ_CHECK(sealed.has_value());
    KZ_FUZZ_CHECK(sealed->find('\0') == std::string::npos);
    std::string text = *sealed;
    bool changed = false;
    switch (input.Byte() % 6) {
        case 0:
            break;
        case 1:
            text.push_back('\0');
            break;
        case 2:
            text.resize(input.Below(static_cast<std::uint32_t>(text.size())));
            changed = true;
            break;
        case 3:
            text += std::string(input.Bytes(1 + input.Byte() % 8));
            changed = text != *sealed && text != *sealed + '\0';
            break;
        default: {
            const std::uint32_t at = input.Below(static_cast<std::uint32_t>(text.size()));
            const std::uint8_t flip = static_cast<std::uint8_t>(1 + input.Below(255));
            text[at] = static_cast<char>(static_cast<std::uint8_t>(text[at]) ^ flip);
            changed = true;
        }
    }
    kzfuzz::NoteCase("sealed text of " + std::to_string(plain.size()) + " bytes, " +
                     (changed ? "changed" : "unchanged"));
    const std::optional<std::string> opened = Decrypt(text);
    if (changed) {
        KZ_FUZZ_CHECK(!opened.has_value());
    } else {
        KZ_FUZZ_CHECK(opened.has_value() && *opened == plain);
    }
    return 0;
}
