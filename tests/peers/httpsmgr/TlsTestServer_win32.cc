/*
 * Makes a CA and a server certificate in memory, then answers HTTPS on a loopback port from one
 * background thread. The constructor returns early, with error_ set and port_ still 0, when a step
 * fails, so the thread starts only once the certificates are loaded and the socket listens. Serve
 * handles one connection at a time: handshake, ReadRequest, delay, answer, close. Stop sets
 * stopping_ and then connects to the listener itself, because the thread may be blocked in accept;
 * it closes the listener only after the join.
 */
#include "httpsmgr/TlsTestServer.h"

// The address family and socket type that OpenSSL's socket calls take.
#include <winsock2.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kztest {
namespace {

// The limit picks the answer and does not cut reading short: a body of exactly 65536 bytes still
// gets 200, one of 65537 gets 413.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, which lets the failure paths below return early without cleanup.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* object) const { Free(object); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using AddrPtr = std::unique_ptr<BIO_ADDR, Freer<BIO_ADDR, BIO_ADDR_free>>;

bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // The context is an uninitialised local; this clears its configuration database pointer, which
    // X509V3_EXT_conf_nid could otherwise follow.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for commonName with the given extensions, valid from an hour ago for a day,
// signed by issuerKey (issuer null: signed by itself).
X509Ptr MakeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                        EVP_PKEY* issuerKey, long serial,
                        const std::vector<std::pair<int, std::string>>& extensions) {
    X509Ptr certificate(X509_new());
    X509* c = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The name is copied, so this has to follow the CN entry: a self-signed certificate would
    // otherwise carry an empty issuer.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    for (const auto& [nid, value] : extensions) {
        if (!AddExtension(c, issuer ? issuer : c, nid, value))
            return nullptr;
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change would invalidate it.
    if (X509_sign(c, issuerKey, EVP_sha256()) == 0)
        return nullptr;
    return certificate;
}

std::string SubjectAltNames(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
        list += (list.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + name;
        ASN1_OCTET_STRING_free(address);
    }
    return list;
}

// "a,b" gives two names; a comma at the end adds no empty name.
std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string name; std::getline(in, name, ',');)
        names.push_back(name);
    return names;
}

// Reads one request; returns the length of its body, or -1 when the connection broke first.
long ReadRequest(SSL* ssl) {
    std::string text;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    long bodyLength = 0;
    while (true) {
        // The 4 is the blank line "\r\n\r\n" after the header. With a header of 100 bytes and a
        // length of 10 the request is complete at 114 bytes. Without a Content-Length the length
        // stays 0 and the header alone completes it.
        if (headerEnd != std::string::npos &&
            text.size() >= headerEnd + 4 + static_cast<std::size_t>(bodyLength))
            return bodyLength;
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0)
            return -1;
        text.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            // The search covers all the text so far, because the four bytes can be split between
            // two reads.
            headerEnd = text.find("\r\n\r\n");
            if (headerEnd == std::string::npos)
                continue;
            std::string header = text.substr(0, headerEnd);
            // Header names are case-insensitive, so the search below runs on a lower-case copy.
            for (char& c : header)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t field = header.find("\r\ncontent-length:");
            // 17 is the length of "\r\ncontent-length:". The leading line break in the pattern
            // keeps it from matching inside another header's name, and atol skips the space before
            // the digits.
            if (field != std::string::npos)
                bodyLength = std::atol(header.c_str() + field + 17);
        }
    }
}

}  // namespace

// Keeps OpenSSL's types out of the header. address receives the bound address in the constructor
// and is what Stop connects to; listener is -1 while there is no socket.
struct TlsTestServer::Tls {
    std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>> context{
        SSL_CTX_new(TLS_server_method())};
    int listener = -1;
    AddrPtr address{BIO_ADDR_new()};
};

TlsTestServer::TlsTestServer(const std::filesystem::path& folder,
                             const std::vector<std::string>& options)
    : folder_(folder), tls_(std::make_unique<Tls>()) {
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    // Options come in pairs of name and value: a last name without a value is ignored, and so is a
    // pair with an unknown name.
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        if (options[i] == "--cert-names") {
            names = SplitNames(options[i + 1]);
        } else if (options[i] == "--delay-ms") {
            delayMs_ = static_cast<unsigned>(std::stoul(options[i + 1]));
        } else if (options[i] == "--answer-file") {
            std::ifstream in(options[i + 1], std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            answer_ = text.str();
        }
    }
    std::filesystem::create_directories(folder_);

    PkeyPtr caKey(EVP_EC_gen("P-256"));
    PkeyPtr serverKey(EVP_EC_gen("P-256"));
    // Each server's CA has a name of its own, as CAs have: a client that trusts another CA finds
    // no issuer for the certificate.
    const std::string caName = "KzSPA test CA " + folder_.filename().string();
    // A failure passes down the chain: no key gives no CA, no CA gives no server certificate, and
    // one check of server below catches them all.
    X509Ptr ca = caKey ? MakeCertificate(caKey.get(), caName, nullptr, caKey.get(), 1,
                                         {{NID_basic_constraints, "critical,CA:TRUE"},
                                          {NID_key_usage, "critical,keyCertSign,cRLSign"}})
                       : nullptr;
    X509Ptr server = ca && serverKey
                         ? MakeCertificate(serverKey.get(), names.front(), ca.get(), caKey.get(), 2,
                                           {{NID_basic_constraints, "CA:FALSE"},
                                            {NID_subject_alt_name, SubjectAltNames(names)}})
                         : nullptr;
    BioPtr pem(BIO_new(BIO_s_mem()));
    if (!server || PEM_write_bio_X509(pem.get(), ca.get()) != 1) {
        error_ = "the certificates could not be made";
        return;
    }
    char* data = nullptr;
    // data points into the BIO's own buffer and has no terminating zero, so it is written by size
    // while pem is alive.
    const long size = BIO_get_mem_data(pem.get(), &data);
    std::ofstream(caFile(), std::ios::binary).write(data, size);

    SSL_CTX* context = tls_->context.get();
    // The context takes references of its own to the certificate and key, so both local owners can
    // free theirs on return.
    if (SSL_CTX_use_certificate(context, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, serverKey.get()) != 1) {
        error_ = "the certificate could not be used";
        return;
    }

    BIO_ADDRINFO* found = nullptr;
    // Port "0" leaves the choice of a free port to the system; the number is read back from the
    // socket below.
    if (BIO_lookup_ex("127.0.0.1", "0", BIO_LOOKUP_SERVER, AF_INET, SOCK_STREAM, 0, &found) != 1) {
        error_ = "no loopback address";
        return;
    }
    tls_->listener = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
    const bool listening =
        tls_->listener != -1 && BIO_listen(tls_->listener, BIO_ADDRINFO_address(found), 0) == 1;
    // Freed only after BIO_listen, which uses an address inside this list.
    BIO_ADDRINFO_free(found);
    BIO_sock_info_u info;
    info.addr = tls_->address.get();
    if (!listening || BIO_sock_info(tls_->listener, BIO_SOCK_INFO_ADDRESS, &info) != 1) {
        error_ = "cannot listen on loopback";
        return;
    }
    char* service = BIO_ADDR_service_string(tls_->address.get(), 1);
    port_ = std::atoi(service);
    OPENSSL_free(service);
    // Started last, so that Serve sees the context, listener, answer and delay in their final
    // state.
    thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
    Stop(0);
}

// Can be called again, as the destructor does after an explicit Stop: the thread is no longer
// joinable and the listener is -1, so both blocks are skipped.
int TlsTestServer::Stop(int) {
    if (thread_.joinable()) {
        // Set before the connection is made, so the thread woken by it sees the flag. If the
        // thread is busy with an answer, the connection waits in the queue until the next accept.
        stopping_ = true;
        // A connection of its own wakes the accepting thread.
        const int wake = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
        BIO_connect(wake, tls_->address.get(), 0);
        thread_.join();
        BIO_closesocket(wake);
    }
    if (tls_->listener != -1) {
        BIO_closesocket(tls_->listener);
        tls_->listener = -1;
    }
    return 0;
}

void TlsTestServer::Serve() {
    while (true) {
        const int connection = BIO_accept_ex(tls_->listener, nullptr, 0);
        // Checked before the connection is used: the one that wakes the thread never starts a TLS
        // handshake.
        if (stopping_) {
            if (connection != -1)
                BIO_closesocket(connection);
            return;
        }
        if (connection == -1)
            return;
        SSL* ssl = SSL_new(tls_->context.get());
        SSL_set_fd(ssl, connection);
        // A failed handshake counts as a broken connection: no answer is sent, and the loop goes
        // on to the next client.
        const long body = SSL_accept(ssl) == 1 ? ReadRequest(ssl) : -1;
        if (body >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
            const bool tooLarge = static_cast<std::size_t>(body) > kMaxRequestBytes;
            const std::string content = tooLarge ? "{\"ret\":1,\"msg\":\"too large\"}" : answer_;
            const std::string answer =
                std::string(tooLarge ? "HTTP/1.1 413 Payload Too Large" : "HTTP/1.1 200 OK") +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves ownership of the socket with the caller, so it is closed separately
        // below.
        SSL_free(ssl);
        // OpenSSL's error queue belongs to the thread, so errors of this connection would
        // otherwise stay queued during the next.
        ERR_clear_error();
        BIO_closesocket(connection);
    }
}

}  // namespace kztest
