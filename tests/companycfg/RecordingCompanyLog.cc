/*
 * Stands in for the shared log by defining CompanyLogWanted and CompanyLogWrite itself and keeping
 * the lines in memory. All functions work on one Recording under one mutex. The threshold only
 * decides what CompanyLogWanted answers; a line that is written is stored whatever its level.
 */
#include "RecordingCompanyLog.h"

#include <cstdarg>
#include <mutex>

#include "companycfg/CompanyLog.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kztest {
namespace {

struct Recording {
    std::mutex lock;
    int threshold = KZLOGEX::kLevelDebug;
    std::vector<CompanyLogLine> lines;
};

// Built on the first call, even when several threads make it at once.
Recording& State() {
    static Recording recording;
    return recording;
}

}  // namespace

void SetCompanyLogThreshold(int highestWanted) {
    std::lock_guard guard(State().lock);
    State().threshold = highestWanted;
}

std::vector<CompanyLogLine> CompanyLogLines() {
    // The guard is held until the returned copy is complete, so a line written meanwhile cannot
    // disturb it.
    std::lock_guard guard(State().lock);
    return State().lines;
}

void ClearCompanyLog() {
    std::lock_guard guard(State().lock);
    State().lines.clear();
}

}  // namespace kztest

bool CompanyLogWanted(int level) {
    auto& state = kztest::State();
    std::lock_guard guard(state.lock);
    return level >= KZLOGEX::kLevelFatal && level <= state.threshold;
}

void CompanyLogWrite(int level, const wchar_t* source, int line, const wchar_t* function,
                     const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // Formatted before the lock is taken. A format that fails is recorded under a placeholder text
    // rather than dropped, so a test sees it.
    std::optional<std::wstring> message = platform::FormatWideV(format, args);
    va_end(args);
    auto& state = kztest::State();
    std::lock_guard guard(state.lock);
    state.lines.push_back({level, platform::WideToUtf8(source), line,
                           platform::WideToUtf8(function),
                           message ? platform::WideToUtf8(*message) : "<malformed format>"});
}
