// A crypto tool for the binding's tests, built as "VtQivutils.dll": Encrypt gives
// "sealed:" + input followed by a zero byte and more bytes, Decrypt strips "sealed:" (nothing
// for other input). Every call appends "<call> buffer=<null|set> length=<n>" to the file that
// KZ_FIXTURE_TOOL_JOURNAL names; KZ_FIXTURE_TOOL_INSTANCE=null makes GetInstance return null;
// KZ_FIXTURE_TOOL_REPORTED_LENGTH makes the first call of each pair report that length, while
// the second still writes only the real output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "interfaces/CryptoTool.h"
#include "platform/abi.h"

namespace {

constexpr std::string_view kSealed = "sealed:";
constexpr std::string_view kAfterZero = "after-zero";

void Record(const char* call, const std::uint8_t* output, std::uint32_t length) {
    const char* path = std::getenv("KZ_FIXTURE_TOOL_JOURNAL");
    if (path == nullptr)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s buffer=%s length=%u\n", call, output ? "set" : "null", length);
        std::fclose(file);
    }
}

std::int32_t HandOver(const std::string& result, std::uint8_t* output,
                      std::uint32_t* outputLength) {
    if (output == nullptr) {
        const char* reported = std::getenv("KZ_FIXTURE_TOOL_REPORTED_LENGTH");
        *outputLength = reported != nullptr
                            ? static_cast<std::uint32_t>(std::strtoul(reported, nullptr, 10))
                            : static_cast<std::uint32_t>(result.size());
        return 1;
    }
    std::memcpy(output, result.data(), std::min<std::size_t>(result.size(), *outputLength));
    return 1;
}

class FixtureTool final : public ICryptoTool {
  public:
    std::int32_t Unused0() override { return 0; }
    std::int32_t Unused1() override { return 0; }
    std::int32_t Encrypt(const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                         std::uint32_t* outputLength) override {
        Record("Encrypt", output, *outputLength);
        std::string result(kSealed);
        result.append(reinterpret_cast<const char*>(input), inputLength);
        result += '\0';
        result += kAfterZero;
        return HandOver(result, output, outputLength);
    }
    std::int32_t Decrypt(const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                         std::uint32_t* outputLength) override {
        Record("Decrypt", output, *outputLength);
        const std::string_view text(reinterpret_cast<const char*>(input), inputLength);
        if (!text.starts_with(kSealed)) {
            *outputLength = 0;
            return 0;
        }
        return HandOver(std::string(text.substr(kSealed.size())), output, outputLength);
    }
};

}  // namespace

extern "C" KZ_EXPORT ICryptoTool* GetInstance() {
    static FixtureTool tool;
    const char* instance = std::getenv("KZ_FIXTURE_TOOL_INSTANCE");
    Record("GetInstance", nullptr, 0);
    return instance != nullptr && std::string_view(instance) == "null" ? nullptr : &tool;
}

static_assert(std::is_same_v<decltype(&GetInstance), PFN_CryptoToolGetInstance>);
