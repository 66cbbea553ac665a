// The debugger output on Windows: OutputDebugStringW, and where the setting asks, one WriteFile
// per line to the standard error or to the named file opened for appending, so that lines of
// several processes stay whole.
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

}  // namespace

void debug_output_sink::Write(std::wstring_view text) {
    // A line to the debugger changes nothing that a caller reads after it.
    const DWORD kept = ::GetLastError();
    ::OutputDebugStringW(std::wstring(text).c_str());
    const std::optional<std::wstring> target = win32::EnvironmentVariable(kDebugOutputVariable);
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
