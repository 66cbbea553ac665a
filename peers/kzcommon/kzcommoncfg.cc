// kzcommoncfg: the client service's hand on the common configuration, for the demo and tests.
//   kzcommoncfg login UID            a user logs in to the client; the ticket is read from
//                                    standard input, or from --ticket-file FILE
//   kzcommoncfg logout               nobody is logged in
//   kzcommoncfg set KEY VALUE        the plain entry (set on this machine)
//   kzcommoncfg set-server KEY VALUE the server's entry
//   kzcommoncfg set-modify KEY FLAG  the modify flag (0: the server's entry wins)
//   kzcommoncfg get KEY [server|modify]
//   kzcommoncfg delete KEY [server|modify]
// The ticket never comes on the command line, where every account sees it in the process list.
// Exit code 0 on success, 1 when the operation fails, 2 on a usage error.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClientService.h"
#include "CommandLine.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"

namespace {

constexpr const char* kProgram = "kzcommoncfg";

const kzcli::Program kCommandLine{
    kProgram,
    "[options] COMMAND [ARGUMENTS]",
    "Writes and reads the client's common configuration below the machine root (KZ_ROOT):\n"
    "  login UID                a user logs in; the ticket is read from standard input (up\n"
    "                           to the first line end), or from --ticket-file\n"
    "  logout                   nobody is logged in\n"
    "  set KEY VALUE            the plain entry (set on this machine)\n"
    "  set-server KEY VALUE     the server's entry\n"
    "  set-modify KEY FLAG      the modify flag (0: the server's entry wins)\n"
    "  get KEY [server|modify]  prints the entry\n"
    "  delete KEY [server|modify]\n"
    "Exit code: 0 on success, 1 when the operation fails, 2 on a usage error.\n",
    {{"ticket-file", '\0', "FILE", "login: read the ticket from FILE (a regular file, no link)"}},
    1,
    3,
};

int Result(bool ok) {
    return ok ? kzcli::kExitOk : kzcli::kExitFailed;
}

std::optional<kzcommon::Entry> ParseEntry(const std::vector<std::string>& operands) {
    if (operands.size() == 2)
        return kzcommon::Entry::kPlain;
    if (operands[2] == "server")
        return kzcommon::Entry::kServer;
    if (operands[2] == "modify")
        return kzcommon::Entry::kModify;
    return std::nullopt;
}

// The ticket up to its first line end; empty, with the failure line printed, when there is none.
std::optional<std::string> ReadTicket(const std::optional<std::string>& ticketFile) {
    std::string text;
    std::string source = "standard input";
    if (ticketFile) {
        source = *ticketFile;
        const std::optional<std::string> read =
            platform::ReadWholeFile(platform::Utf8ToWide(*ticketFile), platform::kFileRegularOnly);
        if (!read) {
            kzcli::StartupFailure(
                kProgram, source,
                platform::WideToUtf8(platform::ErrorText(platform::GetLastError())));
            return std::nullopt;
        }
        text = *read;
    } else {
        // One line: at a console the ticket ends with Enter.
        std::getline(std::cin, text);
    }
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) {
        kzcli::StartupFailure(kProgram, source, "no ticket");
        return std::nullopt;
    }
    return text;
}

int Run(const std::vector<std::string>& operands, const std::optional<std::string>& ticketFile) {
    const std::string& command = operands[0];
    const std::size_t count = operands.size();
    if (command == "login") {
        if (count == 3) {
            return kzcli::UsageError(kProgram, "login",
                                     "takes the user id only; the ticket comes from standard "
                                     "input or --ticket-file, never from the command line");
        }
        if (count != 2)
            return kzcli::UsageError(kProgram, "login", "expects UID");
        const std::optional<std::string> ticket = ReadTicket(ticketFile);
        if (!ticket)
            return kzcli::kExitFailed;
        return Result(kzcommon::LogIn(*ticket, operands[1]));
    }
    if (ticketFile)
        return kzcli::UsageError(kProgram, "--ticket-file", "only for login");
    if (command == "logout") {
        if (count != 1)
            return kzcli::UsageError(kProgram, "logout", "takes no arguments");
        return Result(kzcommon::LogOut());
    }
    if (command == "set" || command == "set-server") {
        if (count != 3)
            return kzcli::UsageError(kProgram, command, "expects KEY VALUE");
        return Result(kzcommon::WriteEntry(
            operands[1], command == "set" ? kzcommon::Entry::kPlain : kzcommon::Entry::kServer,
            operands[2]));
    }
    if (command == "set-modify") {
        if (count != 3)
            return kzcli::UsageError(kProgram, command, "expects KEY FLAG");
        const std::optional<std::uint64_t> flag = kzcli::ParseDecimal(operands[2], 0, 0xFFFFFFFFu);
        if (!flag)
            return kzcli::UsageError(kProgram, operands[2], "not a flag (0 to 4294967295)");
        return Result(kzcommon::WriteModifyFlag(operands[1], static_cast<std::uint32_t>(*flag)));
    }
    if (command == "get" || command == "delete") {
        const std::optional<kzcommon::Entry> entry =
            count >= 2 ? ParseEntry(operands) : std::nullopt;
        if (!entry)
            return kzcli::UsageError(kProgram, command, "expects KEY [server|modify]");
        if (command == "delete")
            return Result(kzcommon::RemoveEntry(operands[1], *entry));
        const auto value = kzcommon::ReadEntry(operands[1], *entry);
        if (!value)
            return kzcli::kExitFailed;
        std::fwrite(value->data(), 1, value->size(), stdout);
        std::fputc('\n', stdout);
        return kzcli::kExitOk;
    }
    return kzcli::UsageError(kProgram, command, "unknown command (see --help)");
}

}  // namespace

int main(int argc, char** argv) {
    const kzcli::ParseResult parsed = kzcli::ParseAndCheckRoot(kCommandLine, argc, argv);
    if (parsed.exitCode)
        return *parsed.exitCode;
    return Run(parsed.line.Operands(), parsed.line.Value("ticket-file"));
}
