// The builds of the IPC library for its users' failure tests.
#include <gtest/gtest.h>

#include <string>

#include "ServiceEndpoint.h"
#include "interfaces/KzIpcInterfaces.h"
#include "kzipc/TestHandler.h"
#include "platform/module.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

namespace {

std::wstring VariantPath(const char* name) {
    return platform::Utf8ToWide(std::string(KZ_KZIPC_VARIANTS_DIR) + "/" + name + "/KzIpc.dll");
}

platform::ModuleHandle LoadVariant(const char* name) {
    return platform::LoadModule(VariantPath(name));
}

// A missing export comes back as a null function pointer, so callers compare the result with null
// before they call through it.
PFN_GetKzIpcManager ManagerExport(platform::ModuleHandle module) {
    return reinterpret_cast<PFN_GetKzIpcManager>(
        platform::GetModuleExport(module, "GetKzIpcManager"));
}

TEST(KzIpcVariants, WithoutManagerExport) {
    platform::ModuleHandle module = LoadVariant("no_GetKzIpcManager");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(ManagerExport(module), nullptr);
    platform::UnloadModule(module);
    // One load is matched by one unload, so nothing in this test keeps the build in memory. The
    // next test expects the opposite of the library in KZ_KZIPC_DIR.
    EXPECT_FALSE(platform::IsModuleLoaded(VariantPath("no_GetKzIpcManager"))) << "unloads normally";
}

TEST(KzIpcVariants, TheLibraryThatMakesPipesStaysMapped) {
    const std::wstring path = platform::Utf8ToWide(std::string(KZ_KZIPC_DIR) + "/KzIpc.dll");
    platform::ModuleHandle module = platform::LoadModule(path);
    ASSERT_NE(module, nullptr);
    platform::UnloadModule(module);
    EXPECT_TRUE(platform::IsModuleLoaded(path));
}

TEST(KzIpcVariants, NullManager) {
    platform::ModuleHandle module = LoadVariant("null_manager");
    ASSERT_NE(module, nullptr);
    ASSERT_NE(ManagerExport(module), nullptr);
    EXPECT_EQ(ManagerExport(module)(), nullptr);
    platform::UnloadModule(module);
}

TEST(KzIpcVariants, PipesRefuseEveryHandler) {
    // Declared first so that it is destroyed last, after the service whose endpoint folder lies
    // under this root.
    kztest::TempMachineRoot root;
    auto service = kzservice::ServiceEndpoint::Start();
    ASSERT_NE(service, nullptr);
    platform::ModuleHandle module = LoadVariant("refuse_registration");
    ASSERT_NE(module, nullptr);
    IKzIpcPipe* pipe = nullptr;
    // The service has to be running by now, since opening the pipe connects to it.
    ASSERT_EQ(ManagerExport(module)()->OpenPipe(kIpcEndpointName, &kRtpPipeParams, &pipe), S_OK);
    kztest::TestHandler login([](std::uint32_t a) { return a; });
    EXPECT_NE(pipe->RegisterRequestHandler(kzservice::kLoginMessageId, &login), S_OK);
    // With one pipe connected, index 0 is its delivery. The refused registration reaches the
    // sender as kNoHandler, not as a missing entry.
    EXPECT_EQ(service->SendLogin(1, 30000)[0].status, kzservice::DeliveryStatus::kNoHandler);
    // The pipe's code lives in the loaded module, so the pipe is released while that module is
    // still mapped.
    pipe->Release();
    platform::UnloadModule(module);
}

}  // namespace
