// One section of KzLogEx.ini: level thresholds, output options and, for "Cloud" and "Local",
// a log-collection task with its completion state.
#pragma once

#include <cstdint>
#include <string>

namespace KZLOGEX {

class CKzLogConfig;

enum ConfigKind : std::uint32_t { kConfigDefault = 0, kConfigCloud = 1, kConfigLocal = 2 };

// Completion bits of CompleteFlag.
enum CompleteBits : std::uint32_t {
    kCompleteLog = 1,
    kCompleteCrc = 2,
    kCompleteDump = 4,
};

inline constexpr std::uint32_t kStateActive = 3;

class CKzLogTaskConfig {
  public:
    CKzLogTaskConfig(CKzLogConfig* owner, std::uint32_t kind);
    virtual ~CKzLogTaskConfig() = default;
    CKzLogTaskConfig(const CKzLogTaskConfig&) = delete;
    CKzLogTaskConfig& operator=(const CKzLogTaskConfig&) = delete;

    // Read or write this configuration's section of the owner's file; false for an unknown
    // kind. Write failures are not reported.
    virtual bool Load();
    virtual bool Save();

    virtual bool IsLogTask() const;  // size-limited collection: FileSize set, no trigger
    virtual bool IsLogDone() const;
    virtual bool IsCrcTask() const;  // a trigger statement is set
    virtual bool IsCrcDone() const;
    virtual bool IsDumpTask() const;  // a dump at the trigger
    virtual bool IsDumpDone() const;
    virtual bool IsLogAndCrcDone() const;
    virtual bool IsAllDone() const;
    virtual void UpdateState();
    // Stamps CompleteTime once every requested part is done, and clears it otherwise.
    virtual void UpdateCompleteTime();

    // The section name of the kind, or null for an unknown kind.
    const wchar_t* SectionName() const;

    CKzLogConfig* owner;
    std::uint32_t state = 0;
    std::uint32_t kind;
    std::uint32_t taskId = 0;
    std::int32_t logLevel = 0;
    std::int32_t statsLevel = 0;
    std::uint32_t logCrc = 0;
    std::uint32_t logParam = 0;
    std::uint32_t fileSize = 0;  // KiB
    std::uint32_t dumpType = 0;
    std::uint32_t outputFlag = 0;
    std::int64_t startTime = -1;
    std::uint32_t validTime = 0;
    std::uint32_t completeFlag = 0;
    std::int64_t completeTime = 0;

  protected:
    const std::wstring& FilePath() const;
    std::uint32_t ReadInt(const wchar_t* key, std::int32_t default_value) const;
    void WriteText(const wchar_t* key, const std::wstring& value) const;
    void WriteUnsigned(const wchar_t* key, std::uint32_t value) const;
    void WriteSigned(const wchar_t* key, std::int32_t value) const;
};

}  // namespace KZLOGEX
