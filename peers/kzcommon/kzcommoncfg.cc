// kzcommoncfg: the client service's hand on the common configuration, for the demo and tests.
//   kzcommoncfg login TICKET UID     a user logs in to the client
//   kzcommoncfg logout               nobody is logged in
//   kzcommoncfg set KEY VALUE        the plain entry (set on this machine)
//   kzcommoncfg set-server KEY VALUE the server's entry
//   kzcommoncfg set-modify KEY FLAG  the modify flag (0: the server's entry wins)
//   kzcommoncfg get KEY [server|modify]
//   kzcommoncfg delete KEY [server|modify]
// Exit code 0 on success, 1 when the operation fails, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ClientService.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Usage() {
    std::fputs(
        "usage: kzcommoncfg login TICKET UID | logout | set KEY VALUE | set-server KEY VALUE |\n"
        "       set-modify KEY FLAG | get KEY [server|modify] | delete KEY [server|modify]\n",
        stderr);
    return kUsage;
}

bool ParseEntry(int argc, char** argv, int index, kzcommon::Entry& entry) {
    if (argc <= index) {
        entry = kzcommon::Entry::kPlain;
        return argc == index;
    }
    std::string_view word = argv[index];
    if (argc != index + 1)
        return false;
    if (word == "server")
        entry = kzcommon::Entry::kServer;
    else if (word == "modify")
        entry = kzcommon::Entry::kModify;
    else
        return false;
    return true;
}

bool ParseFlag(const char* text, std::uint32_t& flag) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul)
        return false;
    flag = static_cast<std::uint32_t>(value);
    return true;
}

int Result(bool ok) {
    return ok ? kOk : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    std::string_view command = argv[1];
    if (command == "login" && argc == 4)
        return Result(kzcommon::LogIn(argv[2], argv[3]));
    if (command == "logout" && argc == 2)
        return Result(kzcommon::LogOut());
    if (command == "set" && argc == 4)
        return Result(kzcommon::WriteEntry(argv[2], kzcommon::Entry::kPlain, argv[3]));
    if (command == "set-server" && argc == 4)
        return Result(kzcommon::WriteEntry(argv[2], kzcommon::Entry::kServer, argv[3]));
    if (command == "set-modify" && argc == 4) {
        std::uint32_t flag = 0;
        if (!ParseFlag(argv[3], flag))
            return Usage();
        return Result(kzcommon::WriteModifyFlag(argv[2], flag));
    }
    kzcommon::Entry entry;
    if (command == "get" && argc >= 3 && ParseEntry(argc, argv, 3, entry)) {
        auto value = kzcommon::ReadEntry(argv[2], entry);
        if (!value)
            return kFailed;
        std::fwrite(value->data(), 1, value->size(), stdout);
        std::fputc('\n', stdout);
        return kOk;
    }
    if (command == "delete" && argc >= 3 && ParseEntry(argc, argv, 3, entry))
        return Result(kzcommon::RemoveEntry(argv[2], entry));
    return Usage();
}
