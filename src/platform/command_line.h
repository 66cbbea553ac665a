// Command lines in the form that Windows programs read back into their arguments, by the rules
// of the C runtime and CommandLineToArgvW: this process's own command line on POSIX, the command
// lines of children on Windows.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Appends one argument as it is read back: quoted when it is empty or holds a blank, a tab or a
// quote; inside the quotes, backslashes are doubled where a quote follows them (the argument's
// own or the closing one), and each quote of the argument's own is escaped.
inline void AppendQuotedArgument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

}  // namespace platform
