// kz_tunnel: the client's tunnel process as far as the plug-in sees it. It creates the global
// key-changed event, waits on it, and after each signal reads the SPA entries from the secure
// store (through the plug-in's own store code and the crypto tool of the install folder) and
// reports what it read to its journal and to standard output.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "EntryReport.h"
#include "PeerJournal.h"
#include "interfaces/KeyChangedEvent.h"
#include "modlog/VtLog.h"
#include "platform/error.h"
#include "platform/named_object.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "store/VtVhdMgr.h"

// The store logs to this program's module log, made on first use: a log made before main
// would start its flusher thread before the stop requests are blocked.
MyLog& ModuleLog() {
    static MyLog log;
    return log;
}

namespace {

constexpr const wchar_t* kJournalFileName = L"tunnel.log";

constexpr const char* kProgram = "kz_tunnel";

const kzcli::Program kCommandLine{
    kProgram,
    "[options]",
    "Creates the key-changed event and waits on it. After each signal reads the SPA entries\n"
    "from the secure store of the machine root (KZ_ROOT) and reports them, keys only as\n"
    "SHA-256 digests, to <root>/temp/peers/tunnel.log and to standard output. Stops cleanly\n"
    "on SIGINT or SIGTERM.\n"
    "Exit code: 0 after a stop request, 1 when it cannot listen (the event exists already,\n"
    "the machine root is not usable), 2 on a usage error.\n",
    {},
    0,
    0,
};

void Report(const std::string& line) {
    kzpeer::AppendJournalLine(kJournalFileName, line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string ErrorText() {
    return " (error " + std::to_string(platform::GetLastError()) + ")";
}

int Listen() {
    std::unique_ptr<platform::NamedEvent> event = platform::CreateNamedEvent(
        kKeyChangedEventName, platform::EventReset::kAuto, false, &platform::kSharedObjectSecurity);
    const std::string name = platform::WideToUtf8(kKeyChangedEventName);
    if (event == nullptr) {
        Report("cannot create the event " + name + ErrorText());
        return kzcli::StartupFailure(kProgram, "event " + name,
                                     platform::WideToUtf8(platform::DescribeLastError()));
    }
    if (event->AlreadyExisted()) {
        Report("refused: another listener holds the event " + name);
        return kzcli::StartupFailure(kProgram, "event " + name, "another listener holds it");
    }
    std::atomic<bool> stopping{false};
    platform::StopRequestWatcher watcher([&] {
        stopping.store(true);
        event->Set();
    });
    if (!watcher.IsWatching()) {
        Report("cannot watch for stop requests");
        return 1;
    }
    Report("listening on " + name);
    for (unsigned long signal = 1;; ++signal) {
        const std::uint32_t woken = platform::WaitForEvent(*event, platform::kInfinite);
        if (stopping.load())
            break;
        if (woken != 0) {
            Report("waiting on the event failed" + ErrorText());
            return 1;
        }
        Report("signal " + std::to_string(signal) + ": " +
               kztunnel::DescribeEntries([](const std::string& entry, std::string& value) {
                   return SecureStore().ReadData(entry, value);
               }));
    }
    Report("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const kzcli::ParseResult parsed = kzcli::ParseAndCheckRoot(kCommandLine, argc, argv);
    if (parsed.exitCode)
        return *parsed.exitCode;
    return Listen();
}
