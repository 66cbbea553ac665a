// The HTTPS library KzHttpsMgr.dll loaded by path from an install folder, posting to the
// management-server peer over real TLS connections on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/KzHttpsMgr.h"
#include "platform/com_ref.h"
#include "platform/module.h"
#include "platform/system_string.h"
#include "platform/text.h"
#include "support/ChildProcess.h"
#include "support/TempMachineRoot.h"

// The management-server peer is a Linux program that the Windows build does not have: there the
// library posts to a TLS server of the test's own, and the checks that need the management server
// itself (its journal) or POSIX files (pipes, links) are left out.
#if defined(_WIN32)
#include "httpsmgr/TlsTestServer.h"
#include "mgmtserver/PeerFiles.h"
#else
#include <sys/stat.h>

#include "mgmtserver/MgmtServerProcess.h"
// Chooses the type of TestServer below and switches on the management server's journal check and
// the test with pipes and links.
#define KZ_WITH_MGMT_SERVER 1
#endif

namespace {

namespace fs = std::filesystem;
using platform::HRESULT;
using platform::SysStringHolder;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
#ifdef KZ_WITH_MGMT_SERVER
using TestServer = kztest::MgmtServerProcess;
#else
using TestServer = kztest::TlsTestServer;
#endif

constexpr const char* kPath = "/api/public/spa/exchangekey";

// Codes of the form 0x8007nnnn carry a Win32 error in their low 16 bits: 0x0490 is 1168, 0x05B4 is
// 1460. The literals are unsigned because they do not fit a positive 32-bit HRESULT, hence the
// casts.
constexpr HRESULT kServersFileMissing = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kServersFileInvalid = static_cast<HRESULT>(0x8007000Du);
constexpr HRESULT kServerNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kConnectionRefused = static_cast<HRESULT>(0x800704C9u);
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x800705B4u);
constexpr HRESULT kCertificateUntrusted = static_cast<HRESULT>(0x800B0109u);
constexpr HRESULT kCertificateNameMismatch = static_cast<HRESULT>(0x800B010Fu);
// The low 16 bits hold the HTTP status: 0x019D is 413.
constexpr HRESULT kStatus413 = static_cast<HRESULT>(0x8019019Du);

// Gives back one reference rather than deleting, because the object belongs to the library and may
// have other holders.
struct Releaser {
    void operator()(platform::IUnknown* object) const { object->Release(); }
};
// A movable owning reference.
template <typename Interface>
using Ref = std::unique_ptr<Interface, Releaser>;

// In Sys(x).Get() as an argument, the temporary holder lives until the whole call expression ends,
// so the pointer is valid during the call and must not be kept in a variable.
SysStringHolder Sys(const std::string& text) {
    return SysStringHolder(platform::SysStringFromUtf8(text));
}

// nullResponse records whether the library left the string null, which response, being a
// std::string, cannot tell from an empty one.
struct PostResult {
    HRESULT result;
    bool nullResponse;
    std::string response;
};

// Each test gets an install folder of its own with the library loaded from it, and writes the
// servers file beside the library. The usual path is StartServer, WriteServersFile, then Post,
// which makes a new client for each call.
class HttpsLibraryTest : public ::testing::Test {
  protected:
    HttpsLibraryTest() : installDir_(root_ / "install") {
        fs::create_directories(installDir_);
#if defined(_WIN32)
        // Links need a privilege there; the library is copied in.
        fs::copy_file(KZ_HTTPSMGR_DIR "/KzHttpsMgr.dll", installDir_ / "KzHttpsMgr.dll");
#else
        // The folder holds just a link here, so the library has to look for its servers file
        // beside the path it was loaded by, not beside the link's target.
        fs::create_symlink(KZ_HTTPSMGR_DIR "/KzHttpsMgr.dll", installDir_ / "KzHttpsMgr.dll");
#endif
        module_ =
            platform::LoadModule(platform::Utf8ToWide((installDir_ / "KzHttpsMgr.dll").string()));
        getInterface_ = reinterpret_cast<PFN_KzHttpsGetInterface>(
            platform::GetModuleExport(module_, "KzGetInterface"));
    }
    // The test body's Ref objects are gone by now, so their Release calls ran while the library's
    // code was still loaded. A Ref kept as a fixture member would outlive the unload.
    ~HttpsLibraryTest() override {
        platform::UnloadModule(module_);
    }

    // The returned Ref takes over the reference that the library hands out. A failure is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a value; raw then
    // normally stays null and the Ref is empty.
    template <typename Interface>
    Ref<Interface> Create(const platform::GUID& iid) {
        void* raw = nullptr;
        EXPECT_EQ(getInterface_(&iid, &raw), S_OK);
        return Ref<Interface>(static_cast<Interface*>(raw));
    }

    PostResult Post(const std::string& server, const std::string& path, const std::string& body,
                    IKzHttpsOptions* options) {
        Ref<IKzHttpsClient> client = Create<IKzHttpsClient>(IID_IKzHttpsClient);
        SysStringHolder response;
        const HRESULT result = client->Post(Sys(server).Get(), Sys(path).Get(), Sys(body).Get(),
                                            response.Receive(), options);
        // The response is converted to text here because its holder ends with this function.
        // options may be null, and stays owned by the caller.
        return {result, response.Get() == nullptr, platform::SysStringToUtf8(response.Get())};
    }

    // The name becomes the server's folder, so servers running in the same test need different
    // names. A failed start is recorded, but the object is still returned, with port 0.
    std::unique_ptr<TestServer> StartServer(const std::string& name,
                                            std::vector<std::string> args = {}) {
        auto server = std::make_unique<TestServer>(root_ / name, args);
        EXPECT_NE(server->port(), 0) << server->ErrorOutput();
        return server;
    }

    kztest::TempMachineRoot root_;
    fs::path installDir_;
    platform::ModuleHandle module_ = nullptr;
    PFN_KzHttpsGetInterface getInterface_ = nullptr;
};

TEST_F(HttpsLibraryTest, HandsOutBothObjectsByIdentifierOnly) {
    ASSERT_NE(getInterface_, nullptr);
    Ref<IKzHttpsClient> client = Create<IKzHttpsClient>(IID_IKzHttpsClient);
    Ref<IKzHttpsOptions> options = Create<IKzHttpsOptions>(IID_IKzHttpsOptions);
    ASSERT_TRUE(client && options);

    // A value that is not null to begin with, so that the check below proves the failed call wrote
    // null instead of leaving the variable alone.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(client->QueryInterface(IID_IKzHttpsOptions, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(options->QueryInterface(platform::IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(options.get()));
    // Gives back the reference that the successful QueryInterface added; the Ref still holds its
    // own.
    options->Release();

    const platform::GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(getInterface_(&unknown, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(getInterface_(&IID_IKzHttpsClient, nullptr), E_POINTER);

    EXPECT_EQ(client->Unused3(), E_NOTIMPL);
    EXPECT_EQ(options->Unused3(), E_NOTIMPL);
    EXPECT_EQ(options->Unused7(), E_NOTIMPL);
}

TEST_F(HttpsLibraryTest, PostReachesTheServerAndItsAnswerComesBackAsUtf16) {
    // The text mixes UTF-8 sequences of two, three and four bytes. The four-byte one needs a
    // surrogate pair in UTF-16, so converting unit by unit would damage it on the way back.
    const std::string answer = "{\"k\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}";
    std::ofstream(root_ / "answer.json") << answer;
    auto server = StartServer("state", {"--answer-file", (root_ / "answer.json").string()});
    // A relative CA file is taken from the library's folder.
    fs::create_directories(installDir_ / "certs");
    fs::copy_file(server->caFile(), installDir_ / "certs" / "ca.pem");
    // The URL ends in a slash and kPath begins with one, so joining the two is covered as well.
    kztest::WriteServersFile(installDir_, {{"internalsvr", server->url() + "/", "certs/ca.pem"}});

    Ref<IKzHttpsOptions> options = Create<IKzHttpsOptions>(IID_IKzHttpsOptions);
    EXPECT_EQ(options->SetRetryCount(1), S_OK);
    EXPECT_EQ(options->SetTimeout(10000), S_OK);
    EXPECT_EQ(options->AddHeader(Sys("Content-Type").Get(), Sys("text/plain").Get()), S_OK);
    EXPECT_EQ(options->AddHeader(Sys("Authorization").Get(), Sys("Bearer secret-token").Get()),
              S_OK);
    // A later value of the same name replaces the earlier.
    EXPECT_EQ(
        options->AddHeader(Sys("content-type").Get(), Sys("application/json;charset=UTF-8").Get()),
        S_OK);
    // A null CA file with flags 0 is accepted and leaves the servers file's CA in use: the post
    // below still verifies the server.
    EXPECT_EQ(options->SetCaFile(nullptr, 0), S_OK);

    const PostResult posted = Post("internalsvr", kPath, "body-bytes", options.get());
    EXPECT_EQ(posted.result, S_OK);
    EXPECT_EQ(posted.response, answer);

    server->Stop(SIGTERM);
#ifdef KZ_WITH_MGMT_SERVER
    EXPECT_THAT(kztest::PeerJournalLines("kz_mgmt_server.log"),
                Contains("request from=127.0.0.1 bytes=10 "
                         "content_type=application/json;charset=UTF-8"));
#endif
    const auto journal = kztest::PeerJournalLines("KzHttpsMgr.log");
    // Content-Type was set twice but is listed once, in its first place and spelling, while the
    // replacing value is the one that is sent. body_bytes=10 is the length of "body-bytes".
    EXPECT_THAT(journal, Contains("Post server=internalsvr path=/api/public/spa/exchangekey "
                                  "body_bytes=10 retries=1 timeout_ms=10000 "
                                  "headers=Content-Type,Authorization"));
    // The count is of UTF-8 bytes as received, not of UTF-16 units in the returned string.
    EXPECT_THAT(journal, Contains("Post result=0x00000000 status=200 response_bytes=" +
                                  std::to_string(answer.size())));
    // Header values and bodies can hold credentials, so the journal may show header names and
    // sizes but neither of these texts.
    for (const std::string& line : journal) {
        EXPECT_THAT(line, Not(HasSubstr("secret-token")));
        EXPECT_THAT(line, Not(HasSubstr("body-bytes")));
    }
}

TEST_F(HttpsLibraryTest, EmptyAnswerWithSuccessCountsAsSent) {
    std::ofstream(root_ / "empty.json").close();
    auto server = StartServer("state", {"--answer-file", (root_ / "empty.json").string()});
    kztest::WriteServersFile(installDir_,
                             {{"internalsvr", server->url(), server->caFile().string()}});
    // Null options are allowed: the library then posts with its defaults.
    const PostResult posted = Post("internalsvr", kPath, "x", nullptr);
    EXPECT_EQ(posted.result, S_OK);
    // An empty body comes back as a null string, so a caller has to judge success by the result,
    // not by the response.
    EXPECT_TRUE(posted.nullResponse);
}

TEST_F(HttpsLibraryTest, ServerSlowerThanTheTimeoutFailsThePostWhichIsNotRepeated) {
    auto server = StartServer("state", {"--delay-ms", "1500"});
    kztest::WriteServersFile(installDir_,
                             {{"internalsvr", server->url(), server->caFile().string()}});
    Ref<IKzHttpsOptions> options = Create<IKzHttpsOptions>(IID_IKzHttpsOptions);
    // 200 ms against the server's delay of 1500 ms, so the timeout runs out long before the
    // answer.
    options->SetTimeout(200);
    options->SetRetryCount(3);
    const PostResult posted = Post("internalsvr", kPath, "x", options.get());
    EXPECT_EQ(posted.result, kTimedOut);
    EXPECT_TRUE(posted.nullResponse);
    // Three retries were allowed, yet no attempt may be logged: a post that timed out may already
    // have reached the server, and repeating it could deliver it twice.
    EXPECT_THAT(kztest::PeerJournalLines("KzHttpsMgr.log"), Not(Contains(HasSubstr("attempt"))));
}

// One row of the outcome table. servers and configure are functions, so that each row builds its
// entries and sets its options when its turn comes, on an options object of its own.
struct PostCase {
    const char* name;
    // The servers file's entries; none: no servers file at all.
    std::function<std::vector<kztest::ServerFileEntry>()> servers;
    std::function<void(IKzHttpsOptions*)> configure;
    std::string serverName;
    std::string path;
    std::string body;
    HRESULT expected;
};

TEST_F(HttpsLibraryTest, PostOutcomesByServerCertificateAndServersFile) {
    auto good = StartServer("good");
    auto otherCa = StartServer("other");
    auto wrongName = StartServer("wrong", {"--cert-names", "wrong.example"});
    auto gone = StartServer("gone");
    const std::string goneUrl = gone->url();
    // Starting and stopping a server yields a port that was free a moment ago and now has no
    // listener, so connecting to it is refused.
    gone->Stop(SIGTERM);
    const std::string goodCa = good->caFile().string();

    auto entry = [](const std::string& url, const std::string& ca) {
        // Captured by value because the returned function outlives the two reference parameters,
        // which are often temporaries.
        return [url, ca] { return std::vector<kztest::ServerFileEntry>{{"internalsvr", url, ca}}; };
    };
    auto noOptions = [](IKzHttpsOptions*) {};
    // Most rows change one thing from the first. The SetCaFile row names the wrong CA in the
    // servers file, so it succeeds only if the option wins. The 413 row posts 70000 bytes, over
    // the server's limit of 65536.
    const std::vector<PostCase> cases = {
        {"verified server", entry(good->url(), goodCa), noOptions, "internalsvr", kPath, "x", S_OK},
        {"verified by the name localhost",
         entry("https://localhost:" + std::to_string(good->port()), goodCa), noOptions,
         "internalsvr", kPath, "x", S_OK},
        {"certificate from another CA", entry(good->url(), otherCa->caFile().string()), noOptions,
         "internalsvr", kPath, "x", kCertificateUntrusted},
        {"certificate for another host name", entry(wrongName->url(), wrongName->caFile().string()),
         noOptions, "internalsvr", kPath, "x", kCertificateNameMismatch},
        {"SetCaFile replaces the servers file's CA", entry(good->url(), otherCa->caFile().string()),
         [&](IKzHttpsOptions* options) { options->SetCaFile(Sys(goodCa).Get(), 0); }, "internalsvr",
         kPath, "x", S_OK},
        {"CA file missing", entry(good->url(), "missing.pem"), noOptions, "internalsvr", kPath, "x",
         kServersFileInvalid},
        {"answer status 413", entry(good->url(), goodCa), noOptions, "internalsvr", kPath,
         std::string(70000, 'A'), kStatus413},
        {"no such logical name", entry(good->url(), goodCa), noOptions, "othersvr", kPath, "x",
         kServerNotFound},
        {"plain http URL", entry("http://127.0.0.1:" + std::to_string(good->port()), goodCa),
         noOptions, "internalsvr", kPath, "x", kServersFileInvalid},
        {"no servers file", [] { return std::vector<kztest::ServerFileEntry>{}; }, noOptions,
         "internalsvr", kPath, "x", kServersFileMissing},
        {"nobody listening, tried three times", entry(goneUrl, goodCa),
         [](IKzHttpsOptions* options) { options->SetRetryCount(2); }, "internalsvr", kPath, "x",
         kConnectionRefused},
        {"not a request path", entry(good->url(), goodCa), noOptions, "internalsvr", "api/public",
         "x", E_INVALIDARG},
        {"path with a line break", entry(good->url(), goodCa), noOptions, "internalsvr",
         "/a\r\nHost: evil", "x", E_INVALIDARG},
    };
    for (const PostCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each row, so that the row without entries really finds no file and not the
        // one left by the row before.
        fs::remove(installDir_ / "KzHttpsServers.json");
        const auto servers = c.servers();
        if (!servers.empty())
            kztest::WriteServersFile(installDir_, servers);
        Ref<IKzHttpsOptions> options = Create<IKzHttpsOptions>(IID_IKzHttpsOptions);
        options->SetTimeout(10000);
        // Runs after the common timeout is set, so a row can override it.
        c.configure(options.get());
        const PostResult posted = Post(c.serverName, c.path, c.body, options.get());
        EXPECT_EQ(static_cast<std::uint32_t>(posted.result),
                  static_cast<std::uint32_t>(c.expected));
        if (platform::Failed(c.expected)) {
            // Holds for the 413 row too: the server does send a body with that status, but the
            // caller gets the code alone.
            EXPECT_TRUE(posted.nullResponse);
        } else {
            EXPECT_THAT(posted.response, HasSubstr("\"ret\""));
        }
    }
    const auto journal = kztest::PeerJournalLines("KzHttpsMgr.log");
    // For the row with two retries after the first try, a line must name attempt 2 as failed and
    // none may name attempt 3.
    EXPECT_THAT(journal, Contains(HasSubstr("attempt 2 failed: no connection")));
    EXPECT_THAT(journal, Not(Contains(HasSubstr("attempt 3 failed"))));
}

// The servers file is read strictly, and text that is no JSON object fails the post without a
// request being made.
TEST_F(HttpsLibraryTest, ServersFileThatIsNoJsonObjectIsInvalid) {
    // The entry is well formed by itself, so what surrounds it has to cause the refusal. Its URL
    // points to port 1, and a library that accepted the file would fail with a code other than the
    // one expected.
    const std::string entry = R"("internalsvr":{"url":"https://127.0.0.1:1","ca_file":"ca.pem"})";
    // In order: an empty file, an array at the top, text after the object, a repeated key, and
    // 2000 nested brackets, which would strain a parser that recurses without a depth limit.
    const std::string texts[] = {
        "",
        "[{" + entry + "}]",
        "{" + entry + "} // comment",
        "{" + entry + "," + entry + "}",
        "{\"other\":" + std::string(2000, '[') + "}",
    };
    for (const std::string& text : texts) {
        // Cut to 80 characters because the last text is over 2000 long.
        SCOPED_TRACE(text.substr(0, 80));
        std::ofstream(installDir_ / "KzHttpsServers.json", std::ios::binary) << text;
        EXPECT_EQ(static_cast<std::uint32_t>(Post("internalsvr", kPath, "x", nullptr).result),
                  static_cast<std::uint32_t>(kServersFileInvalid));
    }
}

#ifdef KZ_WITH_MGMT_SERVER
// argv: the install folder. Posts to "internalsvr" through the library there; the exit code is
// the result's low byte (0 for S_OK).
KZ_TEST_CHILD(post_from_install_folder) {
    const fs::path library = fs::path(argv[0]) / "KzHttpsMgr.dll";
    platform::ModuleHandle module = platform::LoadModule(platform::Utf8ToWide(library.string()));
    auto getInterface = reinterpret_cast<PFN_KzHttpsGetInterface>(
        platform::GetModuleExport(module, "KzGetInterface"));
    void* raw = nullptr;
    // 255 marks a library that did not load or gave no client. It differs from the low bytes the
    // test expects, which are 2, 13 and 0.
    if (getInterface == nullptr || getInterface(&IID_IKzHttpsClient, &raw) != S_OK)
        return 255;
    Ref<IKzHttpsClient> client(static_cast<IKzHttpsClient*>(raw));
    SysStringHolder response;
    const HRESULT result = client->Post(Sys("internalsvr").Get(), Sys(kPath).Get(), Sys("x").Get(),
                                        response.Receive(), nullptr);
    // A POSIX exit status keeps eight bits, so the parent compares low bytes: 0x80070002 gives 2
    // and 0x8007000D gives 13.
    return static_cast<int>(static_cast<std::uint32_t>(result) & 0xFFu);
}

// The servers file and the CA file it names are read as regular files only: a pipe at either
// would hold the post, and the login with it. The post runs in a child, so that a hang fails the
// test instead of stalling it.
TEST_F(HttpsLibraryTest, APipeOrALinkAtTheServersFileOrItsCaFileFailsThePostAtOnce) {
    auto good = StartServer("good");
    const fs::path servers = installDir_ / "KzHttpsServers.json";
    const fs::path ca = installDir_ / "ca.pem";
    // A valid copy of the CA, so a library that followed the link to it would post successfully
    // and fail the test.
    const fs::path planted = root_ / "planted";
    fs::copy_file(good->caFile(), planted);
    struct Case {
        const char* name;
        std::function<void()> plant;
        HRESULT expected;
    };
    // Writes the same entry whatever stands at the CA path, so the rows differ only in the kind of
    // file found there.
    auto writeServers = [&] {
        kztest::WriteServersFile(installDir_, {{"internalsvr", good->url(), ca.string()}});
    };
    const Case cases[] = {
        {"pipe at the servers file", [&] { ASSERT_EQ(::mkfifo(servers.c_str(), 0660), 0); },
         kServersFileMissing},
        {"pipe at the CA file",
         [&] {
             writeServers();
             ASSERT_EQ(::mkfifo(ca.c_str(), 0660), 0);
         },
         kServersFileInvalid},
        {"link at the CA file",
         [&] {
             writeServers();
             fs::create_symlink(planted, ca);
         },
         kServersFileInvalid},
        {"the CA file itself",
         [&] {
             // The control row: the same setup with a regular file succeeds, which shows that the
             // refusals above come from the kind of file.
             writeServers();
             fs::copy_file(good->caFile(), ca);
         },
         S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever the row before planted. For a link this deletes the link and leaves
        // planted in place for later use; a path that does not exist is no error.
        fs::remove(servers);
        fs::remove(ca);
        // An ASSERT inside plant leaves only that function, so the post below still runs after a
        // failed plant.
        c.plant();
        auto post =
            kztest::ChildProcess::OfSelf("post_from_install_folder", {installDir_.string()});
        // The wait is bounded, so a child that hangs on a pipe cannot stall the whole run.
        EXPECT_EQ(post.WaitWithin(std::chrono::seconds(30)),
                  static_cast<int>(static_cast<std::uint32_t>(c.expected) & 0xFFu));
    }
}
#endif

TEST_F(HttpsLibraryTest, OptionsFromAnotherImplementationAreRefused) {
    // Answers QueryInterface for the options' own identifier and implements every method, so
    // asking for the interface cannot reveal that the object is foreign.
    class ForeignOptions final : public IKzHttpsOptions {
      public:
        HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override {
            return platform::QueryInterfaceOf<IKzHttpsOptions>(this, IID_IKzHttpsOptions, iid,
                                                               object);
        }
        // The counts are constants because the object lives on the stack: no Release may delete
        // it.
        platform::RefCount KZ_STDCALL AddRef() override { return 2; }
        platform::RefCount KZ_STDCALL Release() override { return 1; }
        HRESULT KZ_STDCALL Unused3() override { return E_NOTIMPL; }
        HRESULT KZ_STDCALL SetCaFile(platform::SysString, std::int32_t) override { return S_OK; }
        HRESULT KZ_STDCALL Unused5() override { return E_NOTIMPL; }
        HRESULT KZ_STDCALL Unused6() override { return E_NOTIMPL; }
        HRESULT KZ_STDCALL Unused7() override { return E_NOTIMPL; }
        HRESULT KZ_STDCALL SetRetryCount(std::int32_t) override { return S_OK; }
        HRESULT KZ_STDCALL SetTimeout(std::int32_t) override { return S_OK; }
        HRESULT KZ_STDCALL AddHeader(platform::SysString, platform::SysString) override {
            return S_OK;
        }
    } foreign;
    // This test writes no servers file, so getting E_INVALIDARG and not the missing-file code
    // shows that the options are checked first.
    EXPECT_EQ(Post("internalsvr", kPath, "x", &foreign).result, E_INVALIDARG);
}

TEST_F(HttpsLibraryTest, OptionsRefuseValuesOutOfRangeAndHeadersThatWouldSplitTheRequest) {
    Ref<IKzHttpsOptions> options = Create<IKzHttpsOptions>(IID_IKzHttpsOptions);
    struct Call {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    // Name and value are copied into the returned function, which runs later from the table;
    // options is captured by reference and outlives the table.
    auto header = [&](std::string name, std::string value) {
        return [&options, name, value] {
            return options->AddHeader(Sys(name).Get(), Sys(value).Get());
        };
    };
    // The rows stand on both sides of each limit: retries 0 and 10 pass, -1 and 11 fail, and a
    // timeout of 1 passes while 0 fails. A tab inside a header value is allowed, but "\r\n" would
    // end the line and turn the rest into a header of its own.
    const std::vector<Call> calls = {
        {"retries 0", [&] { return options->SetRetryCount(0); }, S_OK},
        {"retries 10", [&] { return options->SetRetryCount(10); }, S_OK},
        {"retries -1", [&] { return options->SetRetryCount(-1); }, E_INVALIDARG},
        {"retries 11", [&] { return options->SetRetryCount(11); }, E_INVALIDARG},
        {"timeout 1", [&] { return options->SetTimeout(1); }, S_OK},
        {"timeout 0", [&] { return options->SetTimeout(0); }, E_INVALIDARG},
        {"CA file with flags", [&] { return options->SetCaFile(nullptr, 1); }, E_INVALIDARG},
        {"header", header("X-Trace", "a b\tc"), S_OK},
        {"header name with a space", header("Bad Name", "v"), E_INVALIDARG},
        {"header name with a colon", header("X:Y", "v"), E_INVALIDARG},
        {"empty header name", header("", "v"), E_INVALIDARG},
        {"header value with a line break", header("X-Trace", "a\r\nInjected: 1"), E_INVALIDARG},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
}

}  // namespace
