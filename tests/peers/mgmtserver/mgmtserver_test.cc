// kz_mgmt_server over a real TLS connection on loopback: what it accepts and what it refuses,
// with the client's own packing of requests.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientRegistry.h"
#include "KeyMaterial.h"
#include "crypto/FieldEncrypt.h"
#include "mgmtserver/KilledStart.h"
#include "mgmtserver/MgmtServerProcess.h"
#include "plugin/ExchangePacking.h"
#include "support/TempMachineRoot.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPath = "/api/public/spa/exchangekey";
constexpr const char* kTicket = "TK-7d1f0c2e-secret";

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// zlib with default settings; the server must accept any valid zlib stream.
std::string Deflate(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    out.resize(size);
    return out;
}

std::string EncryptAndEncode(const std::string& bytes, const std::string& key = "") {
    const std::string cipherText = EncryptField(bytes, key);
    return Base64Encode(cipherText.data(), cipherText.size());
}

// Connections from a loopback address that send one byte every 2 s and never finish: inside the
// TLS handshake (a record header promising 512 bytes, then zeros), or after a finished handshake
// (an HTTP request, byte by byte). A connection the server ends is left alone.
class SlowClients {
  public:
    struct Source {
        std::string address;
        bool afterTls;
    };
    SlowClients(int port, const std::vector<Source>& sources)
        : context_(SSL_CTX_new(TLS_client_method())) {
        sender_ = std::thread([this] { Send(); });
        for (const Source& source : sources)
            Connect(port, source);
    }
    ~SlowClients() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        sender_.join();
        for (Connection& connection : connections_) {
            SSL_free(connection.ssl);
            close(connection.socket);
        }
        SSL_CTX_free(context_);
    }

  private:
    struct Connection {
        int socket;
        SSL* ssl;  // after the handshake, else null
        std::string bytes;
        std::size_t sent = 0;
        bool ended = false;
    };

    void Connect(int port, const Source& source) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.address.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        const timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        Connection connection{fd, nullptr, {}};
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            connection.ended = true;
        } else if (source.afterTls) {
            connection.ssl = SSL_new(context_);
            SSL_set_fd(connection.ssl, fd);
            // Refused connections (a bound per address) end here.
            connection.ended = SSL_connect(connection.ssl) != 1;
            connection.bytes = std::string("POST ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               std::string(4096, 'x');
        } else {
            connection.bytes = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\0');
        }
        // The first byte goes at once, the others with every round of the sender.
        if (!connection.ended) {
            connection.ended = !SendByte(connection);
            connection.sent = 1;
        }
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(connection));
    }

    static bool SendByte(const Connection& c) {
        const char* byte = c.bytes.data() + c.sent;
        return c.ssl != nullptr ? SSL_write(c.ssl, byte, 1) == 1
                                : send(c.socket, byte, 1, MSG_NOSIGNAL) == 1;
    }

    void Send() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            for (Connection& c : connections_) {
                if (c.ended || c.sent == c.bytes.size())
                    continue;
                c.ended = !SendByte(c);
                ++c.sent;
            }
            stop_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_; });
        }
    }

    SSL_CTX* context_;
    std::vector<Connection> connections_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread sender_;
};

// Sets environment variables for the children started meanwhile.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& settings)
        : settings_(settings) {
        for (const auto& [name, value] : settings_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto& setting : settings_)
            unsetenv(setting.first.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::string>> settings_;
};

class MgmtServerTest : public ::testing::Test {
  protected:
    MgmtServerTest() : keys_(*knockcore::GenerateKeyPair()) {}

    // A request as the plug-in writes it.
    Json::Value ValidRequest() const {
        Json::Value request;
        request["device_id"] = "dev-0001";
        request["host_name"] = "workstation-7";
        request["mac"] = "02:42:ac:11:00:02";
        request["pubkey"] = keys_.publicKey;
        request["pubkey_md5"] = keys_.publicKeyMd5;
        request["ticket"] = kTicket;
        request["uid"] = "u-100";
        return request;
    }
    static std::string Pack(const Json::Value& request) {
        return PackExchangeRequest(Json::StyledWriter().write(request));
    }

    httplib::Result Post(const kztest::MgmtServerProcess& server, const std::string& body) {
        httplib::SSLClient client("127.0.0.1", server.port());
        client.set_ca_cert_path(server.caFile().c_str());
        client.enable_server_certificate_verification(true);
        return client.Post(kPath, body, "application/json;charset=UTF-8");
    }

    // The server answers an accepted exchange over TLS that the CA of its own folder vouches for.
    void ExpectExchangeWorks(const kztest::MgmtServerProcess& server) {
        httplib::Result result = Post(server, Pack(ValidRequest()));
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(ParseJson(result->body)["ret"].asInt(), 0) << result->body;
    }

    kztest::TempMachineRoot root_;
    knockcore::KeyPairText keys_;
};

std::vector<std::string> StartArguments(const std::filesystem::path& stateFolder) {
    return {"--state-dir", stateFolder.string(), "--port", "0"};
}

// The five files of a whole state folder and nothing else, each a regular file of its owner's.
void ExpectWholeStateFolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
        EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << names.back();
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << names.back();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ca.pem", "clients.db", "exchange_key.pem",
                                               "server.key", "server.pem"}));
}

TEST_F(MgmtServerTest, FirstStartKilledAtAnyFileChangeLeavesAFolderTheNextStartMakesWhole) {
    const kztest::KilledStart whole = kztest::RunKilledAtFileChange(
        kztest::MgmtServerProgram(), StartArguments(root_ / "counted"), 0);
    if (!whole.traced)
        GTEST_SKIP() << "a child process cannot be traced here";
    ASSERT_EQ(whole.killedAt, "listen");
    // One more than the changes: killed when the start is over, with every file written.
    for (int killAt = 1; killAt <= whole.fileChanges + 1; ++killAt) {
        const std::filesystem::path state = root_ / ("state" + std::to_string(killAt));
        const kztest::KilledStart killed = kztest::RunKilledAtFileChange(
            kztest::MgmtServerProgram(), StartArguments(state), killAt);
        SCOPED_TRACE("killed at file change " + std::to_string(killAt) + " of " +
                     std::to_string(whole.fileChanges) + ", on entry to " + killed.killedAt);
        ASSERT_FALSE(killed.killedAt.empty());
        kztest::MgmtServerProcess server(state);
        ASSERT_NE(server.port(), 0) << server.ErrorOutput();
        ExpectExchangeWorks(server);
        EXPECT_EQ(server.Stop(SIGTERM), 0);
        ExpectWholeStateFolder(state);
    }
}

TEST_F(MgmtServerTest, SlowClientsDoNotKeepAGoodClientWaiting) {
    // Sixteen slow connections, half inside the handshake and half after it: more than the
    // server has threads. Each case leaves one bound to free them, the others far off.
    auto slow = [](bool manyAddresses) {
        std::vector<SlowClients::Source> sources;
        for (int i = 0; i < 16; ++i) {
            const int host = manyAddresses ? 2 + i : 2;
            sources.push_back({"127.0.0." + std::to_string(host), i % 2 == 1});
        }
        return sources;
    };
    auto only = [](bool afterTls, std::vector<SlowClients::Source> sources) {
        for (SlowClients::Source& source : sources)
            source.afterTls = afterTls;
        return sources;
    };
    struct Case {
        const char* name;
        std::vector<SlowClients::Source> sources;
        std::vector<std::pair<std::string, std::string>> settings;
        const char* logged;
    };
    const std::string far = "600000";
    const std::vector<Case> cases = {
        {"all from one address",
         slow(false),
         {{"KZ_MGMT_CONNECTIONS_PER_ADDRESS", "4"},
          {"KZ_MGMT_HANDSHAKE_TIMEOUT_MS", far},
          {"KZ_MGMT_REQUEST_TIMEOUT_MS", far}},
         "connection from 127.0.0.2 refused: 4 connections from that address are open"},
        {"from many addresses, inside the handshake",
         only(false, slow(true)),
         {{"KZ_MGMT_HANDSHAKE_TIMEOUT_MS", "1000"}, {"KZ_MGMT_REQUEST_TIMEOUT_MS", far}},
         "its TLS handshake took longer than 1000 ms"},
        {"from many addresses, after the handshake",
         only(true, slow(true)),
         {{"KZ_MGMT_HANDSHAKE_TIMEOUT_MS", far}, {"KZ_MGMT_REQUEST_TIMEOUT_MS", "1000"}},
         "its request took longer than 1000 ms"},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_ / "state.stderr");
        const ScopedEnvironment environment(c.settings);
        kztest::MgmtServerProcess server(root_ / "state");
        ASSERT_NE(server.port(), 0) << server.ErrorOutput();
        const SlowClients slowClients(server.port(), c.sources);
        // A bound that only a server that never gets to the good client breaks.
        httplib::SSLClient client("127.0.0.1", server.port());
        client.set_ca_cert_path(server.caFile().c_str());
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(std::chrono::seconds(20));
        client.set_read_timeout(std::chrono::seconds(20));
        httplib::Result result = client.Post(kPath, Pack(ValidRequest()), "application/json");
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        if (result) {
            EXPECT_EQ(ParseJson(result->body)["ret"].asInt(), 0);
        }
        EXPECT_THAT(server.ErrorOutput(), HasSubstr(c.logged));
    }
}

TEST_F(MgmtServerTest, BrokenStateFilesAreRefusedNamingTheFileAndTheReason) {
    // Two whole folders, made by the server itself, to take files from.
    for (const char* folder : {"made", "other"}) {
        kztest::MgmtServerProcess server(root_ / folder);
        ASSERT_NE(server.port(), 0) << server.ErrorOutput();
    }
    struct Case {
        const char* file;
        // Taken from the other folder when empty.
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"ca.pem", "not a certificate\n", "ca.pem: not a PEM certificate"},
        {"server.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n", "server.pem: not a PEM certificate"},
        {"server.key", "x", "server.key: not a PEM private key"},
        {"server.key", "", "server.key: not the key of the certificate in server.pem"},
        {"ca.pem", "", "server.pem: not signed by the CA certificate in ca.pem"},
        {"exchange_key.pem", "x", "exchange_key.pem is not an X25519 private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::filesystem::path state = root_ / "state";
        std::filesystem::remove_all(state);
        std::filesystem::remove(root_ / "state.stderr");
        std::filesystem::copy(root_ / "made", state);
        std::filesystem::remove(state / c.file);
        if (c.text.empty())
            std::filesystem::copy_file(root_ / "other" / c.file, state / c.file);
        else
            std::ofstream(state / c.file) << c.text;
        kztest::MgmtServerProcess server(state);
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.Stop(SIGTERM), 1);
        EXPECT_THAT(server.ErrorOutput(), HasSubstr(c.message));
    }
}

TEST_F(MgmtServerTest, AcceptedRequestGetsTheServersOwnKeyWhichOutlivesARestart) {
    std::string firstKey;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        kztest::MgmtServerProcess server(root_ / "state");
        ASSERT_NE(server.port(), 0) << server.ErrorOutput();
        httplib::Result result = Post(server, Pack(ValidRequest()));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json;charset=UTF-8");
        const Json::Value answer = ParseJson(result->body);
        ASSERT_TRUE(answer["ret"].isInt()) << result->body;
        EXPECT_EQ(answer["ret"].asInt(), 0);
        const std::string serverKey = answer["data"]["server_key"].asString();
        EXPECT_THAT(serverKey, HasSubstr("-----BEGIN PUBLIC KEY-----"));
        EXPECT_NE(serverKey, keys_.publicKey);
        if (run == 0)
            firstKey = serverKey;
        else
            EXPECT_EQ(serverKey, firstKey);
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    const auto journal = kztest::PeerJournalLines("kz_mgmt_server.log");
    EXPECT_THAT(journal, ::testing::Contains(
                             "exchangekey ret=0 device_id=dev-0001 uid=u-100 pubkey_md5=" +
                             keys_.publicKeyMd5 +
                             " members=device_id,host_name,mac,pubkey,pubkey_md5,ticket,uid"));
    EXPECT_THAT(journal,
                ::testing::Contains(HasSubstr("content_type=application/json;charset=UTF-8")));
}

TEST_F(MgmtServerTest, AcceptedExchangesRecordTheNewestPairOfEachDevice) {
    const std::filesystem::path state = root_ / "state";
    const knockcore::KeyPairText second = *knockcore::GenerateKeyPair();
    {
        kztest::MgmtServerProcess server(state);
        ASSERT_NE(server.port(), 0) << server.ErrorOutput();
        ExpectExchangeWorks(server);
        Json::Value other = ValidRequest();
        other["device_id"] = "dev-0002";
        other["uid"] = "u-200";
        ASSERT_EQ(ParseJson(Post(server, Pack(other))->body)["ret"].asInt(), 0);
        Json::Value again = ValidRequest();
        again["pubkey"] = second.publicKey;
        again["pubkey_md5"] = second.publicKeyMd5;
        ASSERT_EQ(ParseJson(Post(server, Pack(again))->body)["ret"].asInt(), 0);
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    EXPECT_EQ(
        std::filesystem::status(state / "clients.db").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::unique_ptr<kzpeer::ClientRegistry> registry =
        kzpeer::ClientRegistry::OpenForReading((state / "clients.db").wstring());
    ASSERT_TRUE(registry);
    std::optional<std::vector<kzpeer::ClientRecord>> records = registry->All();
    ASSERT_TRUE(records);
    std::sort(records->begin(), records->end(),
              [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].deviceId, "dev-0001");
    EXPECT_EQ((*records)[0].uid, "u-100");
    EXPECT_EQ((*records)[0].publicKey, second.publicKey);
    EXPECT_EQ((*records)[0].publicKeyMd5, second.publicKeyMd5);
    EXPECT_GT((*records)[0].recordedAt, 1700000000);
    EXPECT_EQ((*records)[1].deviceId, "dev-0002");
    EXPECT_EQ((*records)[1].publicKeyMd5, keys_.publicKeyMd5);

    const auto journal = kztest::PeerJournalLines("kz_mgmt_server.log");
    EXPECT_THAT(journal, ::testing::Contains("client recorded device_id=dev-0001 uid=u-100 "
                                             "pubkey_md5=" +
                                             keys_.publicKeyMd5));
    EXPECT_THAT(journal, ::testing::Contains("client replaced device_id=dev-0001 uid=u-100 "
                                             "pubkey_md5=" +
                                             second.publicKeyMd5));
    for (const std::string& line : journal)
        EXPECT_THAT(line, Not(HasSubstr("BEGIN")));
}

TEST_F(MgmtServerTest, ALinkInThePlaceOfTheClientsDatabaseIsRefused) {
    const std::filesystem::path state = root_ / "state";
    std::filesystem::create_directories(state);
    std::ofstream(root_ / "elsewhere.db") << "";
    std::filesystem::create_symlink(root_ / "elsewhere.db", state / "clients.db");
    kztest::MgmtServerProcess server(state);
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.Stop(SIGTERM), 1);
    EXPECT_THAT(server.ErrorOutput(), HasSubstr("clients.db"));
    EXPECT_EQ(std::filesystem::file_size(root_ / "elsewhere.db"), 0u);
}

TEST_F(MgmtServerTest, MembersAreJournalledInTheOrderOfTheText) {
    kztest::MgmtServerProcess server(root_ / "state");
    ASSERT_NE(server.port(), 0) << server.ErrorOutput();
    const Json::Value request = ValidRequest();
    std::string text = "{";
    for (const char* name :
         {"uid", "ticket", "pubkey_md5", "pubkey", "mac", "host_name", "device_id"}) {
        text += std::string(text.size() > 1 ? "," : "") + "\"" + name +
                "\":" + Json::FastWriter().write(request[name]);
    }
    text += "}";
    httplib::Result result = Post(server, PackExchangeRequest(text));
    ASSERT_TRUE(result);
    EXPECT_EQ(ParseJson(result->body)["ret"].asInt(), 0);
    EXPECT_THAT(kztest::PeerJournalLines("kz_mgmt_server.log"),
                ::testing::Contains(
                    HasSubstr("members=uid,ticket,pubkey_md5,pubkey,mac,host_name,device_id")));
}

struct RefusalCase {
    const char* name;
    std::function<std::string(const Json::Value& valid)> body;
    int ret;
    const char* reason;
};

TEST_F(MgmtServerTest, WrongInputGetsNonZeroRetAndALogLineWithoutSecrets) {
    auto without = [](const char* member) {
        return [member](const Json::Value& valid) {
            Json::Value request = valid;
            request.removeMember(member);
            return Pack(request);
        };
    };
    auto with = [](const char* member, Json::Value value) {
        return [member, value](const Json::Value& valid) {
            Json::Value request = valid;
            request[member] = value;
            return Pack(request);
        };
    };
    const std::vector<RefusalCase> cases = {
        {"not Base64", [](const Json::Value&) { return std::string("@@@@"); }, 1,
         "body is not Base64"},
        {"Base64 padding in the middle", [](const Json::Value&) { return std::string("QQ==QUJD"); },
         1, "body is not Base64"},
        {"not a whole cipher block",
         [](const Json::Value&) { return Base64Encode("0123456789", 10); }, 2,
         "body does not decrypt"},
        {"another key",
         [](const Json::Value& valid) {
             return EncryptAndEncode(Deflate(Json::FastWriter().write(valid)), "another-key-16by");
         },
         2, "body does not decrypt"},
        {"not zlib",
         [](const Json::Value& valid) { return EncryptAndEncode(Json::FastWriter().write(valid)); },
         3, "not one zlib stream"},
        {"inflates beyond the bound",
         [](const Json::Value&) { return EncryptAndEncode(Deflate(std::string(70000, ' '))); }, 3,
         "not one zlib stream"},
        {"not JSON", [](const Json::Value&) { return PackExchangeRequest("device_id=1"); }, 4,
         "not a JSON object"},
        {"a JSON array", [](const Json::Value&) { return PackExchangeRequest("[1,2]"); }, 4,
         "not a JSON object"},
        {"nested deeper than the reader follows",
         [](const Json::Value&) { return PackExchangeRequest("{\"a\":" + std::string(2000, '[')); },
         4, "not a JSON object"},
        {"an empty text packed as the client does",
         [](const Json::Value&) { return EncryptAndEncode(""); }, 3, "not one zlib stream"},
        {"ticket missing", without("ticket"), 5, "member ticket is missing or not a string"},
        {"uid a number", with("uid", 100), 5, "member uid is missing or not a string"},
        {"mac null", with("mac", Json::Value()), 5, "member mac is missing or not a string"},
        {"device_id empty", with("device_id", ""), 5, "member device_id is empty"},
        {"pubkey not a key", with("pubkey", "-----BEGIN PUBLIC KEY-----\nAAAA\n"), 6,
         "pubkey is not an X25519 public key"},
        {"pubkey_md5 of another text", with("pubkey_md5", std::string(32, '0')), 6,
         "pubkey_md5 is not the MD5 of pubkey"},
    };
    kztest::MgmtServerProcess server(root_ / "state");
    ASSERT_NE(server.port(), 0) << server.ErrorOutput();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Result result = Post(server, c.body(ValidRequest()));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        const Json::Value answer = ParseJson(result->body);
        EXPECT_EQ(answer["ret"].asInt(), c.ret) << result->body;
        EXPECT_THAT(answer["msg"].asString(), HasSubstr(c.reason));
        EXPECT_FALSE(answer.isMember("data"));
    }
    server.Stop(SIGTERM);
    const std::string errors = server.ErrorOutput();
    for (const RefusalCase& c : cases)
        EXPECT_THAT(errors, HasSubstr(c.reason)) << c.name;
    std::string journal;
    for (const std::string& line : kztest::PeerJournalLines("kz_mgmt_server.log"))
        journal += line + "\n";
    for (const std::string& text : {journal, errors}) {
        EXPECT_THAT(text, Not(HasSubstr(kTicket)));
        EXPECT_THAT(text, Not(HasSubstr("BEGIN")));
    }
}

TEST_F(MgmtServerTest, TicketsFileDecidesWhichUserMayExchange) {
    const std::filesystem::path tickets = root_ / "tickets.txt";
    std::ofstream(tickets) << "# uid ticket\n\nu-100 " << kTicket << "\nu-200 other\n";
    kztest::MgmtServerProcess server(root_ / "state", {"--tickets", tickets.string()});
    ASSERT_NE(server.port(), 0) << server.ErrorOutput();

    httplib::Result accepted = Post(server, Pack(ValidRequest()));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(ParseJson(accepted->body)["ret"].asInt(), 0);

    Json::Value wrongUser = ValidRequest();
    wrongUser["uid"] = "u-200";
    httplib::Result refused = Post(server, Pack(wrongUser));
    ASSERT_TRUE(refused);
    EXPECT_EQ(ParseJson(refused->body)["ret"].asInt(), 7);
    server.Stop(SIGTERM);
    EXPECT_THAT(server.ErrorOutput(), HasSubstr("the ticket is not accepted for uid u-200"));
    EXPECT_THAT(server.ErrorOutput(), Not(HasSubstr(kTicket)));
}

TEST_F(MgmtServerTest, BodyOverTheBoundIsRefusedWith413WhateverItsFraming) {
    kztest::MgmtServerProcess server(root_ / "state");
    ASSERT_NE(server.port(), 0) << server.ErrorOutput();
    const std::string body(64 * 1024 + 1, 'A');
    httplib::Result sized = Post(server, body);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->status, 413);

    // Chunked framing has no Content-Length to refuse up front: the server stops reading at the
    // bound and answers 413, which the client may not get to read while it is still sending.
    signal(SIGPIPE, SIG_IGN);
    httplib::SSLClient client("127.0.0.1", server.port());
    client.set_ca_cert_path(server.caFile().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Result chunked = client.Post(
        kPath,
        [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset < body.size() * 4)
                sink.write(body.data(), body.size());
            else
                sink.done();
            return true;
        },
        "application/json");
    if (chunked) {
        EXPECT_EQ(chunked->status, 413);
    }
    server.Stop(SIGTERM);
    const std::string errors = server.ErrorOutput();
    const std::string refusal = "request body larger than 65536 bytes";
    const auto first = errors.find(refusal);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(errors.find(refusal, first + 1), std::string::npos) << errors;
}

TEST_F(MgmtServerTest, AnswerFileReplacesEveryAnswer) {
    const std::filesystem::path answer = root_ / "answer.json";
    std::ofstream(answer) << "[\"canned\"]";
    kztest::MgmtServerProcess server(root_ / "state", {"--answer-file", answer.string()});
    ASSERT_NE(server.port(), 0) << server.ErrorOutput();
    for (const std::string& body : {Pack(ValidRequest()), std::string("@@@@")}) {
        httplib::Result result = Post(server, body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, "[\"canned\"]");
    }
    EXPECT_THAT(kztest::PeerJournalLines("kz_mgmt_server.log"),
                ::testing::Contains(HasSubstr("exchangekey ret=1")));
}

TEST_F(MgmtServerTest, StopsCleanlyOnInterruptAndTermination) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        kztest::MgmtServerProcess server(root_ / "state");
        ASSERT_NE(server.port(), 0) << server.ErrorOutput();
        EXPECT_EQ(server.Stop(signal), 0);
    }
    const auto journal = kztest::PeerJournalLines("kz_mgmt_server.log");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "stop"), 2);
}

TEST_F(MgmtServerTest, APortInUseIsRefusedWithTheAddressAndTheReason) {
    kztest::MgmtServerProcess first(root_ / "first");
    ASSERT_NE(first.port(), 0) << first.ErrorOutput();
    const std::string port = std::to_string(first.port());
    // A second server of the same account does not share the port with the first.
    kztest::MgmtServerProcess second(root_ / "second", {"--port", port});
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.Stop(SIGTERM), 1);
    EXPECT_THAT(second.ErrorOutput(), HasSubstr("kz_mgmt_server: cannot listen on 127.0.0.1:" +
                                                port + ": Address already in use\n"));
}

TEST_F(MgmtServerTest, CommandLineAndStateFolderErrors) {
    const kztest::ProgramRun help = kztest::RunMgmtServer({"--help"}, root_.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.output, HasSubstr("usage: kz_mgmt_server --state-dir DIR"));

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };
    std::filesystem::create_directories(root_ / "partial");
    std::ofstream(root_ / "partial" / "ca.pem") << "x";
    const std::string state = (root_ / "state").string();
    const std::string none = (root_ / "none").string();
    const std::vector<Case> cases = {
        {{}, 2, "kz_mgmt_server: --state-dir: required"},
        {{"--state-dir", state, "--port", "70000"},
         2,
         "kz_mgmt_server: --port 70000: expected a port from 0 to 65535"},
        {{"--state-dir", state, "--delay-ms=-1"}, 2, "kz_mgmt_server: --delay-ms -1: expected"},
        {{"--state-dir", state, "--bogus", "1"}, 2, "kz_mgmt_server: --bogus: unknown option"},
        {{"--state-dir"}, 2, "kz_mgmt_server: --state-dir: needs a value (DIR)"},
        {{"--state-dir", (root_ / "partial").string()}, 1, "holds only some of"},
        {{"--state-dir", state, "--cert-names", "bad name"}, 1, "certificate names must be"},
        {{"--state-dir", state, "--tickets", none},
         1,
         "cannot read the tickets file " + none + ": No such file or directory"},
        {{"--state-dir", state, "--answer-file", none},
         1,
         "cannot read the answer file " + none + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const kztest::ProgramRun run = kztest::RunMgmtServer(c.arguments, root_.path());
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_THAT(run.errors, HasSubstr(c.message));
    }
}

}  // namespace
