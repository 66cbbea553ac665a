// kzlogmon: the log monitor of the client's shared log on this machine (kzlogmon --help).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "DrainCounter.h"
#include "FileDoneReporter.h"
#include "LogMonOptions.h"
#include "env/InstallLocation.h"
#include "logex/KzLogConfig.h"
#include "logex/KzLogFileManager.h"
#include "logex/KzLogMonitor.h"
#include "logex/LoggerPath.h"
#include "logex/ObjectName.h"
#include "logex/ShareLogClient.h"
#include "logex/ShareLogger.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/named_object.h"
#include "platform/profile.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace {

using kzlogmon::LogMonOptions;

// A command line that is not understood exits with 2, a failure after parsing with 1; --help and a
// normal stop exit with 0.
constexpr int kExitStartFailure = 1;
constexpr int kExitUsage = 2;
// The cookie under which this program starts and stops its monitor.
constexpr std::uint32_t kMonitorCookie = 0x4B5A4C4D;
// How often the files are looked at and the count is printed when it changed.
constexpr std::chrono::milliseconds kCountInterval(1000);

void Say(const std::string& text) {
    std::printf("kzlogmon: %s\n", text.c_str());
    // Flushed per message, so that a reader of a pipe or a redirected file sees each line at once
    // and not when the buffer fills.
    std::fflush(stdout);
}

// Returns the exit code so that main can print and leave in one statement; ApplySettings uses it
// for the message alone.
int Fail(const std::string& text) {
    std::fprintf(stderr, "kzlogmon: %s\n", text.c_str());
    return kExitStartFailure;
}

std::string Utf8(const std::wstring& text) {
    return platform::WideToUtf8(text);
}

// Writes the options that configure the collection into the Local section of KzLogEx.ini.
bool ApplySettings(const LogMonOptions& options, const std::wstring& directory) {
    const std::optional<std::wstring> ini =
        KZLOGEX::MakeLoggerPath(directory, KZLOGEX::kConfigFileName);
    const auto write = [&](const wchar_t* key, const std::wstring& value) {
        if (ini && platform::WriteProfileValue(*ini, L"Local", key, value)) {
            Say("KzLogEx.ini: Local " + Utf8(key) + "=" + Utf8(value));
            return true;
        }
        Fail("cannot write " + Utf8(key) + " into KzLogEx.ini of " + Utf8(directory) + ": " +
             Utf8(platform::DescribeLastError()));
        return false;
    };
    // The tests ask whether the option was given, not whether it is nonzero, so --log-level 0 is
    // written too. A failed FileSize write ends the function before LogLevel is tried; without
    // either option the ini file is left alone and the result is true.
    if (options.fileSizeKiB && !write(L"FileSize", std::to_wstring(*options.fileSizeKiB)))
        return false;
    if (options.logLevel && !write(L"LogLevel", std::to_wstring(*options.logLevel)))
        return false;
    return true;
}

// A one-way flag between the stop watcher's callback and the main loop. Once requested it stays
// set, and a later WaitFor returns true at once.
class StopSignal {
  public:
    void Request() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requested_ = true;
        }
        signalled_.notify_all();
    }
    // True when the stop was requested, false after the timeout.
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping and after each wake-up, so a request made
        // before the wait is not lost and a spurious wake-up does not end it early.
        return signalled_.wait_for(lock, timeout, [this] { return requested_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    bool requested_ = false;
};

// Prints what happened since the last report: finished files, the file being collected into,
// and the count when it changed.
class Reporter {
  public:
    Reporter(kzlogmon::FileDoneReporter& notices, const std::wstring& logDirectory)
        : notices_(notices), counter_(logDirectory) {}

    void Report() {
        // Notices are taken before the files are looked at, so a file whose notice has already
        // arrived is in finished_ when the growth check below runs and is not announced as being
        // collected into.
        for (const kzlogmon::FileDone& done : notices_.TakeNotices()) {
            finished_.insert(done.path);
            Say(kzlogmon::DescribeFileDone(done));
        }
        counter_.Update();
        const std::wstring& growing = counter_.GrowingFile();
        // GrowingFile keeps its value through updates without growth, so the comparison with
        // collecting_ prevents the same announcement every second. The finished_ lookup compares
        // whole path strings, so a notice must spell the path as the counter does to match.
        if (!growing.empty() && growing != collecting_ && !finished_.contains(growing)) {
            collecting_ = growing;
            Say("collecting into " + Utf8(collecting_));
        }
        // Either total can change alone: a partial line adds bytes but no line. A quiet interval
        // prints nothing.
        if (counter_.Lines() != printedLines_ || counter_.Bytes() != printedBytes_) {
            printedLines_ = counter_.Lines();
            printedBytes_ = counter_.Bytes();
            Say(Count());
        }
    }

    std::string Count() const {
        return "drained " + std::to_string(counter_.Lines()) + " lines, " +
               std::to_string(counter_.Bytes()) + " bytes";
    }
    // The collection file that was still growing and has not been finished.
    std::optional<std::wstring> OpenFile() const {
        // If file A was announced and its notice has since arrived, the result is empty until
        // another file is announced.
        if (collecting_.empty() || finished_.contains(collecting_))
            return std::nullopt;
        return collecting_;
    }

  private:
    kzlogmon::FileDoneReporter& notices_;
    kzlogmon::DrainCounter counter_;
    std::set<std::wstring> finished_;
    std::wstring collecting_;
    std::uint64_t printedLines_ = 0;
    std::uint64_t printedBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Declared before the watcher, whose callback refers to it, so that it is destroyed after the
    // watcher.
    StopSignal stop;
    // Before any thread starts, so that only the watcher receives the stop requests.
    platform::StopRequestWatcher watcher([&] { stop.Request(); });

    std::string error;
    std::optional<LogMonOptions> options = kzlogmon::ParseLogMonOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "kzlogmon: %s (kzlogmon --help lists the options)\n", error.c_str());
        return kExitUsage;
    }
    if (options->help) {
        std::fputs(kzlogmon::kUsage, stdout);
        return 0;
    }
    std::wstring directory;
    // An explicit --dir wins, and the registry is then not read at all.
    if (options->directory) {
        directory = *options->directory;
    } else if (std::optional<std::wstring> registered = ReadRegisteredLoggerDir()) {
        directory = *registered;
    } else {
        return Fail("the registry records no install folder (HKEY_LOCAL_MACHINE\\" +
                    Utf8(kInstallDirKey) + "\\" + Utf8(kInstallDirValue) +
                    "); give the logger directory with --dir");
    }
    if (!platform::DirectoryExists(directory))
        return Fail("the logger directory " + Utf8(directory) + " does not exist");
    // The settings must be in the ini file before the engine is initialised and the monitor
    // started below.
    if (!ApplySettings(*options, directory))
        return kExitStartFailure;
    // Without a SavePath the log files go to a folder of the machine's temporary folder.
    platform::MakeDirectories(platform::TempDir());

    KZLOGEX::CShareLogger* engine = KZLOGEX::ShareLogger();
    engine->Init(options->logger.c_str(), directory.c_str());
    // Asked only after Init, which was given the logger directory; an empty answer ends the
    // program before anything is registered or started.
    const std::wstring logDirectory = KZLOGEX::CKzLogFileManager::Instance()->LogDirectory();
    if (logDirectory.empty())
        return Fail("no log directory could be set up for the logger directory " + Utf8(directory));
    Say("logger " + Utf8(options->logger) + ", logger directory " + Utf8(directory));
    Say("log files go to " + Utf8(logDirectory));

    kzlogmon::FileDoneReporter notices;
    // Registered before StartMonitor so that the first notices are not missed. The engine is given
    // the address of a local object, so RemoveExtend has to run before main returns.
    engine->AddExtend(&notices);
    // Building the Reporter takes the starting file sizes. It has to precede StartMonitor, or
    // bytes written in between would be taken as old content and left out of the count.
    Reporter reporter(notices, logDirectory);
    // This check only chooses whether the message is printed; StartMonitor is called either way.
    if (platform::OpenNamedEvent(
            KZLOGEX::MakeObjectName(options->logger, KZLOGEX::kMonitorRightSuffix))) {
        Say("another process holds the monitor right; waiting for it");
    }
    engine->StartMonitor(kMonitorCookie);
    Say("monitoring; SIGINT or SIGTERM stops");

    // Each timeout of one second gives one report, while a stop request ends the wait without
    // sitting out the interval.
    while (!stop.WaitFor(kCountInterval))
        reporter.Report();

    // Uses the same cookie as StartMonitor. The report after it picks up notices and bytes that
    // came in since the last timed one, so the closing count and the open-file message include
    // them.
    engine->StopMonitor(kMonitorCookie);
    reporter.Report();
    if (const std::optional<std::wstring> open = reporter.OpenFile())
        Say("collection file " + Utf8(*open) + " is left open for the next monitor");
    Say("stopped; " + reporter.Count());
    engine->RemoveExtend(&notices);
    return 0;
}
