// Login messages from the client service into the built plug-in: the key exchange with the
// management-server peer over HTTPS on loopback, the stored pair reused, the answers refused,
// the store kept consistent, and no secret in any log, journal or output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ClientService.h"
#include "EntryReport.h"
#include "KeyMaterial.h"
#include "PluginTestSupport.h"
#include "mgmtserver/MgmtServerProcess.h"
#include "store/SpaEntries.h"
#include "store/VtVhdMgr.h"
#include "tunnel/TunnelProcess.h"

namespace {

namespace fs = std::filesystem;
using knockcore::Md5Hex;
using kztest::LinesOf;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kTicket = "ticket-5f0c2e9a7b";
constexpr const char* kUid = "uid-1042";
constexpr std::uint32_t kWaitMs = 20000;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The public key, as PEM text, of a private key given as PEM text; empty when it is none.
std::string PublicKeyOf(const std::string& privatePem) {
    std::string text;
    BIO* in = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    if (key != nullptr && PEM_write_bio_PUBKEY(out, key) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        text.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(out);
    EVP_PKEY_free(key);
    BIO_free(in);
    return text;
}

// The entry as a store of this process reads it; empty when it is missing.
std::string Stored(const char* entry) {
    std::string value;
    return SecureStore().ReadData(entry, value) ? value : std::string();
}

bool IsStored(const char* entry) {
    std::string value;
    return SecureStore().ReadData(entry, value);
}

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.starts_with(prefix); });
    return found;
}

// The plug-in started through the host against every peer of a login: the SDK, the common
// library with a user logged in, the store's peers, the HTTPS library naming a management
// server of the test's own, the client service and the tunnel process.
class ExchangeTest : public kztest::PluginTest {
  protected:
    ExchangeTest() {
        setenv("KZ_NOTIFY_WAIT_MS", "10", 1);
        setenv("KZ_NOTIFY_ATTEMPTS", "1", 1);
        InstallControllerPeers();
    }
    ~ExchangeTest() override {
        if (server_ != nullptr)
            server_->Stop(SIGTERM);
    }

    // The management server with these arguments, as "internalsvr" of the HTTPS library.
    void StartServer(const std::vector<std::string>& arguments = {}) {
        Install("KzHttpsMgr.dll", KZ_HTTPSMGR_DIR "/KzHttpsMgr.dll");
        server_ = std::make_unique<kztest::MgmtServerProcess>(serverState(), arguments);
        ASSERT_NE(server_->port(), 0) << server_->ErrorOutput();
        kztest::WriteServersFile(installDir(),
                                 {{"internalsvr", server_->url(), server_->caFile().string()}});
    }
    // The service and the tunnel running, the plug-in loaded.
    void StartPeersAndLoad() {
        PreloadIpcLibrary();
        service_ = StartService();
        ASSERT_NE(service_, nullptr);
        tunnel_ = std::make_unique<kztest::TunnelProcess>(root());
        ASSERT_TRUE(tunnel_->WaitUntilListening());
        LoadPlugin();
    }
    void StartPlugin() {
        ASSERT_NO_FATAL_FAILURE(StartPeersAndLoad());
        ASSERT_EQ(host_.StartPlugin(), 0);
        ASSERT_TRUE(service_->WaitForPipes(1, kWaitMs));
    }
    // One login message; true when the plug-in's handler ran and answered 0.
    bool Login() {
        const auto deliveries = service_->SendLogin(0, kWaitMs);
        return deliveries.size() == 1 &&
               deliveries[0].status == kzservice::DeliveryStatus::kHandled &&
               deliveries[0].result == 0;
    }
    fs::path serverState() const { return root() / "mgmt-state"; }
    // The server's exchange key as the server sends it.
    std::string ServerPublicKey() const {
        return PublicKeyOf(ReadFile(serverState() / "exchange_key.pem"));
    }
    // The login path's lines of the module log, as "LEVEL function: message".
    std::vector<std::string> LoginLines() const {
        std::vector<std::string> lines;
        for (const auto& line : PluginLog()) {
            if (line.function.starts_with("CKzSPAImp::") && line.function != "CKzSPAImp::SPAInit")
                lines.push_back(line.level + " " + line.function + ": " + line.message);
        }
        return lines;
    }

    std::unique_ptr<kztest::MgmtServerProcess> server_;
    std::unique_ptr<kzservice::ServiceEndpoint> service_;
    std::unique_ptr<kztest::TunnelProcess> tunnel_;
};

TEST_F(ExchangeTest, FirstLoginExchangesKeysAndTheNextLoginReusesThem) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
    ASSERT_TRUE(kzcommon::LogIn(kTicket, kUid));
    ASSERT_TRUE(Login());

    const std::string privateKey = Stored(kLocalPrivateKeyEntry);
    const std::string serverKey = Stored(kServerPublicKeyEntry);
    EXPECT_EQ(serverKey, ServerPublicKey());
    const std::string publicKey = PublicKeyOf(privateKey);
    ASSERT_THAT(publicKey, StartsWith("-----BEGIN PUBLIC KEY-----"));
    const std::string publicMd5 = Md5Hex(publicKey);

    // The steps in order; the request in the log leaves the ticket's value out.
    const auto lines = LoginLines();
    const std::vector<std::string> expected = {
        "ERROR CKzSPAImp::isLocalKeyExist: Read LocalPrivateKey fail!",
        "TRACE CKzSPAImp::SPAExchangeKey: SPAExchangeKey Start",
        "TRACE CKzSPAImp::GetLocalKey: GetLocalKey Start",
        "DEBUG CKzSPAImp::GetLocalKey: cPub= " + publicKey,
        "TRACE CKzSPAImp::GetSeverKey: GetSeverKey Start",
        "DEBUG CKzSPAImp::GetSeverKey: Send msg to sever:",
        "DEBUG CKzSPAImp::GetSeverKey: get resp data:",
        "TRACE CKzSPAImp::SaveKeyToLocal: SaveKeyToLocal Start",
        "TRACE CKzSPAImp::UpdateSpaSdkKey: UpdateSpaSdkKey Start",
        "TRACE CKzSPAImp::UpdateQuillnetKey: SyncKeyToQuillnet Start",
        "TRACE CKzSPAImp::SPAExchangeKey: SPAExchangeKey Succ",
    };
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_THAT(lines[i], StartsWith(expected[i]));
    EXPECT_THAT(lines[5], HasSubstr("\"ticket\" : \"\",\n   \"uid\" : \"" + std::string(kUid)));
    EXPECT_THAT(lines[5], HasSubstr("\"pubkey_md5\" : \"" + publicMd5 + "\""));

    // The server got the public key of the stored private key, members in name order.
    EXPECT_THAT(
        kztest::PeerJournalLines("kz_mgmt_server.log"),
        Contains(AllOf(StartsWith("exchangekey ret=0 "), HasSubstr(" uid=" + std::string(kUid)),
                       HasSubstr(" pubkey_md5=" + publicMd5 +
                                 " members=device_id,host_name,mac,pubkey,pubkey_md5,"
                                 "ticket,uid"))));
    // The SDK: a fresh pair, then the server key first.
    const std::string pairSet =
        "SetClientKeyPair server=" + Md5Hex(serverKey) + " private=" + Md5Hex(privateKey);
    EXPECT_THAT(SdkJournal(), ElementsAre("GetGenerateKeyPair public_md5=" + publicMd5, pairSet));
    ASSERT_TRUE(tunnel_->WaitForJournal("signal 1: "));
    EXPECT_THAT(tunnel_->Journal()[1],
                StartsWith("signal 1: local_private_key sha256=" + kztunnel::Sha256Hex(privateKey) +
                           " sever_public_key sha256=" + kztunnel::Sha256Hex(serverKey)));

    // The next login hands the stored pair over and asks the server nothing.
    const std::size_t posts = Matching(kztest::PeerJournalLines("KzHttpsMgr.log"), "Post ").size();
    ASSERT_TRUE(Login());
    EXPECT_THAT(SdkJournal(), ElementsAre(StartsWith("GetGenerateKeyPair"), pairSet, pairSet));
    EXPECT_EQ(Matching(kztest::PeerJournalLines("KzHttpsMgr.log"), "Post ").size(), posts);
    const auto again = LoginLines();
    EXPECT_THAT(
        std::vector<std::string>(again.begin() + static_cast<long>(lines.size()), again.end()),
        ElementsAre("TRACE CKzSPAImp::OnLoginMsgHandle: LocalKeyExist!",
                    "TRACE CKzSPAImp::UpdateSpaSdkKey: UpdateSpaSdkKey Start",
                    "TRACE CKzSPAImp::UpdateQuillnetKey: SyncKeyToQuillnet Start"));
    EXPECT_TRUE(tunnel_->WaitForJournal("signal 2: "));
    EXPECT_EQ(Stored(kLocalPrivateKeyEntry), privateKey);
}

TEST_F(ExchangeTest, NoTicketOrPrivateKeyInAnyLogJournalOrOutput) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
    ASSERT_TRUE(kzcommon::LogIn(kTicket, kUid));
    ASSERT_TRUE(Login());
    ASSERT_TRUE(Login());
    ASSERT_TRUE(tunnel_->WaitForJournal("signal 2: "));
    tunnel_->process().Signal(SIGTERM);
    tunnel_->process().Wait();
    server_->Stop(SIGTERM);

    const std::string privateKey = Stored(kLocalPrivateKeyEntry);
    ASSERT_THAT(privateKey, HasSubstr("PRIVATE KEY"));
    // The key's body, without its PEM armour.
    const std::string privateBody = privateKey.substr(privateKey.find('\n') + 1, 40);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& entry : fs::directory_iterator(root() / "ProgramData/Vantrel/Kmrs/LOG")) {
        std::string lines;
        for (const auto& line : kztest::ReadModuleLog(entry.path()))
            lines += line.function + ": " + line.message + "\n";
        texts.emplace_back(entry.path().string(), lines);
    }
    for (const auto& entry : fs::directory_iterator(root() / "temp/peers"))
        texts.emplace_back(entry.path().string(), ReadFile(entry.path()));
    std::string tunnelOutput;
    for (const std::string& line : tunnel_->Output())
        tunnelOutput += line + "\n";
    texts.emplace_back("tunnel output", tunnelOutput);
    texts.emplace_back("server errors", server_->ErrorOutput());
    ASSERT_GE(texts.size(), 7u) << "module logs of plug-in and tunnel, five journals";
    for (const auto& [where, text] : texts) {
        EXPECT_THAT(text, Not(HasSubstr(kTicket))) << where;
        EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY"))) << where;
        EXPECT_THAT(text, Not(HasSubstr(privateBody))) << where;
    }
}

struct Answer {
    const char* name;
    const char* body;     // the server's answer to every request
    const char* problem;  // GetSeverKey's last line, or null when the key is taken
};

void PrintTo(const Answer& answer, std::ostream* out) {
    *out << answer.name;
}

class AnswerTest : public ExchangeTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(AnswerTest, IsTakenOrRefusedWithTheLineOfTheMemberConcerned) {
    const Answer& answer = GetParam();
    const fs::path answerFile = root() / "answer.json";
    std::ofstream(answerFile) << answer.body;
    ASSERT_NO_FATAL_FAILURE(StartServer({"--answer-file", answerFile.string()}));
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
    ASSERT_TRUE(kzcommon::LogIn(kTicket, kUid));
    ASSERT_TRUE(Login());

    const auto lines = LoginLines();
    const auto sdk = SdkJournal();
    if (answer.problem == nullptr) {
        EXPECT_EQ(Stored(kServerPublicKeyEntry), "k");
        EXPECT_THAT(sdk, Contains("SetClientKeyPair server=" + Md5Hex("k") +
                                  " private=" + Md5Hex(Stored(kLocalPrivateKeyEntry))));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "TRACE CKzSPAImp::SPAExchangeKey: SPAExchangeKey Succ");
        return;
    }
    const std::vector<std::string> tail(lines.end() - std::min<long>(3, lines.size()), lines.end());
    EXPECT_THAT(tail,
                ElementsAre(answer.problem, "ERROR CKzSPAImp::SPAExchangeKey: get sever key error",
                            "ERROR CKzSPAImp::OnLoginMsgHandle: SPAExchangeKey fail!"));
    EXPECT_FALSE(IsStored(kLocalPrivateKeyEntry));
    EXPECT_FALSE(IsStored(kServerPublicKeyEntry));
    EXPECT_THAT(Matching(sdk, "SetClientKeyPair"), IsEmpty());
    EXPECT_THAT(Matching(tunnel_->Journal(), "signal"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        Answer{"Accepted", R"({"other":[1],"ret":0,"data":{"server_key":"k","x":null}})", nullptr},
        Answer{"RetAsString", R"({"ret":"0","data":{"server_key":"k"}})",
               "TRACE CKzSPAImp::GetSeverKey: request ticket json: Get key = \"ret\" failed."},
        Answer{"RetOne", R"({"ret":1,"data":{"server_key":"k"}})",
               "TRACE CKzSPAImp::GetSeverKey: request ticket json: Get key = \"ret\" failed."},
        Answer{"DataMissing", R"({"ret":0})",
               "TRACE CKzSPAImp::GetSeverKey: json: Get key = \"data\" failed."},
        Answer{"DataAnArray", R"({"ret":0,"data":[{"server_key":"k"}]})",
               "TRACE CKzSPAImp::GetSeverKey: json: Get key = \"data\" failed."},
        Answer{"DataNull", R"({"ret":0,"data":null})",
               "TRACE CKzSPAImp::GetSeverKey: json: Get key = \"server_key\" failed."},
        Answer{"ServerKeyANumber", R"({"ret":0,"data":{"server_key":5}})",
               "TRACE CKzSPAImp::GetSeverKey: json: Get key = \"server_key\" failed."},
        Answer{"ArrayRoot", R"([{"ret":0}])",
               "TRACE CKzSPAImp::GetSeverKey: [CKzSPAImp::GetSeverKey] parse json failed."},
        Answer{"EmptyAfterASuccessfulPost", "",
               "ERROR CKzSPAImp::GetSeverKey: response info is empty."}),
    [](const ::testing::TestParamInfo<Answer>& info) { return info.param.name; });

TEST_F(ExchangeTest, WithoutTheHttpsLibraryTheRequestFails) {
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
    ASSERT_TRUE(kzcommon::LogIn(kTicket, kUid));
    ASSERT_TRUE(Login());
    EXPECT_THAT(LoginLines(), Contains("ERROR CKzSPAImp::GetSeverKey: request fail!"));
    EXPECT_FALSE(IsStored(kLocalPrivateKeyEntry));
}

// The server key cannot be written (a folder stands in its place on the disk and in the backup
// folder): the private key entry is put back as it was, so that no later login pairs it with a
// server key of another exchange.
struct EarlierKey {
    const char* name;
    const char* privateKey;  // stored before the login, or null
};

void PrintTo(const EarlierKey& earlier, std::ostream* out) {
    *out << earlier.name;
}

class ServerKeyNotWritten : public ExchangeTest,
                            public ::testing::WithParamInterface<EarlierKey> {};

TEST_P(ServerKeyNotWritten, LeavesThePrivateKeyAsItWas) {
    for (const fs::path& folder : {root() / "drives/Z", root() / "ProgramData/Vantrel/Kmrs/VtVHD"})
        fs::create_directories(folder / kServerPublicKeyEntry);
    fs::permissions(root() / "drives/Z", fs::perms::owner_all);
    const char* earlier = GetParam().privateKey;
    if (earlier != nullptr) {
        ASSERT_TRUE(SecureStore().WriteData(kLocalPrivateKeyEntry, earlier));
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
    ASSERT_TRUE(kzcommon::LogIn(kTicket, kUid));
    ASSERT_TRUE(Login());

    const auto lines = LoginLines();
    EXPECT_THAT(lines,
                Contains(earlier != nullptr
                             ? "ERROR CKzSPAImp::isLocalKeyExist: Read SeverPublicKey fail!"
                             : "ERROR CKzSPAImp::isLocalKeyExist: Read LocalPrivateKey fail!"));
    const std::vector<std::string> tail(lines.end() - std::min<long>(4, lines.size()), lines.end());
    EXPECT_THAT(
        tail, ElementsAre("ERROR CKzSPAImp::SaveKeyToLocal: Write SeverPublicKey fail!",
                          "TRACE CKzSPAImp::RestorePrivateKey: LocalPrivateKey put back as before "
                          "the exchange",
                          "ERROR CKzSPAImp::SPAExchangeKey: SaveKeyToLocal error",
                          "ERROR CKzSPAImp::OnLoginMsgHandle: SPAExchangeKey fail!"));
    EXPECT_EQ(IsStored(kLocalPrivateKeyEntry), earlier != nullptr);
    EXPECT_EQ(Stored(kLocalPrivateKeyEntry), earlier != nullptr ? earlier : "");
    EXPECT_THAT(Matching(SdkJournal(), "SetClientKeyPair"), IsEmpty());
    EXPECT_THAT(Matching(tunnel_->Journal(), "signal"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Store, ServerKeyNotWritten,
                         ::testing::Values(EarlierKey{"NoEarlierKey", nullptr},
                                           EarlierKey{"EarlierKey", "earlier private key"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user logged in at start-up makes the start run an exchange; a login message arriving
// meanwhile waits for it and then finds the pair, so only one exchange takes place.
TEST_F(ExchangeTest, LoginDuringTheStartUpExchangeFindsItsPair) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"--delay-ms", "500"}));
    ASSERT_TRUE(kzcommon::LogIn(kTicket, kUid));
    ASSERT_NO_FATAL_FAILURE(StartPeersAndLoad());
    std::atomic<bool> started{false};
    std::thread start([&] {
        EXPECT_EQ(host_.StartPlugin(), 0);
        started.store(true);
    });
    ASSERT_TRUE(service_->WaitForPipes(1, kWaitMs));
    bool overlapped = false;
    for (;;) {
        const bool beforeStartReturned = !started.load();
        const auto deliveries = service_->SendLogin(0, kWaitMs);
        ASSERT_EQ(deliveries.size(), 1u);
        if (deliveries[0].status == kzservice::DeliveryStatus::kHandled) {
            overlapped = beforeStartReturned;
            break;
        }
        // The start-up has not registered its handler yet.
        ASSERT_EQ(deliveries[0].status, kzservice::DeliveryStatus::kNoHandler);
    }
    start.join();
    EXPECT_TRUE(overlapped) << "the login message was handled only after the start-up";

    const std::string privateKey = Stored(kLocalPrivateKeyEntry);
    const std::string serverKey = Stored(kServerPublicKeyEntry);
    const std::string pairSet =
        "SetClientKeyPair server=" + Md5Hex(serverKey) + " private=" + Md5Hex(privateKey);
    EXPECT_THAT(SdkJournal(),
                ElementsAre("GetGenerateKeyPair public_md5=" + Md5Hex(PublicKeyOf(privateKey)),
                            pairSet, pairSet));
    EXPECT_EQ(Matching(kztest::PeerJournalLines("kz_mgmt_server.log"), "exchangekey ").size(), 1u);
    EXPECT_EQ(serverKey, ServerPublicKey());
}

}  // namespace
