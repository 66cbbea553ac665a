// The secure store's entries through the real crypto tool and virtual disk peers, installed as
// the client installs them: writes, reads and removals of entries whose names and values the
// input chooses, hostile names among them, and entry files another account planted on the disk or
// in the backup folder - any bytes, or a link to a file of someone else's. A valid name with a
// value is written to the disk and reads back as that value up to its first zero byte; a read
// takes the disk's file before the backup's, a planted file reads back as its bytes, and a link
// is neither read nor written through; a removed entry is gone from both places; an invalid name
// changes nothing and every call on it fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "FuzzInput.h"
#include "env/InstallLocation.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "store/VtVhdMgr.h"

namespace {

namespace fs = std::filesystem;
using kzfuzz::FuzzInput;

constexpr int kMaxOperations = 24;
constexpr std::size_t kMaxValue = 2048;

struct Places {
    fs::path disk;
    fs::path backup;
    fs::path victim;  // a file of someone else's, that no link may let the store change
};

const Places& Setup() {
    static const Places places = [] {
        kzfuzz::UseScratchMachineRoot();
        const fs::path root = std::getenv("KZ_ROOT");
        const fs::path install = root / "install";
        fs::create_directories(install / "plugins/DataProtection");
        fs::create_symlink(KZ_QIVUTILS_PEER, install / "plugins/VtQivutils.dll");
        fs::create_symlink(KZ_VTVHD_PEER, install / "plugins/DataProtection/VtVHD.dll");
        KZ_FUZZ_CHECK(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                                    kInstallDirKey, kInstallDirValue,
                                                    platform::Utf8ToWide(install.string())));
        SecureStore();
        Places made{
            fs::path(platform::WideToUtf8(platform::DriveRoot(L'Z'))),
            fs::path(platform::WideToUtf8(platform::CommonAppDataDir())) / "Vantrel/Kmrs/VtVHD",
            root / "victim"};
        KZ_FUZZ_CHECK(fs::is_directory(made.disk));  // the disk started: entries go there
        std::ofstream(made.victim, std::ios::binary) << "someone else's";
        return made;
    }();
    return places;
}

void Empty(const fs::path& folder) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        fs::remove_all(entry.path(), ignored);
}

std::string Name(FuzzInput& input) {
    static const std::string kNames[] = {"local_private_key",
                                         "spa_fwknop_enable",
                                         "a",
                                         "x.y",
                                         std::string(64, 'n'),
                                         "",
                                         ".",
                                         "..",
                                         "a/b",
                                         "a\\b",
                                         "../escape",
                                         std::string("a\0b", 3)};
    if (input.Flag())
        return kNames[input.Below(std::size(kNames))];
    std::string name;
    for (int n = 1 + input.Byte() % 12; n > 0; --n)
        name.push_back("abcdefghijklmnopqrstuvwxyz0123456789._-"[input.Below(39)]);
    return name == "." || name == ".." ? "dot" : name;
}

// What one place holds for an entry, and what a read of it gives.
struct Slot {
    enum Kind { kNone, kSealed, kFile, kLink } kind = kNone;
    std::string reads;  // a sealed value up to its first zero byte, or a planted file's bytes
};

// An entry on the disk and in the backup folder.
struct Entry {
    Slot disk;
    Slot backup;
};

// What a read finds: the disk's file, else the backup's; a link or an empty file is none.
const Slot* Readable(const Entry& entry) {
    for (const Slot* slot : {&entry.disk, &entry.backup}) {
        if (slot->kind == Slot::kSealed || (slot->kind == Slot::kFile && !slot->reads.empty()))
            return slot;
    }
    return nullptr;
}

bool Valid(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Places& places = Setup();
    Empty(places.disk);
    Empty(places.backup);
    FuzzInput input(data, size);
    CSecureStoreMgr& store = SecureStore();
    std::map<std::string, Entry> entries;
    for (int n = 0; n < kMaxOperations && !input.empty(); ++n) {
        const std::string name = Name(input);
        const bool valid = Valid(name);
        kzfuzz::NoteCase("entry \"" + name + "\"");
        switch (input.Byte() % 5) {
            case 0:
            case 1: {
                const std::string value(input.Bytes(input.Below(kMaxValue)));
                const bool written = store.WriteData(name, value);
                KZ_FUZZ_CHECK(written == (valid && !value.empty()));
                if (written)
                    entries[name].disk = {Slot::kSealed, value.substr(0, value.find('\0'))};
                break;
            }
            case 2: {
                std::string value = "unchanged";
                const bool read = store.ReadData(name, value);
                const Slot* expected = valid ? Readable(entries[name]) : nullptr;
                KZ_FUZZ_CHECK(read == (expected != nullptr));
                KZ_FUZZ_CHECK(value == (read ? expected->reads : "unchanged"));
                break;
            }
            case 3:
                KZ_FUZZ_CHECK(store.RemoveData(name) == valid);
                if (valid)
                    entries.erase(name);
                break;
            default: {  // another account plants the entry's file on the disk or in the backup
                if (!valid)
                    break;
                const bool onDisk = input.Flag();
                Slot& slot = onDisk ? entries[name].disk : entries[name].backup;
                if (slot.kind != Slot::kNone)
                    break;
                const fs::path file = (onDisk ? places.disk : places.backup) / name;
                if (input.Flag()) {
                    fs::create_symlink(places.victim, file);
                    slot = {Slot::kLink, ""};
                } else {
                    const std::string bytes(input.Bytes(input.Below(kMaxValue)));
                    std::ofstream(file, std::ios::binary) << bytes;
                    slot = {Slot::kFile, bytes};
                }
            }
        }
    }
    std::ifstream victim(places.victim, std::ios::binary);
    KZ_FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(victim), {}) == "someone else's");
    return 0;
}
