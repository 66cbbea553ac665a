// VtBasepstore.dll's store instance, loaded by path.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "env/ConfigCenter.h"
#include "interfaces/QivPstore.h"
#include "platform/module.h"
#include "platform/text.h"
#if !defined(_WIN32)
#include "support/Plants.h"
#endif
#include "support/TempMachineRoot.h"

namespace {

// Gives null both when the library lacks the export and when the export itself returns non-zero,
// so callers check one thing. The instance belongs to the loaded module: it must not be used after
// that module is unloaded.
IQivPstore* StoreInstance(platform::ModuleHandle module) {
    auto inst = reinterpret_cast<PFN_QivPstoreInst>(
        platform::GetModuleExport(module, kQivPstoreInstExport));
    void* instance = nullptr;
    if (inst == nullptr || inst(&instance) != 0)
        return nullptr;
    return static_cast<IQivPstore*>(instance);
}

// Asks twice: the first call passes no buffer and learns the size, the second fills a string of
// that size. A failure of either call becomes "<missing>", which keeps an absent value apart from
// a stored empty one, read as "".
std::string Read(IQivPstore* store, const char* name) {
    std::uint32_t size = 0;
    if (store->Get(name, nullptr, 0, &size) != 0)
        return "<missing>";
    std::string buffer(size, '\0');
    if (store->Get(name, buffer.data(), size, &size) != 0)
        return "<missing>";
    return buffer;
}

class BasepstorePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = platform::LoadModule(platform::Utf8ToWide(KZ_STORE_LIBRARY_PEER));
        ASSERT_NE(module_, nullptr);
        store_ = StoreInstance(module_);
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override { platform::UnloadModule(module_); }

    // Declared first, so it is set up before SetUp loads the library and outlives the unloading in
    // TearDown.
    kztest::TempMachineRoot root_;
    platform::ModuleHandle module_ = nullptr;
    IQivPstore* store_ = nullptr;
};

TEST_F(BasepstorePeer, OneInstanceThatStoresValues) {
    // Asking the export again must hand out the same object, not a second store.
    EXPECT_EQ(StoreInstance(module_), store_);
    auto inst = reinterpret_cast<PFN_QivPstoreInst>(
        platform::GetModuleExport(module_, kQivPstoreInstExport));
    EXPECT_NE(inst(nullptr), 0);

    ASSERT_EQ(store_->Put("policy.v1", "abc", 3), 0);
    EXPECT_EQ(Read(store_, "policy.v1"), "abc");
    // Storing zero bytes replaces "abc" with an empty value; it does not delete the name.
    ASSERT_EQ(store_->Put("policy.v1", "", 0), 0);
    EXPECT_EQ(Read(store_, "policy.v1"), "");
    EXPECT_EQ(Read(store_, "missing"), "<missing>");

    ASSERT_EQ(store_->Put("big", "0123456789", 10), 0);
    char small[4] = {};
    std::uint32_t size = 0;
    // Ten bytes do not fit in four: the call fails but still reports 10, so a caller can come back
    // with a large enough buffer.
    EXPECT_NE(store_->Get("big", small, sizeof small, &size), 0);
    EXPECT_EQ(size, 10u);
}

TEST_F(BasepstorePeer, NamesCannotLeaveTheStoreFolder) {
    for (const char* name : {"", "../escape", "a/b", ".hidden", "..", "with space"}) {
        EXPECT_NE(store_->Put(name, "x", 1), 0) << name;
        EXPECT_NE(store_->Get(name, nullptr, 0, nullptr), 0) << name;
    }
    EXPECT_NE(store_->Put(nullptr, "x", 1), 0);
    EXPECT_NE(store_->Put(std::string(65, 'a').c_str(), "x", 1), 0);
    // From the Basepstore folder, "../escape" would land here, one level up.
    EXPECT_FALSE(std::filesystem::exists(root_ / "ProgramData/Vantrel/escape"));
}

// Takes a name and the expected value. Exits with 0 on a match, 1 on a mismatch or without a
// store, 2 on a wrong argument count; "<missing>" may be the expected value.
KZ_TEST_CHILD(read_stored) {
    if (argc != 2)
        return 2;
    platform::ModuleHandle module =
        platform::LoadModule(platform::Utf8ToWide(KZ_STORE_LIBRARY_PEER));
    IQivPstore* store = StoreInstance(module);
    int result = store != nullptr && Read(store, argv[0]) == argv[1] ? 0 : 1;
    platform::UnloadModule(module);
    return result;
}

TEST_F(BasepstorePeer, ValuesAreKeptAsFilesForOtherProcesses) {
    ASSERT_EQ(store_->Put("shared", "across processes", 16), 0);
    EXPECT_TRUE(std::filesystem::exists(root_ / "ProgramData/Vantrel/Basepstore/shared"));
    // The child loads the library for itself, so the value cannot come from this process's memory.
    EXPECT_EQ(kztest::RunChild("read_stored", {"shared", "across processes"}), 0);
}

#if !defined(_WIN32)
// Planted pipes and links are made in the POSIX form only (tests/support/Plants).

// The store's folder is shared with the group: a pipe planted at a value would hold its reader
// for good, a link would hand out whatever it names. Neither is a value. The read runs in a
// child, so that a hang fails the test instead of stalling it.
TEST_F(BasepstorePeer, APipeOrALinkAtAValueIsNoValue) {
    namespace fs = std::filesystem;
    ASSERT_EQ(store_->Put("planted", "x", 1), 0);
    const fs::path value = root_ / "ProgramData/Vantrel/Basepstore/planted";
    const fs::path elsewhere = root_ / "elsewhere";
    // The target holds readable text, so a store that followed a link would return it and the
    // child would exit with 1.
    std::ofstream(elsewhere) << "from elsewhere";
    kztest::ExpectEachPlantReadAs(value, elsewhere, "read_stored", {"planted", "<missing>"}, 0);
}
#endif

}  // namespace
