#include "DemoPrograms.h"

#include "DemoSteps.h"
#include "platform/error.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace kzdemo {
namespace {

const std::string kCollectingInto = "kzlogmon: collecting into ";
// The collection is complete once its file has not grown for this long (the monitor drains the
// ring within about a second of the last line), or after the limit.
constexpr auto kCollectionQuiet = std::chrono::milliseconds(2500);
constexpr auto kCollectionWaitLimit = std::chrono::milliseconds(20000);

std::wstring Wide(const fs::path& path) {
    return platform::Utf8ToWide(path.string());
}

}  // namespace

Background StartBackground(const fs::path& root, const std::string& name, const char* program,
                           const std::vector<std::wstring>& arguments) {
    Background started{nullptr, root / (name + ".out"), root / (name + ".err")};
    started.process = platform::ChildProcess::Start(platform::Utf8ToWide(program), arguments,
                                                    Wide(started.output), Wide(started.errors));
    return started;
}

std::string WaitForOutput(const Background& background, const std::string& prefix,
                          std::chrono::milliseconds timeout) {
    if (background.process == nullptr)
        return {};
    return WaitForLineStarting(background.output, prefix, timeout);
}

std::string WhyNotStarted(const Background& background) {
    if (background.process == nullptr)
        return "not started: " + platform::WideToUtf8(platform::DescribeLastError());
    std::string errors = ReadText(background.errors);
    while (!errors.empty() && errors.back() == '\n')
        errors.pop_back();
    return errors.empty() ? "no sign of it in " + background.output.string() : errors;
}

int StopBackground(Background& background) {
    if (background.process == nullptr)
        return -1;
    background.process->RequestStop();
    return background.process->Wait();
}

fs::path StopLogMonitor(Background& logMonitor, int& exitCode) {
    auto lastChange = std::chrono::steady_clock::now();
    std::uintmax_t lastSize = 0;
    fs::path collection;
    WaitUntil(
        [&] {
            for (const std::string& line : Lines(logMonitor.output)) {
                if (line.starts_with(kCollectingInto))
                    collection = line.substr(kCollectingInto.size());
            }
            std::error_code ignored;
            const std::uintmax_t size = collection.empty() ? 0 : fs::file_size(collection, ignored);
            if (size != lastSize && size != static_cast<std::uintmax_t>(-1)) {
                lastSize = size;
                lastChange = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastChange >= kCollectionQuiet;
        },
        kCollectionWaitLimit);
    exitCode = StopBackground(logMonitor);
    return collection;
}

}  // namespace kzdemo
