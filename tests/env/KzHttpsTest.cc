// The plug-in's binding of the HTTPS library: creating its objects from the install folder, and
// the key exchange's HTTPS call through the real library to the management-server peer.
#include "env/KzHttps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "env/InstallLocation.h"
#include "mgmtserver/PeerFiles.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/TempMachineRoot.h"

// The management-server peer is a Linux program that the Windows build does not have: there the
// library posts to a TLS server of the test's own, and the key exchange itself, which needs the
// management server, is left out.
#if defined(_WIN32)
#include "httpsmgr/TlsTestServer.h"
#else
#include <json/json.h>

#include "KeyMaterial.h"
#include "mgmtserver/MgmtServerProcess.h"
#include "plugin/ExchangePacking.h"
#define KZ_WITH_MGMT_SERVER 1
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
#ifdef KZ_WITH_MGMT_SERVER
using TestServer = kztest::MgmtServerProcess;
#else
using TestServer = kztest::TlsTestServer;
#endif

constexpr const char* kPath = "/api/public/spa/exchangekey";
const std::string kBuiltLibrary = KZ_HTTPSMGR_DIR "/KzHttpsMgr.dll";

class HttpsBindingTest : public ::testing::Test {
  protected:
    // Registers the install folder but puts no library in it, so a test chooses between a real
    // build, a broken one and none.
    HttpsBindingTest() : installDir_(root_ / "install") {
        fs::create_directories(installDir_);
        EXPECT_TRUE(platform::WriteRegistryString(platform::RegistryRoot::kLocalMachine,
                                                  kInstallDirKey, kInstallDirValue,
                                                  platform::Utf8ToWide(installDir_.string())));
    }

    std::wstring InstalledPath() const {
        return platform::Utf8ToWide((installDir_ / "KzHttpsMgr.dll").string());
    }
    void Install(const std::string& builtFile) {
#if defined(_WIN32)
        // Links need a privilege there; the library is copied in.
        fs::copy_file(builtFile, installDir_ / "KzHttpsMgr.dll");
#else
        fs::create_symlink(builtFile, installDir_ / "KzHttpsMgr.dll");
#endif
    }
    // The library and a management server that the servers file names "internalsvr".
    std::unique_ptr<TestServer> InstallWithServer(
        const std::vector<std::string>& serverArguments = {}) {
        Install(kBuiltLibrary);
        auto server = std::make_unique<TestServer>(root_ / "state", serverArguments);
        EXPECT_NE(server->port(), 0) << server->ErrorOutput();
        kztest::WriteServersFile(installDir_,
                                 {{"internalsvr", server->url(), server->caFile().string()}});
        return server;
    }
    bool Released() const {
        return platform::FileExists(
            platform::JoinPath(platform::TempDir(), L"https-fixture-released"));
    }

    // Declared before installDir_ because members are built in this order and installDir_ is
    // derived from it.
    kztest::TempMachineRoot root_;
    fs::path installDir_;
};

TEST_F(HttpsBindingTest, EachSuccessfulCreationKeepsOneMoreLoadCount) {
    Install(kBuiltLibrary);
    for (const platform::GUID* iid : {&IID_IKzHttpsOptions, &IID_IKzHttpsClient}) {
        void* object = nullptr;
        ASSERT_EQ(CreateFromModule(InstalledPath(), *iid, &object), S_OK);
        ASSERT_NE(object, nullptr);
        // Releasing the object does not give back the load count taken by its creation; the
        // unloads below count on that.
        static_cast<platform::IUnknown*>(object)->Release();
    }
    // Two counts from the creations and one of our own: the third unload unloads it.
    platform::ModuleHandle module = platform::LoadModule(InstalledPath());
    ASSERT_NE(module, nullptr);
    for (int unload = 1; unload <= 3; ++unload) {
        // Checked before each unload: with counts of 3, 2 and 1 the library is still loaded, and
        // after the third unload it is gone.
        EXPECT_TRUE(platform::IsModuleLoaded(InstalledPath())) << unload;
        platform::UnloadModule(module);
    }
    EXPECT_FALSE(platform::IsModuleLoaded(InstalledPath()));
}

// One way for a creation to go wrong, with the code the caller should see and whether an object
// was handed out that has to be released.
struct CreationFailure {
    const char* name;
    std::string builtFile;  // empty: nothing installed
    platform::GUID iid;
    platform::HRESULT expected;
    bool objectReleased;
};

TEST_F(HttpsBindingTest, FailedCreationReleasesTheObjectAndUnloadsTheLibrary) {
    const platform::GUID unknown = {0x01020304, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14}};
    const std::vector<CreationFailure> cases = {
        {"no library", "", IID_IKzHttpsClient, E_FAIL, false},
        {"no KzGetInterface", KZ_HTTPSMGR_VARIANTS_DIR "/no_KzGetInterface/KzHttpsMgr.dll",
         IID_IKzHttpsClient, E_FAIL, false},
        {"unknown interface", kBuiltLibrary, unknown, E_NOINTERFACE, false},
        {"failure with an object", KZ_HTTPS_FAILING_FIXTURE, IID_IKzHttpsClient,
         static_cast<platform::HRESULT>(0x8000FFFFu), true},
        {"S_FALSE with an object", KZ_HTTPS_FALSE_FIXTURE, IID_IKzHttpsClient, E_FAIL, true},
    };
    for (const CreationFailure& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(installDir_ / "KzHttpsMgr.dll");
        platform::RemoveFile(platform::JoinPath(platform::TempDir(), L"https-fixture-released"));
        if (!c.builtFile.empty())
            Install(c.builtFile);
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateFromModule(InstalledPath(), c.iid, &object), c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(Released(), c.objectReleased);
        EXPECT_FALSE(platform::IsModuleLoaded(InstalledPath()));
    }
}

#ifdef KZ_WITH_MGMT_SERVER
TEST_F(HttpsBindingTest, ExchangeRequestCarriesItsOptionsAndGetsTheServersAnswer) {
    auto server = InstallWithServer();
    const knockcore::KeyPairText keys = *knockcore::GenerateKeyPair();
    Json::Value request;
    for (const char* name : {"device_id", "host_name", "mac", "ticket", "uid"})
        request[name] = std::string("value-of-") + name;
    request["pubkey"] = keys.publicKey;
    request["pubkey_md5"] = keys.publicKeyMd5;

    std::string response;
    ASSERT_TRUE(PostExchangeRequest(kPath, PackExchangeRequest(Json::StyledWriter().write(request)),
                                    response));
    Json::Value answer;
    ASSERT_TRUE(Json::Reader().parse(response, answer)) << response;
    EXPECT_EQ(answer["ret"].asInt(), 0);
    EXPECT_THAT(answer["data"]["server_key"].asString(), StartsWith("-----BEGIN PUBLIC KEY-----"));

    // The options calls in their order, then the post with them.
    EXPECT_THAT(kztest::PeerJournalLines("KzHttpsMgr.log"),
                ElementsAre("KzGetInterface IKzHttpsOptions", "KzGetInterface IKzHttpsClient",
                            "SetRetryCount 5", "SetTimeout 15000", "AddHeader Content-Type",
                            "SetCaFile none flags=0",
                            StartsWith("Post server=internalsvr path=/api/public/spa/exchangekey "
                                       "body_bytes="),
                            StartsWith("Post result=0x00000000 status=200")));
    EXPECT_THAT(kztest::PeerJournalLines("kz_mgmt_server.log"),
                ::testing::Contains(HasSubstr("content_type=application/json;charset=UTF-8")));
}
#endif

TEST_F(HttpsBindingTest, AnswerComesBackAsUtf8) {
    // Holds UTF-8 sequences of two, three and four bytes. The last lies beyond the 16-bit range
    // and needs a surrogate pair in UTF-16, so a conversion handling single units would damage it.
    const std::string text = "{\"msg\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(root_ / "answer.json") << text;
    auto server = InstallWithServer({"--answer-file", (root_ / "answer.json").string()});
    std::string response;
    EXPECT_TRUE(PostExchangeRequest(kPath, "x", response));
    EXPECT_EQ(response, text);
}

TEST_F(HttpsBindingTest, EmptyAnswerCountsAsSentAndLeavesTheResponseAsItWas) {
    std::ofstream(root_ / "empty.json").close();
    auto server = InstallWithServer({"--answer-file", (root_ / "empty.json").string()});
    // A non-empty start value tells an untouched response from one overwritten with the empty
    // answer.
    std::string response = "earlier";
    EXPECT_TRUE(PostExchangeRequest(kPath, "x", response));
    EXPECT_EQ(response, "earlier");
}

TEST_F(HttpsBindingTest, RefusedPostFails) {
    auto server = InstallWithServer();
    // Replaces the servers file so that "internalsvr", the name the request is posted to, is no
    // longer listed. The server keeps running, so the refusal comes from the name and not from a
    // dead connection.
    kztest::WriteServersFile(installDir_, {{"othersvr", server->url(), server->caFile().string()}});
    std::string response = "earlier";
    EXPECT_FALSE(PostExchangeRequest(kPath, "x", response));
    EXPECT_EQ(response, "earlier");
}

TEST_F(HttpsBindingTest, WithoutALibraryNothingIsSent) {
    std::string response;
    EXPECT_FALSE(PostExchangeRequest(kPath, "x", response));
}

TEST_F(HttpsBindingTest, WithoutItsExportNothingIsSent) {
    Install(KZ_HTTPSMGR_VARIANTS_DIR "/no_KzGetInterface/KzHttpsMgr.dll");
    std::string response;
    EXPECT_FALSE(PostExchangeRequest(kPath, "x", response));
    // The library did load before the export was found missing, so the failed attempt has to give
    // its load count back.
    EXPECT_FALSE(platform::IsModuleLoaded(InstalledPath()));
}

}  // namespace
