// The debugger output on Windows: OutputDebugStringW, and where the setting asks, one WriteFile
// per line to the standard error or to the named file opened for appending, so that lines of
// several processes stay whole.
#include <algorithm>
#include <iterator>
#include <string>

#include "platform/debug_output.h"
#include "platform/debug_output_sink.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "platform/win32/environment.h"
#include "platform/win32/handle.h"

namespace platform {
namespace {

void WriteAll(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &written, nullptr) ||
            written == 0)
            return;
        done += written;
    }
}

// The text to the debugger, NUL-terminated piece by piece in a buffer on the stack (a log's
// steady path allocates nothing); a piece never ends inside a surrogate pair.
void ToDebugger(std::wstring_view text) {
    wchar_t piece[1024];
    while (!text.empty()) {
        std::size_t count = std::min(text.size(), std::size(piece) - 1);
        if (count < text.size() && count > 1 && text[count - 1] >= 0xD800 &&
            text[count - 1] <= 0xDBFF)
            --count;
        std::copy_n(text.data(), count, piece);
        piece[count] = L'\0';
        ::OutputDebugStringW(piece);
        text.remove_prefix(count);
    }
}

}  // namespace

void debug_output_sink::Write(std::wstring_view text) {
    // A line to the debugger changes nothing that a caller reads after it.
    const DWORD kept = ::GetLastError();
    ToDebugger(text);
    // Asked first without a buffer (the size it needs, its terminator counted; 0 when unset):
    // without the setting, nothing is allocated.
    const bool set = ::GetEnvironmentVariableA(kDebugOutputVariable, nullptr, 0) > 1;
    const std::optional<std::wstring> target =
        set ? win32::EnvironmentVariable(kDebugOutputVariable) : std::nullopt;
    if (target && !target->empty()) {
        const std::string line = WideToUtf8(text) + "\n";
        if (*target == L"stderr") {
            WriteAll(::GetStdHandle(STD_ERROR_HANDLE), line);
        } else {
            const Handle file = win32::Adopt(
                ::CreateFileW(target->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file.IsOpen())
                WriteAll(win32::Get(file), line);
        }
    }
    ::SetLastError(kept);
}

}  // namespace platform
