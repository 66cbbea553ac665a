// The crypto tool peer on its own: its text form, its refusal of anything it did not make, and
// its per-machine key file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "OwnersOnly.h"
#include "qivutils/CryptoToolModule.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

fs::path KeyFolder(const kztest::TempMachineRoot& root) {
    return root / "ProgramData/Vantrel/Kmrs/VtQivutils";
}

// Encrypts argv[1] and writes the text to the file argv[2], once the file argv[0] exists.
KZ_TEST_CHILD(encrypt_when_released) {
    while (!fs::exists(argv[0]))
        std::this_thread::yield();
    kztest::CryptoToolModule tool;
    std::optional<std::string> text = tool.Encrypt(argv[1]);
    if (!text)
        return 1;
    WriteFile(argv[2], *text);
    return 0;
}

// Decrypts the text in the file argv[0]: 0 when it gives argv[1], 1 when refused.
KZ_TEST_CHILD(decrypt_file) {
    kztest::CryptoToolModule tool;
    std::optional<std::string> plain = tool.Decrypt(ReadFile(argv[0]));
    if (!plain)
        return 1;
    return *plain == argv[1] ? 0 : 2;
}

class CryptoToolTest : public ::testing::Test {
  protected:
    kztest::TempMachineRoot root_;
};

TEST_F(CryptoToolTest, RoundTripsAsBase64TextUnderAFreshNonceEachTime) {
    kztest::CryptoToolModule tool;
    const std::string values[] = {
        "1", std::string("with\0zero", 9), std::string(700, 'k'),
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n"};
    for (const std::string& value : values) {
        std::optional<std::string> text = tool.Encrypt(value);
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->starts_with("QV1:")) << *text;
        EXPECT_EQ(text->find_first_not_of(
                      "QV1:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << "text only, no zero byte: " << *text;
        EXPECT_EQ(tool.Decrypt(*text), value);
        EXPECT_EQ(tool.Decrypt(*text + '\0'), value) << "as stored, with its zero byte";
        EXPECT_NE(tool.Encrypt(value), text) << "a fresh nonce per encryption";
    }
}

TEST_F(CryptoToolTest, ATextChangedCutOrExtendedAnywhereDecryptsToNothing) {
    kztest::CryptoToolModule tool;
    // 47 plain bytes make 95 bytes sealed: the Base64 ends in padding, whose spare bits a
    // lenient decoder would ignore.
    const std::string text = tool.Encrypt(std::string(47, 's')).value();
    ASSERT_EQ(text.back(), '=');
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (char flip : {'\x01', '\x20'}) {
            std::string changed = text;
            changed[i] = static_cast<char>(changed[i] ^ flip);
            EXPECT_FALSE(tool.Decrypt(changed)) << "byte " << i << " changed: " << changed;
        }
    }
    // The same bytes spelt differently: the last character before the padding carries two
    // spare bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t last = text.size() - 2;
    for (std::size_t spare = 1; spare <= 3; ++spare) {
        std::string respelt = text;
        respelt[last] = alphabet[alphabet.find(text[last]) ^ spare];
        EXPECT_FALSE(tool.Decrypt(respelt)) << "spare bits " << spare << ": " << respelt;
    }
    for (std::size_t length = 0; length < text.size(); ++length)
        EXPECT_FALSE(tool.Decrypt(text.substr(0, length))) << "cut to " << length;
    for (const std::string& tail : {std::string("A"), std::string("\0\0", 2), std::string("\n")})
        EXPECT_FALSE(tool.Decrypt(text + tail));
    EXPECT_FALSE(tool.Decrypt("plain value that was never encrypted"));

    const auto journal = kztest::ReadLines(root_ / "temp/peers/qivutils.log");
    EXPECT_NE(std::find(journal.begin(), journal.end(), "Decrypt refused: authentication failed"),
              journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "Decrypt refused: not a text of this tool"),
              journal.end());
}

TEST_F(CryptoToolTest, TheMachineKeyIsPrivateKeptForLaterProcessesAndForeignToOtherMachines) {
    kztest::CryptoToolModule tool;
    ASSERT_TRUE(tool.Encrypt("first use"));
    const fs::path key = KeyFolder(root_) / "machine.key";
    kztest::ExpectOwnersOnly(KeyFolder(root_), 0700);
    kztest::ExpectOwnersOnly(key, 0600);
    const std::string keyBytes = ReadFile(key);
    EXPECT_EQ(keyBytes.size(), 52u);
    EXPECT_TRUE(keyBytes.starts_with("QVK1"));

    const fs::path textFile = root_ / "text";
    WriteFile(textFile, tool.Encrypt("kept value").value());
    EXPECT_EQ(kztest::RunChild("decrypt_file", {textFile.string(), "kept value"}), 0);
    EXPECT_EQ(ReadFile(key), keyBytes) << "a later process reads the key, never replaces it";

    kztest::TempMachineRoot otherMachine;
    EXPECT_EQ(kztest::RunChild("decrypt_file", {textFile.string(), "kept value"}), 1);
}

TEST_F(CryptoToolTest, ConcurrentFirstUsersAgreeOnOneKey) {
    constexpr int kUsers = 8;
    const fs::path release = root_ / "release";
    std::vector<kztest::ChildProcess> users;
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(kztest::ChildProcess::OfSelf(
            "encrypt_when_released", {release.string(), "value " + std::to_string(i),
                                      (root_ / std::to_string(i)).string()}));
    }
    WriteFile(release, "go");
    for (auto& user : users)
        ASSERT_EQ(user.Wait(), 0);
    kztest::CryptoToolModule tool;
    for (int i = 0; i < kUsers; ++i)
        EXPECT_EQ(tool.Decrypt(ReadFile(root_ / std::to_string(i))), "value " + std::to_string(i));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(KeyFolder(root_)))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"machine.key"}) << "no pending key file left";
}

// What is planted at the key's place before the tool's first use.
struct PlantedKey {
    const char* name;
    void (*plant)(const fs::path& folder, const fs::path& outside);
};

void PrintTo(const PlantedKey& planted, std::ostream* out) {
    *out << planted.name;
}

class CryptoToolWithPlantedKey : public CryptoToolTest,
                                 public ::testing::WithParamInterface<PlantedKey> {};

TEST_P(CryptoToolWithPlantedKey, IsRefusedAndLeavesItAndItsTargetAlone) {
    const fs::path folder = KeyFolder(root_);
    const fs::path outside = root_ / "outside";
    fs::create_directories(folder.parent_path());
    fs::create_directories(outside);
    GetParam().plant(folder, outside);
    const std::string keyBefore = ReadFile(folder / "machine.key");

    kztest::CryptoToolModule tool;
    EXPECT_FALSE(tool.Encrypt("value"));
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing written through a link";
    EXPECT_EQ(ReadFile(folder / "machine.key"), keyBefore);
    const auto journal = kztest::ReadLines(root_ / "temp/peers/qivutils.log");
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(journal.back().starts_with("key unusable: ")) << journal.back();

    // A refused key is looked for again: once the plant is gone, the tool works.
    fs::remove_all(folder);
    EXPECT_TRUE(tool.Encrypt("value"));
}

const PlantedKey kPlantedKeys[] = {
#if !defined(_WIN32)
    // MinGW's C++ library makes no links (create_symlink is not implemented there).
    PlantedKey{"LinkAtTheKeyFile",
               [](const fs::path& folder, const fs::path& outside) {
                   fs::create_directory(folder);
                   fs::permissions(folder, fs::perms::owner_all);
                   fs::create_symlink(outside / "stolen.key", folder / "machine.key");
               }},
    PlantedKey{"LinkAtTheKeyFolder",
               [](const fs::path& folder, const fs::path& outside) {
                   fs::create_directory_symlink(outside, folder);
               }},
#endif
    PlantedKey{"KeyOfTheWrongSize",
               [](const fs::path& folder, const fs::path&) {
                   fs::create_directory(folder);
                   fs::permissions(folder, fs::perms::owner_all);
                   WriteFile(folder / "machine.key", "QVK1short");
                   fs::permissions(folder / "machine.key",
                                   fs::perms::owner_read | fs::perms::owner_write);
               }},
    // On Windows the folder and the key take the DACL that the root hands down, which lets
    // others read them.
    PlantedKey{"KeyReadableByTheGroup",
               [](const fs::path& folder, const fs::path&) {
                   fs::create_directory(folder);
                   fs::permissions(folder, fs::perms::owner_all);
                   WriteFile(folder / "machine.key", "QVK1" + std::string(48, 'k'));
                   fs::permissions(folder / "machine.key", fs::perms::owner_read |
                                                               fs::perms::owner_write |
                                                               fs::perms::group_read);
               }},
};

INSTANTIATE_TEST_SUITE_P(Plants, CryptoToolWithPlantedKey, ::testing::ValuesIn(kPlantedKeys),
                         [](const ::testing::TestParamInfo<PlantedKey>& info) {
                             return info.param.name;
                         });

}  // namespace
