#include "platform/error.h"

#include <algorithm>

#include "platform/error_code_store.h"
#include "platform/text.h"

namespace platform {
namespace {

// Trivially destructible on purpose: a thread_local with a destructor would keep a module that
// holds the layer from ever being unloaded while threads live. The code is the one that the call
// and path belong to; the thread's code itself lives where error_code_store puts it, and when it
// has changed since, the call and path are no longer its own.
struct LastError {
    ErrorCode code;
    char call[kMaxErrorCall + 1];
    wchar_t path[kMaxErrorPath + 1];
};
thread_local LastError t_lastError;

template <typename Char, std::size_t kSize>
void Keep(Char (&target)[kSize], std::basic_string_view<Char> text) {
    const std::size_t length = std::min(text.size(), kSize - 1);
    std::copy_n(text.data(), length, target);
    target[length] = Char{};
}

}  // namespace

ErrorCode GetLastError() {
    return error_code_store::Load();
}

void SetLastError(ErrorCode code) {
    SetLastError(code, {}, {});
}

void SetLastError(ErrorCode code, std::string_view call, std::wstring_view path) {
    t_lastError.code = code;
    Keep(t_lastError.call, call);
    Keep(t_lastError.path, path);
    // Last, so that nothing done here overwrites it.
    error_code_store::Store(code);
}

ErrorContext GetLastErrorContext() {
    const ErrorCode code = error_code_store::Load();
    if (code != t_lastError.code)
        return {};
    return ErrorContext{t_lastError.call, t_lastError.path};
}

std::wstring DescribeLastError() {
    const ErrorCode code = GetLastError();
    const ErrorContext context = GetLastErrorContext();
    std::wstring line = Utf8ToWide(context.call);
    if (!context.path.empty())
        line += (line.empty() ? L"" : L" ") + context.path;
    if (!line.empty())
        line += L": ";
    return line + ErrorText(code);
}

}  // namespace platform
