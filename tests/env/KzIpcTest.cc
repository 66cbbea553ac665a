/*
 * Checks where LoadIpcModule gets the IPC library and what CreateRtpPipe leaves behind when no
 * pipe can be had. Tests preload a fixture build, make the call, drop their own load count and see
 * whether the module stays, which shows the counts the call kept. Load counts belong to the whole
 * process, so a case that expects nothing loaded needs one where no earlier count remains.
 */
#include "env/KzIpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

namespace fs = std::filesystem;

const std::wstring kNoManager = platform::Utf8ToWide(KZ_IPC_NO_MANAGER_PATH);
const std::wstring kNullManager = platform::Utf8ToWide(KZ_IPC_NULL_MANAGER_PATH);
const std::wstring kRefusingPipe = platform::Utf8ToWide(KZ_IPC_REFUSING_PIPE_PATH);

template <typename Function>
Function Export(platform::ModuleHandle module, const char* name) {
    // The cast is unchecked: the caller must name the export's exact signature.
    return reinterpret_cast<Function>(platform::GetModuleExport(module, name));
}

TEST(LoadIpcModule, ModuleAlreadyInTheProcessIsReusedWithOneMoreCount) {
    platform::ModuleHandle preloaded = platform::LoadModule(kNoManager);
    ASSERT_NE(preloaded, nullptr);
    // Raises the count from one to two, so the library survives the first unload below and goes
    // with the second.
    EXPECT_EQ(LoadIpcModule(), preloaded);
    platform::UnloadModule(preloaded);
    EXPECT_TRUE(platform::IsModuleLoaded(kNoManager));
    platform::UnloadModule(preloaded);
    EXPECT_FALSE(platform::IsModuleLoaded(kNoManager));
}

TEST(LoadIpcModule, NothingLoadedAndNothingBesideTheExecutableGivesNull) {
    EXPECT_EQ(LoadIpcModule(), nullptr);
    IKzIpcPipe* pipe = nullptr;
    EXPECT_FALSE(CreateRtpPipe(&pipe));
    EXPECT_EQ(pipe, nullptr);
}

TEST(LoadIpcModule, LibraryBesideTheHostExecutableIsLoaded) {
    kztest::TempMachineRoot root;
    // A copy of this program acts as a host executable with the library in its folder.
    fs::path hostDir = root / "host";
    fs::create_directories(hostDir);
    fs::path host = hostDir / "host.exe";
    // The library is looked for beside the running program, so the program is copied into the
    // folder and run there as a child.
    fs::copy_file(kztest::SelfExecutable(), host);
    fs::create_symlink(KZ_IPC_NO_MANAGER_PATH, hostDir / "KzIpc.dll");
    std::string command = "'" + host.string() + "' --kz-child=load_beside_host";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(CreateRtpPipe, LibraryWithoutAManagerKeepsItsLoadCount) {
    for (const std::wstring& library : {kNoManager, kNullManager}) {
        platform::ModuleHandle preloaded = platform::LoadModule(library);
        ASSERT_NE(preloaded, nullptr);
        IKzIpcPipe* pipe = nullptr;
        EXPECT_FALSE(CreateRtpPipe(&pipe));
        platform::UnloadModule(preloaded);
        // Our single unload removes the library, so the failed call left no count of its own.
        EXPECT_FALSE(platform::IsModuleLoaded(library)) << platform::WideToUtf8(library);
    }
}

TEST(CreateRtpPipe, RefusedPipeKeepsTheLibraryAndGivesTheManagerBack) {
    platform::ModuleHandle preloaded = platform::LoadModule(kRefusingPipe);
    ASSERT_NE(preloaded, nullptr);
    IKzIpcPipe* pipe = nullptr;
    EXPECT_FALSE(CreateRtpPipe(&pipe));

    EXPECT_EQ(Export<int (*)()>(preloaded, "FixtureOpenCalls")(), 1);
    EXPECT_TRUE(Export<bool (*)()>(preloaded, "FixtureEndpointMatched")());
    auto param = Export<std::uint32_t (*)(int)>(preloaded, "FixturePipeParam");
    EXPECT_EQ(param(0), 1u);
    EXPECT_EQ(param(1), 0u);
    EXPECT_EQ(param(2), 80u);
    EXPECT_EQ(param(3), 2u);
    // Zero means that each reference taken on the manager was released, even though the pipe was
    // refused.
    EXPECT_EQ(Export<int (*)()>(preloaded, "FixtureManagerReferences")(), 0);

    // The count taken by CreateRtpPipe stays: one unload of ours leaves the library loaded.
    platform::UnloadModule(preloaded);
    EXPECT_TRUE(platform::IsModuleLoaded(kRefusingPipe));
}

}  // namespace

KZ_TEST_CHILD(load_beside_host) {
    platform::ModuleHandle module = LoadIpcModule();
    // The marker export proves that the fixture was loaded; code 2 below means it came from
    // another folder.
    if (module == nullptr || platform::GetModuleExport(module, "KzIpcFixture") == nullptr) {
        return 1;
    }
    std::wstring expected =
        platform::JoinPath(platform::DirName(platform::HostExecutablePath()), L"KzIpc.dll");
    return platform::IsModuleLoaded(expected) ? 0 : 2;
}
