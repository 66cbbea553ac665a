// The SPA SDK as the plug-in sees it: loaded by path, used through its exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/SpaSdk.h"
#include "knockcore/LogRecorder.h"
#include "knockcore/SdkModule.h"
#include "support/Process.h"
#include "support/TempMachineRoot.h"
#include "support/ThreadCount.h"

namespace {

using namespace std::chrono_literals;

// Drives the SDK through function pointers and checks each call twice, by its return value and by
// the line it leaves in the journal. The fixture gives each of its tests a fresh machine root and
// a newly loaded module. Log callbacks run on the SDK's watcher thread and feed two global
// recorders, on which the test thread waits. Tests that use the watcher therefore clear their
// recorder and install callbacks before starting it, and compare thread counts or line counts
// around a stop or an unload. Digests and public keys are recomputed with OpenSSL rather than
// taken from the SDK.
std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// The public key of a PEM private key, as PEM text.
std::string PublicKeyOf(const std::string& private_pem) {
    // The BIO reads directly from private_pem without copying it, so the string must stay alive
    // until the BIO is freed.
    BIO* in = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    // Text that does not parse as a private key gives an empty string, which then fails the
    // comparison with the expected public key.
    if (key == nullptr)
        return {};
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text has to be copied out before the BIO
    // is freed.
    long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    EVP_PKEY_free(key);
    return text;
}

using kztest::BusinessLine;
using kztest::g_business;
using kztest::g_system;
using kztest::SystemLine;

class KnockcoreTest : public testing::Test {
  protected:
    // Declared before the module, so the temporary root is in place when the SDK loads and is
    // removed only after it has been unloaded.
    kztest::TempMachineRoot root_;
    kztest::SdkModule sdk_{kztest::FullSdkPath()};

    // These initializers call sdk_.Get, so the pointers must stay declared after sdk_.
    PFN_GetGenerateKeyPair generate_ = sdk_.Get<PFN_GetGenerateKeyPair>("GetGenerateKeyPair");
    PFN_FreeMemory free_ = sdk_.Get<PFN_FreeMemory>("FreeMemory");
    PFN_SetClientKeyPair set_keys_ = sdk_.Get<PFN_SetClientKeyPair>("SetClientKeyPair");
    PFN_SetKnockStrategy set_strategy_ = sdk_.Get<PFN_SetKnockStrategy>("SetKnockStrategy");
    PFN_SetSystemLogger set_system_ = sdk_.Get<PFN_SetSystemLogger>("SetSystemLogger");
    PFN_SetProfessionLogger set_business_ =
        sdk_.Get<PFN_SetProfessionLogger>("SetProfessionLogger");
    PFN_WatchLocalIPAndMacAddr watch_ =
        sdk_.Get<PFN_WatchLocalIPAndMacAddr>("WatchLocalIPAndMacAddr");
    PFN_StopWatcher stop_ = sdk_.Get<PFN_StopWatcher>("StopWatcher");

    std::string LastJournalLine() {
        auto lines = kztest::JournalLines();
        // An empty journal gives an empty string, which makes a comparison fail instead of reading
        // past the end.
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST_F(KnockcoreTest, EveryCallMakesAFreshRealPairWithTheMd5OfItsPublicKey) {
    SpaKeyPairArea first_area{}, second_area{};
    SpaKeyPair* first = generate_(&first_area);
    ASSERT_EQ(first, &first_area.pair);
    // Copied into strings so that the comparisons with the second pair do not depend on the first
    // area.
    const std::string public1 = first->publicKey, private1 = first->privateKey;
    EXPECT_EQ(first->publicKeyMd5, Md5Hex(public1));
    // The public key is derived again from the private one and compared as PEM text, which shows
    // that the two halves belong together.
    EXPECT_EQ(PublicKeyOf(private1), public1) << "the private key belongs to the public key";
    EXPECT_EQ(public1.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

    SpaKeyPair* second = generate_(&second_area);
    ASSERT_EQ(second, &second_area.pair);
    EXPECT_NE(public1, second->publicKey);
    EXPECT_NE(private1, second->privateKey);
    EXPECT_EQ(second->publicKeyMd5, Md5Hex(second->publicKey));
    EXPECT_EQ(PublicKeyOf(second->privateKey), second->publicKey);

    auto journal = kztest::JournalLines();
    // The exact count also shows that loading the SDK journals nothing by itself.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0], "GetGenerateKeyPair public_md5=" + Md5Hex(public1));
    EXPECT_EQ(journal[1], "GetGenerateKeyPair public_md5=" + Md5Hex(second->publicKey));
}

TEST_F(KnockcoreTest, WithoutAResultAreaNoPairIsMade) {
    EXPECT_EQ(generate_(nullptr), nullptr);
    EXPECT_EQ(LastJournalLine(), "GetGenerateKeyPair refused: no result area");
}

TEST_F(KnockcoreTest, FreeMemoryReleasesOnlyTheSdksOwnPair) {
    SpaKeyPairArea area{};
    SpaKeyPair* pair = generate_(&area);
    ASSERT_NE(pair, nullptr);
    // A stack variable stands for any address that the SDK did not hand out.
    int foreign = 0;
    free_(&foreign);
    EXPECT_EQ(LastJournalLine(), "FreeMemory ignored: not memory of the SDK");
    free_(nullptr);
    EXPECT_EQ(LastJournalLine(), "FreeMemory ignored: not memory of the SDK");
    free_(pair);
    EXPECT_EQ(LastJournalLine(), "FreeMemory released key pair");
    // The area is still alive here, so only the SDK's own record of what it handed out can tell
    // this call from the one before.
    free_(pair);
    EXPECT_EQ(LastJournalLine(), "FreeMemory ignored: not memory of the SDK") << "freed once only";
}

TEST_F(KnockcoreTest, ClientKeysAreJournaledAsDigestsOnly) {
    // The body is no real key. The call is expected to accept it, and its words serve as a marker
    // to look for in the journal later.
    const std::string server =
        "-----BEGIN PUBLIC KEY-----\nserver key text\n-----END PUBLIC KEY-----\n";
    SpaKeyPairArea area{};
    const std::string client_private = generate_(&area)->privateKey;
    EXPECT_EQ(set_keys_(server.c_str(), client_private.c_str()), 0);
    EXPECT_EQ(LastJournalLine(),
              "SetClientKeyPair server=" + Md5Hex(server) + " private=" + Md5Hex(client_private));

    // An empty and a null key are refused with the same journal line, whichever of the two
    // arguments it is.
    EXPECT_NE(set_keys_("", client_private.c_str()), 0);
    EXPECT_EQ(LastJournalLine(), "SetClientKeyPair refused: empty key");
    EXPECT_NE(set_keys_(server.c_str(), nullptr), 0);
    EXPECT_EQ(LastJournalLine(), "SetClientKeyPair refused: empty key");

    auto journal =
        platform::ReadWholeFile(platform::JoinPath(platform::TempDir(), L"peers/knockcore.log"));
    ASSERT_TRUE(journal);
    // Searches the whole file, not just the last line, so raw key text from any of the calls above
    // would be found.
    EXPECT_EQ(journal->find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(journal->find("server key text"), std::string::npos);
}

TEST_F(KnockcoreTest, StrategyIsTakenOnlyFromWellFormedText) {
    struct Case {
        const char* text;
        bool taken;
        // The complete journal line expected, whether the text was taken or refused.
        const char* journal;
    };
    // Deeper than the reader's nesting limit, at which it throws.
    const std::string deep(2000, '[');
    // In the raw strings a backslash followed by n is two characters: the journal escapes line
    // breaks and tabs to keep one line per call, doubles backslashes and writes the two bytes of
    // the accented letter as \xc3\xa9. The second case also shows that the order of members does
    // not matter and that an unknown member is allowed.
    const Case cases[] = {
        {"{\n   \"issendicmp\" : 1,\n   \"issendtcp\" : 1,\n   \"issendudp\" : 0\n}\n", true,
         R"(SetKnockStrategy issendicmp=1 issendtcp=1 issendudp=0 text={\n   "issendicmp" : 1,\n   )"
         R"("issendtcp" : 1,\n   "issendudp" : 0\n}\n)"},
        {"{\"issendudp\":1,\"issendtcp\":0,\"issendicmp\":0,\t\"other\":\"\\\\ \xc3\xa9\"}\r\n",
         true,
         R"(SetKnockStrategy issendicmp=0 issendtcp=0 issendudp=1 text={"issendudp":1,)"
         R"("issendtcp":0,"issendicmp":0,\t"other":"\\\\ \xc3\xa9"}\r\n)"},
        {"not json", false, "SetKnockStrategy refused: not JSON"},
        {"", false, "SetKnockStrategy refused: not JSON"},
        {"{\"issendicmp\":1,\"issendtcp\":1,\"issendudp\":1} trailing", false,
         "SetKnockStrategy refused: not JSON"},
        {"[1, 1, 1]", false, "SetKnockStrategy refused: not a JSON object"},
        {deep.c_str(), false, "SetKnockStrategy refused: not JSON"},
        {"{\"issendicmp\":1,\"issendtcp\":1}", false,
         "SetKnockStrategy refused: issendudp missing"},
        {"{\"issendicmp\":\"1\",\"issendtcp\":1,\"issendudp\":1}", false,
         "SetKnockStrategy refused: issendicmp is not 0 or 1"},
        {"{\"issendicmp\":1,\"issendtcp\":2,\"issendudp\":1}", false,
         "SetKnockStrategy refused: issendtcp is not 0 or 1"},
        {nullptr, false, "SetKnockStrategy refused: no text"},
    };
    for (const Case& c : cases) {
        // The null case gets a placeholder, since the trace needs text to print.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Zero means taken; the test leaves open which nonzero code a refusal returns.
        EXPECT_EQ(set_strategy_(c.text) == 0, c.taken);
        EXPECT_EQ(LastJournalLine(), c.journal);
    }
}

TEST_F(KnockcoreTest, WatcherThreadReportsThroughTheCallbacksAndReallyStops) {
    kztest::SetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", "20");
    g_system.Clear();
    g_business.Clear();
    set_system_(SystemLine, 2);
    set_business_(BusinessLine, 2);
    EXPECT_EQ(watch_(), 0);
    EXPECT_EQ(watch_(), 1) << "a second start is refused";
    std::string addresses = g_system.WaitFor("local addresses: ");
    EXPECT_NE(addresses.find("lo"), std::string::npos) << addresses;
    EXPECT_EQ(g_business.WaitFor("knock strategy not set"),
              "knock strategy not set, no client key pair");

    ASSERT_EQ(set_strategy_("{\"issendicmp\":1,\"issendtcp\":0,\"issendudp\":1}"), 0);
    ASSERT_NE(set_strategy_("{\"issendicmp\":0}"), 0) << "a refused text keeps the strategy";
    EXPECT_EQ(g_business.WaitFor("knock strategy issendicmp=1"),
              "knock strategy issendicmp=1 issendtcp=0 issendudp=1, no client key pair");
    ASSERT_EQ(set_keys_("server", "private"), 0);
    EXPECT_EQ(g_business.WaitFor("knock strategy issendicmp=1 issendtcp=0 issendudp=1, client"),
              "knock strategy issendicmp=1 issendtcp=0 issendudp=1, client key pair set");

    const std::ptrdiff_t threads_running = kztest::ThreadCount();
    EXPECT_EQ(stop_(), 0);
    EXPECT_EQ(kztest::ThreadCount(), threads_running - 1) << "the watcher thread has ended";
    const std::size_t lines_at_stop = g_system.Count() + g_business.Count();
    std::this_thread::sleep_for(200ms);  // ten intervals
    EXPECT_EQ(g_system.Count() + g_business.Count(), lines_at_stop);
    EXPECT_EQ(stop_(), 1);

    {
        std::lock_guard lock(g_system.mutex);
        for (auto id : g_system.threads)
            EXPECT_NE(id, std::this_thread::get_id());
    }
    auto journal = kztest::JournalLines();
    const std::vector<std::string> expected = {
        "SetSystemLogger callback=set mode=2",
        "SetProfessionLogger callback=set mode=2",
        "WatchLocalIPAndMacAddr started",
        "WatchLocalIPAndMacAddr already running",
        R"(SetKnockStrategy issendicmp=1 issendtcp=0 issendudp=1 text={"issendicmp":1,)"
        R"("issendtcp":0,"issendudp":1})",
        "SetKnockStrategy refused: issendtcp missing",
        "SetClientKeyPair server=" + Md5Hex("server") + " private=" + Md5Hex("private"),
        "StopWatcher stopped",
        "StopWatcher not running",
    };
    EXPECT_EQ(journal, expected);
}

TEST_F(KnockcoreTest, LogModeZeroSilencesAndAReplacedCallbackIsNoLongerCalled) {
    kztest::SetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", "5");
    g_system.Clear();
    g_business.Clear();
    set_system_(SystemLine, 0);
    set_business_(BusinessLine, 0);
    ASSERT_EQ(watch_(), 0);
    std::this_thread::sleep_for(100ms);  // twenty intervals
    EXPECT_EQ(g_system.Count() + g_business.Count(), 0u) << "mode 0 delivers nothing";

    set_system_(SystemLine, 2);
    EXPECT_NE(g_system.WaitFor("local addresses"), "");
    set_system_(nullptr, 2);
    const std::size_t after_replacement = g_system.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_system.Count(), after_replacement);
    EXPECT_EQ(g_business.Count(), 0u);
    EXPECT_EQ(stop_(), 0);
    const auto journal = kztest::JournalLines();
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_EQ(journal[0], "SetSystemLogger callback=set mode=0");
    EXPECT_EQ(journal[3], "SetSystemLogger callback=set mode=2");
    EXPECT_EQ(journal[4], "SetSystemLogger callback=none mode=2");
}

// A callback that calls back into the SDK on the watcher's thread must not deadlock it.
PFN_StopWatcher g_stop_from_callback = nullptr;
// Callbacks get no context argument, so the test passes the exports in through globals, and must
// fill them before the watcher starts.
PFN_SetProfessionLogger g_set_business_from_callback = nullptr;
// Written on the watcher thread and read on the test thread.
std::atomic<int> g_stop_result{0};
void StoppingLine(std::int32_t, const char* text) {
    g_stop_result = g_stop_from_callback();
    g_set_business_from_callback(nullptr, 0);  // replaces the callback that is running
    // Recorded last, because this line wakes the waiting test: by then the stop result is stored
    // and the logger replaced.
    g_business.Add(text);
}

TEST_F(KnockcoreTest, CallbacksMayCallIntoTheSdk) {
    g_business.Clear();
    g_stop_from_callback = stop_;
    g_set_business_from_callback = set_business_;
    set_business_(StoppingLine, 2);
    ASSERT_EQ(watch_(), 0);
    EXPECT_NE(g_business.WaitFor("knock strategy"), "");
    // The refused stop leaves the watcher running, which is why the stop from the test thread
    // below still returns 0.
    EXPECT_EQ(g_stop_result, -1) << "the watcher cannot wait for itself";
    EXPECT_EQ(stop_(), 0);
    EXPECT_EQ(g_business.Count(), 1u) << "the replaced callback is not called again";
    // The watcher's calls and the start's own line may come in either order.
    EXPECT_THAT(kztest::JournalLines(),
                testing::UnorderedElementsAre(
                    "SetProfessionLogger callback=set mode=2", "WatchLocalIPAndMacAddr started",
                    "StopWatcher refused: called from the watcher",
                    "SetProfessionLogger callback=none mode=0", "StopWatcher stopped"));
}

}  // namespace

namespace {

#if !defined(_WIN32)
TEST(KnockcoreUnload, UnloadingTheSdkEndsItsWatcher) {
    kztest::TempMachineRoot root;
    kztest::SetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", "5");
    g_system.Clear();
    std::ptrdiff_t threads_running = 0;
    {
        kztest::SdkModule sdk(kztest::FullSdkPath());
        sdk.Get<PFN_SetSystemLogger>("SetSystemLogger")(SystemLine, 2);
        ASSERT_EQ(sdk.Get<PFN_WatchLocalIPAndMacAddr>("WatchLocalIPAndMacAddr")(), 0);
        ASSERT_NE(g_system.WaitFor("local addresses"), "");
        threads_running = kztest::ThreadCount();
    }
    EXPECT_FALSE(platform::IsModuleLoaded(platform::Utf8ToWide(kztest::FullSdkPath())));
    EXPECT_EQ(kztest::ThreadCount(), threads_running - 1);
    const std::size_t lines = g_system.Count();
    std::this_thread::sleep_for(50ms);  // ten intervals
    EXPECT_EQ(g_system.Count(), lines);
}
#else
// On Windows the unload would wait for the watcher under the loader's lock, which the watcher
// needs to end: once the watcher started, the SDK stays loaded and keeps watching.
TEST(KnockcoreUnload, UnloadingTheSdkWithItsWatcherKeepsItLoaded) {
    kztest::TempMachineRoot root;
    kztest::SetEnv("KZ_KNOCKCORE_WATCH_INTERVAL_MS", "5");
    g_system.Clear();
    {
        kztest::SdkModule sdk(kztest::FullSdkPath());
        sdk.Get<PFN_SetSystemLogger>("SetSystemLogger")(SystemLine, 2);
        ASSERT_EQ(sdk.Get<PFN_WatchLocalIPAndMacAddr>("WatchLocalIPAndMacAddr")(), 0);
        ASSERT_NE(g_system.WaitFor("local addresses"), "");
    }
    EXPECT_TRUE(platform::IsModuleLoaded(platform::Utf8ToWide(kztest::FullSdkPath())));
    kztest::SdkModule again(kztest::FullSdkPath());
    EXPECT_EQ(again.Get<PFN_StopWatcher>("StopWatcher")(), 0) << "the watcher still ran";
}
#endif

}  // namespace
