// kzlogmon's extension of the engine: it keeps the monitor's completion notices (a finished log
// file, a reported dump) for the program's main thread to print. Every other call is declined.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/KzLogEx.h"
#include "platform/com_ref.h"

namespace kzlogmon {

struct FileDone {
    std::uint32_t kind;  // KZLOGEX::FileDoneKind
    std::wstring path;
    std::uint32_t statementKey;
    std::uint32_t parameter;
    std::uint32_t match;  // log files: KZLOGEX::MatchKind; dumps: the DumpType
};

// The text kzlogmon prints for a notice.
std::string DescribeFileDone(const FileDone& done);

class FileDoneReporter final : public platform::RefCounted<FileDoneReporter, KZLOGEX::ILogExtend,
                                                           platform::LastRelease::kKeeps> {
  public:
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;
    int KZ_STDCALL OnStatistic(KZLOGEX::LogRecord*, const wchar_t*) override { return 0; }
    int KZ_STDCALL OnLine(KZLOGEX::LogRecord*, const wchar_t*) override { return 0; }
    void KZ_STDCALL OnFileDone(std::uint32_t kind, const wchar_t* path, std::uint32_t statementKey,
                               std::uint32_t parameter, std::uint32_t match) override;

    // The notices since the last call, oldest first.
    std::vector<FileDone> TakeNotices();

  private:
    std::mutex mutex_;
    std::vector<FileDone> notices_;
};

}  // namespace kzlogmon
