/*
 * Passes completion notices from the engine's calls to a reader through a queue: OnFileDone
 * appends under the mutex, and TakeNotices hands over the whole queue under the same mutex and
 * leaves it empty. DescribeFileDone works on a notice already taken, so the text is built without
 * holding the lock.
 */
#include "FileDoneReporter.h"

#include <cstdio>
#include <utility>

#include "logex/KzLogCtrl.h"
#include "platform/text.h"

namespace kzlogmon {
namespace {

const char* MatchText(std::uint32_t match) {
    switch (match) {
        case KZLOGEX::kMatchSizeLimit:
            return "size reached";
        case KZLOGEX::kMatchAnyStatement:
            return "trigger, any statement";
        case KZLOGEX::kMatchExact:
            return "trigger";
        default:
            return "unknown";
    }
}

}  // namespace

std::string DescribeFileDone(const FileDone& done) {
    char details[96];
    // The kind decides how match is read: a dump prints it as a number, every other kind goes
    // through MatchText.
    if (done.kind == KZLOGEX::kFileDoneDump) {
        std::snprintf(details, sizeof details, " (statement %08x, parameter %u, dump type %u)",
                      done.statementKey, done.parameter, done.match);
        return "dump " + platform::WideToUtf8(done.path) + details;
    }
    // The longest result is 67 characters, so the buffer holds it; the path has no such bound and
    // is joined outside the buffer.
    std::snprintf(details, sizeof details, " (%s, statement %08x, parameter %u)",
                  MatchText(done.match), done.statementKey, done.parameter);
    return "finished log file " + platform::WideToUtf8(done.path) + details;
}

platform::HRESULT KZ_STDCALL FileDoneReporter::QueryInterface(const platform::GUID& iid,
                                                              void** object) {
    return platform::QueryInterfaceOf<KZLOGEX::ILogExtend>(this, platform::IID_IUnknown, iid,
                                                           object);
}

void KZ_STDCALL FileDoneReporter::OnFileDone(std::uint32_t kind, const wchar_t* path,
                                             std::uint32_t statementKey, std::uint32_t parameter,
                                             std::uint32_t match) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The path is copied into the notice, so the caller's pointer need not outlive the call. Null
    // becomes an empty path.
    notices_.push_back({kind, path != nullptr ? path : L"", statementKey, parameter, match});
}

std::vector<FileDone> FileDoneReporter::TakeNotices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(notices_, {});
}

}  // namespace kzlogmon
