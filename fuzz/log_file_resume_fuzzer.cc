// Resuming a log file that is already there: a regular file of any bytes and size (some past the
// roll size, left by a run with a larger one), or what another account planted at its name - a
// link to a file of someone else's, a FIFO, a folder. Only a regular file of at least its
// byte-order mark's size is resumed, without waiting on anything; then the ring's bytes go on at
// its end: while they fit before the roll size the file is its old bytes followed by them, and
// whatever rolls, its first three bytes stay and it never holds bytes that were not written.
// Nothing is written through a link.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzInput.h"
#include "logex/KzLogFile.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using kzfuzz::FuzzInput;
using KZLOGEX::CKzLogFile;

constexpr int kMaxWrites = 16;
constexpr std::uint32_t kMaxWrite = 0x10000;

const fs::path& Folder() {
    static const fs::path folder = kzfuzz::ScratchFolder("logs");
    return folder;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Planted { kFile, kLink, kFifo, kFolder };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = Folder();
    const fs::path path = folder / "KzLogEx_1.log";
    const fs::path victim = folder / "victim";
    std::error_code ignored;
    fs::remove_all(path, ignored);
    FuzzInput input(data, size);

    const auto planted = static_cast<Planted>(input.Byte() % 8 < 5 ? 0 : input.Below(4));
    std::string before(input.Bytes(input.Below(4096)));
    switch (planted) {
        case Planted::kFile: {
            std::ofstream(path, std::ios::binary) << before;
            if (input.Byte() % 4 == 0) {  // a file of an earlier run, up to 3 MiB of zeros more
                const std::uint64_t grown = before.size() + input.Below(3u << 20);
                fs::resize_file(path, grown);
                before.resize(grown, '\0');
            }
            break;
        }
        case Planted::kLink:
            std::ofstream(victim, std::ios::binary | std::ios::trunc) << before;
            fs::create_symlink(victim, path);
            break;
        case Planted::kFifo:
            KZ_FUZZ_CHECK(mkfifo(path.c_str(), 0600) == 0);
            break;
        case Planted::kFolder:
            fs::create_directory(path);
            break;
    }
    kzfuzz::NoteCase("resumed file of " + std::to_string(before.size()) + " bytes, kind " +
                     std::to_string(static_cast<int>(planted)));

    CKzLogFile file;
    const bool resumed = file.Open(platform::Utf8ToWide(path.string()));
    KZ_FUZZ_CHECK(resumed == (planted == Planted::kFile && before.size() >= KZLOGEX::kBomBytes));
    if (!resumed) {
        if (planted == Planted::kLink)
            KZ_FUZZ_CHECK(ReadAll(victim) == before);
        return 0;
    }
    const bool rolled = input.Flag();
    if (rolled)
        file.SetRollSize(input.Word());
    const std::uint32_t roll = file.RollSize();
    std::string written;
    for (int n = input.Byte() % (kMaxWrites + 1); n > 0; --n) {
        std::string chunk(input.Bytes(input.Below(256)));
        chunk.resize(chunk.size() + input.Below(kMaxWrite), 'w');
        file.WriteToFile(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                         static_cast<std::uint32_t>(chunk.size()));
        written += chunk;
    }
    file.Close();

    const std::string after = ReadAll(path);
    KZ_FUZZ_CHECK(after.compare(0, KZLOGEX::kBomBytes, before, 0, KZLOGEX::kBomBytes) == 0);
    KZ_FUZZ_CHECK(after.size() <= before.size() + written.size());
    if (!rolled && before.size() - KZLOGEX::kBomBytes + written.size() <= roll)
        KZ_FUZZ_CHECK(after == before + written);
    return 0;
}
