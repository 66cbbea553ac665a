/*
 * Both settings take one path: ReadSetting fetches the environment text, runs the check it is
 * handed and returns either that text or the default. The accessors keep the result in
 * function-local statics, so a later change of the environment has no effect on a value already
 * read.
 */
#include "crypto/FieldSettings.h"

#include <cstdlib>

#include "platform/debug_output.h"

namespace {

// The variable's value when it is set and passes the check; the default otherwise.
std::string ReadSetting(const char* variable, std::string_view fallback,
                        bool (*valid)(std::string_view), const wchar_t* refusal) {
    const char* text = std::getenv(variable);
    // An unset variable falls back silently; one set to empty text goes on to the check, where its
    // length of 0 is refused and reported.
    if (text == nullptr)
        return std::string(fallback);
    if (!valid(text)) {
        platform::OutputDebugText(refusal);
        return std::string(fallback);
    }
    return text;
}

bool IsFieldKey(std::string_view key) {
    return IsFieldKeyLength(key.size());
}

}  // namespace

bool IsFieldKeyLength(std::size_t length) {
    return length == 16 || length == 24 || length == 32;
}

bool IsFieldIv(std::string_view iv) {
    if (iv.size() != 16)
        return false;
    for (char c : iv) {
        // Bytes above 0x7F fail either way: as a signed char they are negative and below 0x20, as
        // an unsigned one they exceed 0x7E.
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

const std::string& DefaultFieldKey() {
    static const std::string key = ReadSetting(
        kFieldKeyVariable, kDefaultFieldKey, IsFieldKey,
        L"KZ_FIELD_KEY refused: a key must be 16, 24 or 32 bytes; the default key is used");
    return key;
}

const std::string& FieldIv() {
    static const std::string iv = ReadSetting(
        kFieldIvVariable, kDefaultFieldIv, IsFieldIv,
        L"KZ_FIELD_IV refused: the vector must be 16 printable ASCII characters; the default is "
        L"used");
    return iv;
}
