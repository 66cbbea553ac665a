#include "CommonConfigObject.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/text.h"

namespace kzcommon {
namespace {

std::optional<std::string> EntryName(const wchar_t* key) {
    if (key == nullptr || *key == L'\0')
        return std::nullopt;
    return platform::WideToUtf8(key);
}

void Report(std::uint32_t* outSize, std::uint32_t size) {
    if (outSize != nullptr)
        *outSize = size;
}

}  // namespace

std::int32_t CommonConfigObject::SetValue(const wchar_t* key, const void* data,
                                          std::uint32_t size) {
    auto name = EntryName(key);
    // Null data is accepted with size 0 and stores an empty value.
    if (!name || (data == nullptr && size != 0))
        return 0;
    std::string_view bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
    return store_->Put(*name, bytes) ? 1 : 0;
}

std::int32_t CommonConfigObject::DeleteValue(const wchar_t* key) {
    auto name = EntryName(key);
    return name && store_->Remove(*name) ? 1 : 0;
}

std::int32_t CommonConfigObject::HasValue(const wchar_t* key) {
    auto name = EntryName(key);
    // Tests presence, not content: a stored empty value gives 1.
    return name && store_->Get(*name) ? 1 : 0;
}

std::int32_t CommonConfigObject::GetValue(const wchar_t* key, void* buffer, std::uint32_t size,
                                          std::uint32_t* outSize) {
    auto name = EntryName(key);
    if (!name)
        return 0;
    auto value = store_->Get(*name);
    // A size must be told apart from the measure marker.
    if (!value || value->bytes.size() >= kMeasureAsText)
        return 0;
    auto length = static_cast<std::uint32_t>(value->bytes.size());
    if (buffer == nullptr) {
        if (size != 0)
            return 0;
        switch (value->report) {
            case SizeReport::kMeasureAlways:
                Report(outSize, kMeasureAsText);
                break;
            case SizeReport::kQueryNearlyAll:
                Report(outSize, kMeasureAsText - 1);
                break;
            default:
                Report(outSize, length);
        }
        return 1;
    }
    if (length > size) {
        Report(outSize, length);
        return 0;
    }
    std::memcpy(buffer, value->bytes.data(), length);
    Report(outSize, value->report == SizeReport::kExact ? length : kMeasureAsText);
    return 1;
}

}  // namespace kzcommon
