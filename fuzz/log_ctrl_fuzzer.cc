// The log control block as another process made it: the mapping's size and every byte of it come
// from the input, and between the calls of this process's owner the other process rewrites its
// fields at will or cuts the block's file short. A block too small for its fields is refused; an
// adopted one answers from the values it holds at the moment: a level is wanted when a level of
// the block admits it, the quick no refuses only what neither level admits, the dump type is the
// block's, and a statement is discarded only when the configuration file's DiscardCrc names it
// (once a stamp has asked for the list to be read).
// Nothing this process writes lands past the block's fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "logex/DiscardCrc.h"
#include "logex/KzLogConfig.h"
#include "logex/KzLogCtrl.h"
#include "logex/LogParamBlock.h"
#include "logex/ObjectName.h"
#include "logex/SharedWord.h"
#include "platform/machine.h"
#include "platform/named_object.h"
#include "platform/object_security.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace {

using kzfuzz::FuzzInput;
using namespace KZLOGEX;

constexpr const wchar_t* kLogger = L"FuzzCtrl";
constexpr int kMaxOperations = 48;

const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = kzfuzz::ScratchFolder("logctrl");
    return folder;
}

std::size_t MappingSize(FuzzInput& input) {
    switch (input.Byte() % 4) {
        case 1:
            return 1 + input.Below(kLogParamUsedBytes + 8);
        case 2:
            return 1 + input.Below(4 * kLogParamBlockBytes);
        default:
            return kLogParamBlockBytes;
    }
}

// A level as callers pass them, and the edges around the block's values.
int Level(FuzzInput& input) {
    switch (input.Byte() % 3) {
        case 0:
            return static_cast<int>(input.Below(8));
        case 1:
            return static_cast<int>(input.Word());
        default:
            return static_cast<int>(input.Byte() % 8) - 2;
    }
}

std::uint32_t Field(FuzzInput& input) {
    return input.Flag() ? input.Below(8) : input.Word();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    FuzzInput input(data, size);

    // The configuration file that names the discarded statements.
    const std::string discard(input.Bytes(input.Below(64)));
    const std::filesystem::path ini = Folder() / "KzLogEx.ini";
    std::ofstream(ini, std::ios::binary | std::ios::trunc)
        << "[Default]\r\nDiscardCrc=" << discard << "\r\n";
    std::set<std::uint32_t> named;
    ParseDiscardCrc(ReadDiscardCrc(platform::Utf8ToWide(ini.string())), named);

    const std::wstring name = MakeObjectName(kLogger, kLogParamSuffix);
    const platform::ObjectSecurity security = platform::kSharedObjectSecurity;
    const std::size_t mappingSize = MappingSize(input);
    auto mapping = platform::CreateNamedMapping(name, mappingSize, &security);
    KZ_FUZZ_CHECK(mapping != nullptr && !mapping->AlreadyExisted());
    auto view = mapping->MapView();
    KZ_FUZZ_CHECK(view != nullptr);
    const std::string_view bytes = input.Bytes(mappingSize);
    std::memcpy(view->data(), bytes.data(), bytes.size());
    const std::vector<std::uint8_t> tail(
        view->data() + std::min<std::size_t>(mappingSize, kLogParamUsedBytes),
        view->data() + mappingSize);
    kzfuzz::NoteCase("block of " + std::to_string(mappingSize) + " bytes");

    CKzLogCtrl ctrl;
    const CKzLogCtrl::InitResult init = ctrl.Init(kLogger, platform::Utf8ToWide(Folder().string()));
    KZ_FUZZ_CHECK(init == (mappingSize >= kLogParamUsedBytes ? CKzLogCtrl::kInitMapped
                                                             : CKzLogCtrl::kInitFailed));
    if (init != CKzLogCtrl::kInitMapped) {
        KZ_FUZZ_CHECK(ctrl.LastCreateResult() == CKzLogCtrl::kCreateViewTooSmall);
        KZ_FUZZ_CHECK(ctrl.Block() == nullptr);
        KZ_FUZZ_CHECK(ctrl.IsDiscarded(input.Word()));
        return 0;
    }
    auto* theirs = reinterpret_cast<LogParamBlock*>(view->data());
    bool cut = false;
    bool parsed = false;             // whether the owner has read the DiscardCrc list
    std::size_t kept = mappingSize;  // the file's size after a cut
    CKzLogConfig config;
    config.path = platform::Utf8ToWide(ini.string());
    config.Load();
    for (int n = 0; n < kMaxOperations && !input.empty(); ++n) {
        const LogParamBlock* block = ctrl.Block();
        KZ_FUZZ_CHECK(cut || block != nullptr);
        const bool readable = block != nullptr && kept >= kLogParamUsedBytes;
        switch (input.Byte() % 9) {
            case 0:  // the other process rewrites the levels
                if (!cut) {
                    StoreShared(theirs->logLevel, static_cast<std::int32_t>(Field(input)));
                    StoreShared(theirs->statsLevel, static_cast<std::int32_t>(Field(input)));
                }
                break;
            case 1:
                if (!cut) {
                    StoreShared(theirs->dumpType, Field(input));
                    StoreShared(theirs->discardStamp, input.Flag() ? 0 : input.Word());
                }
                break;
            case 2: {
                const int level = Level(input);
                const bool wanted = ctrl.IsNeedDispose(level);
                if (readable && ctrl.Block() == block) {
                    const std::int32_t logLevel = LoadShared(block->logLevel);
                    const std::int32_t statsLevel = LoadShared(block->statsLevel);
                    KZ_FUZZ_CHECK(wanted ==
                                  (level > 0 && (logLevel >= level || statsLevel >= level)));
                }
                break;
            }
            case 3: {
                const int level = Level(input);
                const bool refused = ctrl.RefusesLevel(level);
                if (readable) {
                    const std::int32_t logLevel = LoadShared(block->logLevel);
                    const std::int32_t statsLevel = LoadShared(block->statsLevel);
                    KZ_FUZZ_CHECK(refused == ((logLevel > 0 || statsLevel > 0) &&
                                              logLevel < level && statsLevel < level));
                }
                break;
            }
            case 4: {
                const std::uint32_t key =
                    input.Flag() && !named.empty() ? *named.begin() : input.Word();
                // The file is read again whenever the stamp moved from the one last seen; until
                // a stamp other than 0 came by, the set is empty.
                const bool stamped = readable && LoadShared(block->discardStamp) != 0;
                const bool discarded = ctrl.IsDiscarded(key);
                if (readable && ctrl.Block() == block) {
                    parsed = parsed || stamped;
                    KZ_FUZZ_CHECK(discarded == (parsed && named.count(key) != 0));
                }
                break;
            }
            case 5: {
                const std::uint32_t type = ctrl.GetDumpType();
                if (readable)
                    KZ_FUZZ_CHECK(type == LoadShared(block->dumpType));
                if (!cut) {
                    const std::uint32_t set = input.Word();
                    ctrl.SetDumpType(set);
                    KZ_FUZZ_CHECK(LoadShared(theirs->dumpType) == set);
                }
                break;
            }
            case 6:
                config.activeIndex = input.Below(4);
                ctrl.Publish(&config);
                break;
            case 7:
                if (readable)
                    MatchTrigger(*block, input.Word(), input.Word());
                break;
            default: {  // the other process cuts the block's file short
                kept = input.Below(static_cast<std::uint32_t>(kept) + 1);
                std::error_code ignored;
                std::filesystem::resize_file(
                    std::filesystem::path(platform::WideToUtf8(platform::RunDir())) /
                        platform::NamedObjectFileName(name),
                    kept, ignored);
                cut = true;
                ctrl.TryCreate();
            }
        }
    }
    if (!cut) {
        const std::size_t from = std::min<std::size_t>(mappingSize, kLogParamUsedBytes);
        KZ_FUZZ_CHECK(tail.empty() ||
                      std::memcmp(view->data() + from, tail.data(), tail.size()) == 0);
    }
    return 0;
}
