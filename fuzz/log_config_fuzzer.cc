// The engine's configuration file KzLogEx.ini from hostile bytes, or with sections and keys the
// input describes and values of any text. Loading it always succeeds and picks an active
// configuration of a known kind; publishing it into the log control block copies exactly that
// configuration's fields; every section saved and loaded again gives back the values it held.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzInput.h"
#include "logex/KzLogConfig.h"
#include "logex/KzLogCtrl.h"
#include "logex/LogParamBlock.h"
#include "logex/LogTime.h"
#include "logex/SharedWord.h"
#include "platform/text.h"

namespace {

using kzfuzz::FuzzInput;
using namespace KZLOGEX;

const wchar_t* const kSections[] = {L"Default", L"Cloud", L"Local", L"default", L"Other"};
const wchar_t* const kKeys[] = {L"FileTimeout",  L"DiscardCrc",   L"TaskId",      L"LogLevel",
                                L"StatsLevel",   L"LogCrc",       L"LogParam",    L"FileSize",
                                L"DumpType",     L"OutputFlag",   L"StartTime",   L"ValidTime",
                                L"CompleteFlag", L"CompleteTime", L"LogWhenError"};

const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = kzfuzz::ScratchFolder("logcfg");
    return folder;
}

// A value as the file may hold it: a number of any size and sign, a time, or any text.
std::string Value(FuzzInput& input) {
    switch (input.Byte() % 5) {
        case 0:
            return std::to_string(static_cast<std::int32_t>(input.Word()));
        case 1:
            return std::to_string(input.Long()) + std::string(input.Bytes(input.Byte() % 4));
        case 2: {
            const unsigned year = 1900 + input.Below(9000);
            return std::to_string(year) + "." + std::to_string(input.Below(14)) + "." +
                   std::to_string(input.Below(33)) + "-" + std::to_string(input.Below(26)) + ":" +
                   std::to_string(input.Below(62));
        }
        case 3:
            return "-1";
        default:
            return std::string(input.Bytes(input.Byte()));
    }
}

std::string DescribedFile(FuzzInput& input) {
    std::string text;
    for (int sections = input.Byte() % 5; sections >= 0; --sections) {
        text += "[" + platform::WideToUtf8(kSections[input.Below(std::size(kSections))]) + "]\r\n";
        for (int keys = input.Byte() % 16; keys > 0; --keys) {
            text += platform::WideToUtf8(kKeys[input.Below(std::size(kKeys))]);
            text += input.Flag() ? " = " : "=";
            text += Value(input) + "\r\n";
        }
    }
    return text;
}

struct Fields {
    std::uint32_t taskId, logCrc, logParam, fileSize, dumpType, outputFlag, completeFlag, validTime;
    std::int32_t logLevel, statsLevel;
    std::wstring startTime, completeTime;  // as the file holds them, to the minute
    bool operator==(const Fields&) const = default;
};

Fields FieldsOf(const CKzLogTaskConfig& task) {
    Fields fields{};
    fields.logLevel = task.logLevel;
    fields.statsLevel = task.statsLevel;
    fields.outputFlag = task.outputFlag;
    fields.logCrc = task.logCrc;
    fields.logParam = task.logParam;
    if (task.kind == kConfigDefault)
        return fields;  // the rest is the task sections' own
    fields.taskId = task.taskId;
    fields.fileSize = task.fileSize;
    fields.dumpType = task.dumpType;
    fields.completeFlag = task.completeFlag;
    fields.validTime = task.validTime;
    FormatTime(task.startTime, fields.startTime);
    FormatTime(task.completeTime, fields.completeTime);
    return fields;
}

CKzLogTaskConfig& Section(CKzLogConfig& config, std::uint32_t kind) {
    if (kind == kConfigCloud)
        return config.cloudConfig;
    if (kind == kConfigLocal)
        return config.localConfig;
    return config.defaultConfig;
}

void CheckPublished(const CKzLogConfig& config, CKzLogTaskConfig& task) {
    static CKzLogCtrl ctrl;
    if (ctrl.Init(L"FuzzConfig", platform::Utf8ToWide(Folder().string())) !=
        CKzLogCtrl::kInitMapped) {
        return;  // the block lives in the machine root: without it nothing is published
    }
    ctrl.Publish(const_cast<CKzLogConfig*>(&config));
    const LogParamBlock& block = *ctrl.Block();
    KZ_FUZZ_CHECK(LoadShared(block.activeKind) == task.kind);
    KZ_FUZZ_CHECK(LoadShared(block.logLevel) == task.logLevel);
    KZ_FUZZ_CHECK(LoadShared(block.statsLevel) == task.statsLevel);
    KZ_FUZZ_CHECK(LoadShared(block.logCrc) == task.logCrc);
    KZ_FUZZ_CHECK(LoadShared(block.logParam) == task.logParam);
    KZ_FUZZ_CHECK(LoadShared(block.dumpType) == task.dumpType);
    KZ_FUZZ_CHECK(LoadShared(block.outputFlag) == task.outputFlag);
    KZ_FUZZ_CHECK(LoadShared(block.logDone) == (task.IsLogAndCrcDone() ? 1u : 0u));
    KZ_FUZZ_CHECK(LoadShared(block.dumpDone) == (task.IsDumpDone() ? 1u : 0u));
    KZ_FUZZ_CHECK(LoadShared(block.discardStamp) == config.DiscardStamp());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);
    const std::filesystem::path file = Folder() / "KzLogEx.ini";
    const std::string text =
        input.Flag() ? std::string(input.Bytes(input.Below(8192))) : DescribedFile(input);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    kzfuzz::NoteCase("file " + text);

    CKzLogConfig config;
    config.path = platform::Utf8ToWide(file.string());
    KZ_FUZZ_CHECK(config.Load());
    config.CheckActiveConfig();
    KZ_FUZZ_CHECK(config.activeIndex <= kConfigLocal);
    CKzLogTaskConfig* active = config.ActiveConfig();
    KZ_FUZZ_CHECK(active != nullptr && active->kind == config.activeIndex);
    CheckPublished(config, *active);

    // What a task's completion changes, then saved: a second load reads it back.
    active->completeFlag ^= input.Byte() & (kCompleteLog | kCompleteCrc | kCompleteDump);
    active->UpdateCompleteTime();
    bool saved[3] = {};
    for (std::uint32_t kind : {kConfigDefault, kConfigCloud, kConfigLocal}) {
        if (input.Flag())
            saved[kind] = Section(config, kind).Save();
    }
    CKzLogConfig again;
    again.path = config.path;
    KZ_FUZZ_CHECK(again.Load());
    for (std::uint32_t kind : {kConfigDefault, kConfigCloud, kConfigLocal}) {
        if (saved[kind])
            KZ_FUZZ_CHECK(FieldsOf(Section(again, kind)) == FieldsOf(Section(config, kind)));
    }
    return 0;
}
