#include "KnockCore.h"

#include "Journal.h"
#include "KnockSettings.h"
#include "platform/error.h"
#include "platform/network_adapters.h"
#include "platform/text.h"

namespace knockcore {
namespace {

std::string HardwareAddressText(const std::vector<std::uint8_t>& address) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : address) {
        // A colon goes before each byte but the first: 02, 42, ac gives "02:42:ac".
        if (!text.empty())
            text += ':';
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

// "eth0 02:42:ac:11:00:02 172.17.0.2; lo 00:00:00:00:00:00 127.0.0.1 ::1"
std::string DescribeAdapters(const std::vector<platform::NetworkAdapter>& adapters) {
    std::string text;
    for (const platform::NetworkAdapter& adapter : adapters) {
        if (!text.empty())
            text += "; ";
        text += platform::WideToUtf8(adapter.name);
        if (!adapter.hardwareAddress.empty()) {
            text += ' ' + HardwareAddressText(adapter.hardwareAddress);
        }
        for (const std::wstring& ip : adapter.ipv4Addresses)
            text += ' ' + platform::WideToUtf8(ip);
        for (const std::wstring& ip : adapter.ipv6Addresses)
            text += ' ' + platform::WideToUtf8(ip);
    }
    return text;
}

// The IPv4 addresses a knock carries: those of adapters that are up, the loopback adapter's
// last, at most as many as the packet holds.
std::vector<kzknock::Ipv4> KnockAddresses(const std::vector<platform::NetworkAdapter>& adapters) {
    std::vector<kzknock::Ipv4> addresses;
    for (bool loopback : {false, true}) {
        for (const platform::NetworkAdapter& adapter : adapters) {
            if (!adapter.isUp || adapter.isLoopback != loopback)
                continue;
            for (const std::wstring& ip : adapter.ipv4Addresses) {
                std::optional<kzknock::Ipv4> address = kzknock::ParseIpv4(platform::WideToUtf8(ip));
                if (address && addresses.size() < kzknock::kMaxAddresses)
                    addresses.push_back(*address);
            }
        }
    }
    return addresses;
}

std::string DescribeLogger(const char* name, SpaLogCallback callback, std::int32_t mode) {
    return std::string(name) + " callback=" + (callback ? "set" : "none") +
           " mode=" + std::to_string(mode);
}

}  // namespace

KnockCore& KnockCore::Instance() {
    static KnockCore core;
    return core;
}

void KnockCore::SetSystemLogger(SpaLogCallback callback, std::int32_t mode) {
    systemLog_.Set(callback, mode);
    AppendJournalLine(DescribeLogger("SetSystemLogger", callback, mode));
}

void KnockCore::SetProfessionLogger(SpaLogCallback callback, std::int32_t mode) {
    businessLog_.Set(callback, mode);
    AppendJournalLine(DescribeLogger("SetProfessionLogger", callback, mode));
}

SpaKeyPair* KnockCore::GenerateKeyPair(SpaKeyPairArea* area) {
    if (area == nullptr) {
        AppendJournalLine("GetGenerateKeyPair refused: no result area");
        return nullptr;
    }
    // Qualified, because the plain name would find this member function. It runs before the lock
    // and the release below, so a failure leaves an earlier pair usable.
    std::optional<KeyPairText> pair = knockcore::GenerateKeyPair();
    if (!pair) {
        AppendJournalLine("GetGenerateKeyPair failed: no key from the crypto library");
        return nullptr;
    }
    std::string md5;
    {
        std::lock_guard lock(mutex_);
        // Wipes the earlier pair's private text; strings handed out for that pair are invalid from
        // here on.
        ReleaseGeneratedPair();
        generated_ = std::move(*pair);
        // Taken after the move, because the pointers must refer to the strings that generated_
        // keeps.
        area->pair = {generated_.publicKey.c_str(), generated_.privateKey.c_str(),
                      generated_.publicKeyMd5.c_str()};
        area->reserved = nullptr;
        handedOut_ = &area->pair;
        // Copied under the lock, since another thread may replace generated_ before the journal
        // line is built.
        md5 = generated_.publicKeyMd5;
    }
    AppendJournalLine("GetGenerateKeyPair public_md5=" + md5);
    return &area->pair;
}

void KnockCore::FreeMemory(void* memory) {
    bool released = false;
    if (memory != nullptr) {
        std::lock_guard lock(mutex_);
        // A null handedOut_ means that no pair is outstanding, so releasing the same pair twice in
        // a row is ignored the second time. The record or one of its three strings releases the
        // whole pair.
        if (handedOut_ != nullptr &&
            (memory == handedOut_ || memory == generated_.publicKey.data() ||
             memory == generated_.privateKey.data() || memory == generated_.publicKeyMd5.data())) {
            ReleaseGeneratedPair();
            released = true;
        }
    }
    AppendJournalLine(released ? "FreeMemory released key pair"
                               : "FreeMemory ignored: not memory of the SDK");
}

int KnockCore::SetClientKeyPair(const char* server_public_key, const char* client_private_key) {
    if (server_public_key == nullptr || client_private_key == nullptr ||
        *server_public_key == '\0' || *client_private_key == '\0') {
        AppendJournalLine("SetClientKeyPair refused: empty key");
        return -1;
    }
    std::optional<KnockCredentials> credentials =
        CredentialsOf(server_public_key, client_private_key);
    {
        std::lock_guard lock(mutex_);
        WipeText(clientPrivateKey_);
        serverPublicKey_ = server_public_key;
        clientPrivateKey_ = client_private_key;
        credentials_ = credentials;
    }
    AppendJournalLine("SetClientKeyPair server=" + Md5Hex(server_public_key) +
                      " private=" + Md5Hex(client_private_key));
    watcher_.Poke();
    return 0;
}

int KnockCore::WatchLocalAddresses() {
    bool started = watcher_.Start(WatchIntervalMs());
    AppendJournalLine(started ? "WatchLocalIPAndMacAddr started"
                              : "WatchLocalIPAndMacAddr already running");
    return started ? 0 : 1;
}

int KnockCore::StopWatcher() {
    // Read before Stop, whose false result alone does not say why: running true and stopped false
    // gives -1, both false gives 1.
    const bool running = watcher_.IsRunning();
    const bool stopped = watcher_.Stop();
    int result = stopped ? 0 : (running ? -1 : 1);
    AppendJournalLine(stopped   ? "StopWatcher stopped"
                      : running ? "StopWatcher refused: called from the watcher"
                                : "StopWatcher not running");
    return result;
}

int KnockCore::SetKnockStrategy(const char* strategy_json) {
    std::string error;
    std::optional<KnockStrategy> strategy = ParseKnockStrategy(strategy_json, &error);
    if (!strategy) {
        AppendJournalLine("SetKnockStrategy refused: " + error);
        return -1;
    }
    {
        std::lock_guard lock(mutex_);
        strategy_ = strategy;
    }
    AppendJournalLine("SetKnockStrategy " + DescribeKnockStrategy(*strategy) +
                      " text=" + JournalEscaped(strategy_json));
    watcher_.Poke();
    return 0;
}

void KnockCore::Check() {
    std::optional<std::vector<platform::NetworkAdapter>> adapters = platform::ListNetworkAdapters();
    systemLog_.Emit(adapters ? "local addresses: " + DescribeAdapters(*adapters)
                             : "local addresses unavailable, system error " +
                                   std::to_string(platform::GetLastError()));
    std::string knock;
    std::optional<KnockStrategy> strategy;
    std::optional<KnockCredentials> credentials;
    bool pairSet;
    {
        std::lock_guard lock(mutex_);
        knock = strategy_ ? "knock strategy " + DescribeKnockStrategy(*strategy_)
                          : std::string("knock strategy not set");
        pairSet = !clientPrivateKey_.empty();
        knock += pairSet ? ", client key pair set" : ", no client key pair";
        strategy = strategy_;
        credentials = credentials_;
    }
    businessLog_.Emit(knock);
    if (!strategy || !pairSet)
        return;
    if (!credentials) {
        businessLog_.Emit("no knock: the client key pair is not a pair of X25519 keys");
        return;
    }
    knocker_.Knock(*strategy, *credentials,
                   adapters ? KnockAddresses(*adapters) : std::vector<kzknock::Ipv4>());
}

// The caller must hold mutex_. The record in the caller's area is not touched, so its pointers
// must not be used afterwards.
void KnockCore::ReleaseGeneratedPair() {
    WipeText(generated_.privateKey);
    generated_ = {};
    handedOut_ = nullptr;
}

}  // namespace knockcore
