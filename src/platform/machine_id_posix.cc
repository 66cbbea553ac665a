/*
 * Reads the machine's identifier from the first listed file that can be read and still holds text
 * once surrounding blanks and line ends are trimmed.
 */
#include "platform/machine_id.h"

#include "platform/file.h"

namespace platform {
namespace {

// systemd's identifier first, then the D-Bus copy that older systems keep.
constexpr const wchar_t* kMachineIdFiles[] = {L"/etc/machine-id", L"/var/lib/dbus/machine-id"};

std::string Trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::optional<std::string> ReadMachineId() {
    for (const wchar_t* path : kMachineIdFiles) {
        if (auto text = ReadWholeFile(path)) {
            std::string id = Trimmed(*text);
            // A file holding only whitespace counts as having no identifier, so the loop goes on
            // to the next.
            if (!id.empty())
                return id;
        }
    }
    return std::nullopt;
}

}  // namespace platform
