/*
 * Writes the SDK's journal lines to its own file and turns arbitrary bytes into printable ASCII
 * that fits on one line.
 */
#include "Journal.h"

#include "KnockSettings.h"
#include "PeerJournal.h"

namespace knockcore {

void AppendJournalLine(std::string_view line) {
    kzpeer::AppendJournalLine(kJournalFileName, line);
}

std::string JournalEscaped(std::string_view text, std::size_t maxBytes) {
    constexpr char kHex[] = "0123456789abcdef";
    // The limit counts input bytes, not output. With a limit of 4, the bytes a, b, line break, c,
    // d become ab\nc... with the break written as two characters.
    const bool cut = text.size() > maxBytes;
    std::string escaped;
    for (unsigned char c : text.substr(0, maxBytes)) {
        switch (c) {
            // Doubling the backslash keeps a literal \n in the text distinct from an escaped line
            // break.
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    escaped += static_cast<char>(c);
                } else {
                    // Each byte is escaped by itself, so a two-byte UTF-8 letter becomes \xc3\xa9.
                    escaped += "\\x";
                    escaped += kHex[c >> 4];
                    escaped += kHex[c & 0xf];
                }
        }
    }
    if (cut)
        escaped += "...";
    return escaped;
}

}  // namespace knockcore
