#include "Certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "KeyMaterial.h"
#include "ServerSettings.h"
#include "StateFiles.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace kzmgmt {
namespace {

using knockcore::BioPtr;
using knockcore::PkeyPtr;

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// OpenSSL parses the text and returns null unless it is an IPv4 or IPv6 address; freeing null does
// nothing.
bool IsIpAddress(const std::string& name) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

// Checks length and characters only, not the labels between the dots. Leaving out ',' and ':'
// matters, because AlternativeNames puts the name into a list where those two characters are
// syntax.
bool IsDnsName(const std::string& name) {
    if (name.empty() || name.size() > 253)
        return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

// "IP:127.0.0.1,DNS:localhost"; empty when a name is of neither kind.
std::string AlternativeNames(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        std::string entry;
        if (IsIpAddress(name))
            entry = "IP:" + name;
        else if (IsDnsName(name))
            entry = "DNS:" + name;
        else
            return {};
        list += (list.empty() ? "" : ",") + entry;
    }
    return list;
}

PkeyPtr NewSigningKey() {
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Builds an extension from OpenSSL's configuration text, such as "critical,CA:TRUE". The context
// lets the key identifier extensions look up the subject's key and the issuer's identifier.
// X509_add_ext stores a copy, so the extension is freed here either way.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// An unsigned certificate for subject's key with a random serial, issued by issuer or, when
// issuer is null, by itself.
X509Ptr NewCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer) {
    X509Ptr certificate(X509_new());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // 127 random bits keep the serial positive and within 16 bytes. The validity starts an hour in
    // the past, so a client whose clock is slightly slow still accepts a new certificate.
    if (!certificate || !serial || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kCertificateValidityDays, 0,
                         nullptr) == nullptr ||
        X509_set_pubkey(certificate.get(), subjectKey) != 1) {
        return nullptr;
    }
    // This pointer belongs to the certificate, so adding the CN edits the certificate itself. The
    // issuer name is copied, so in the self-issued case the CN must be in place before it is set.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) {
        return nullptr;
    }
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    // The order matters for a self-issued certificate: its authority identifier is taken from the
    // subject identifier added just before. The "hash" value needs the public key set above.
    if (!AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash") ||
        !AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always")) {
        return nullptr;
    }
    return certificate;
}

std::string PemOf(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return knockcore::BioText(bio.get()).value_or(std::string());
}

std::string PemOf(EVP_PKEY* key) {
    // The key is written without encryption, so its text is held in a secure-memory BIO, and
    // MakeTlsFiles wipes the returned string after use.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    return knockcore::BioText(bio.get()).value_or(std::string());
}

X509Ptr CertificateOf(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr PrivateKeyOf(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The text of a state file that must be there; empty with error set when it is not.
std::optional<std::string> RequiredText(const std::wstring& folder, const wchar_t* name,
                                        std::string& error) {
    const std::wstring path = platform::JoinPath(folder, name);
    bool failed = false;
    std::optional<std::string> text = ReadStateFile(path, &failed);
    if (failed)
        error = platform::WideToUtf8(name) +
                ": cannot read it: " + platform::WideToUtf8(platform::DescribeLastError());
    else if (!text)
        error = platform::WideToUtf8(name) +
                ": missing or empty beside ca.pem; the state folder holds only some of ca.pem, "
                "server.pem and server.key (remove them all to have a new set made)";
    return text;
}

// Whether the three files of a finished start belong together: each parses, the key is the
// server certificate's and the CA certificate signed that certificate.
bool CheckTlsFiles(const std::wstring& folder, const std::string& caPem, std::string& error) {
    std::optional<std::string> serverPem = RequiredText(folder, kServerCertificateFile, error);
    if (!serverPem)
        return false;
    std::optional<std::string> keyPem = RequiredText(folder, kServerKeyFile, error);
    if (!keyPem)
        return false;
    X509Ptr ca = CertificateOf(caPem);
    X509Ptr server = CertificateOf(*serverPem);
    PkeyPtr key = PrivateKeyOf(*keyPem);
    knockcore::WipeText(*keyPem);
    if (!ca)
        error = "ca.pem: not a PEM certificate";
    else if (!server)
        error = "server.pem: not a PEM certificate";
    else if (!key)
        error = "server.key: not a PEM private key";
    else if (X509_check_private_key(server.get(), key.get()) != 1)
        error = "server.key: not the key of the certificate in server.pem";
    else if (X509_verify(server.get(), X509_get0_pubkey(ca.get())) != 1)
        error = "server.pem: not signed by the CA certificate in ca.pem";
    else
        return true;
    return false;
}

bool MakeTlsFiles(const TlsFiles& files, const std::vector<std::string>& names,
                  std::string& error) {
    const std::string alternativeNames = AlternativeNames(names);
    if (alternativeNames.empty()) {
        error = "certificate names must be IP addresses or DNS names";
        return false;
    }
    PkeyPtr caKey = NewSigningKey();
    PkeyPtr serverKey = NewSigningKey();
    if (!caKey || !serverKey) {
        error = "cannot make keys";
        return false;
    }
    X509Ptr ca = NewCertificate("KzSPA management server CA", caKey.get(), nullptr);
    if (!ca || !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        error = "cannot make the CA certificate";
        return false;
    }
    X509Ptr server = NewCertificate(names.front(), serverKey.get(), ca.get());
    if (!server ||
        !AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(server.get(), ca.get(), NID_subject_alt_name, alternativeNames.c_str()) ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        error = "cannot make the server certificate";
        return false;
    }
    std::string serverKeyPem = PemOf(serverKey.get());
    const std::string serverPem = PemOf(server.get());
    const std::string caPem = PemOf(ca.get());
    // ca.pem goes last: once it is there, the other two are too.
    const bool written = !serverKeyPem.empty() && !serverPem.empty() && !caPem.empty() &&
                         WriteStateFile(files.serverKey, serverKeyPem) &&
                         WriteStateFile(files.serverCertificate, serverPem) &&
                         WriteStateFile(files.caCertificate, caPem);
    knockcore::WipeText(serverKeyPem);
    if (!written)
        error =
            "cannot write the TLS files: " + platform::WideToUtf8(platform::DescribeLastError());
    return written;
}

}  // namespace

std::optional<TlsFiles> PrepareTlsFiles(const std::wstring& folder,
                                        const std::vector<std::string>& names, std::string& error) {
    if (names.empty()) {
        error = "no certificate names";
        return std::nullopt;
    }
    TlsFiles files{platform::JoinPath(folder, kCaCertificateFile),
                   platform::JoinPath(folder, kServerCertificateFile),
                   platform::JoinPath(folder, kServerKeyFile)};
    bool failed = false;
    std::optional<std::string> caPem = ReadStateFile(files.caCertificate, &failed);
    if (failed) {
        error = "ca.pem: cannot read it: " + platform::WideToUtf8(platform::DescribeLastError());
        return std::nullopt;
    }
    // Without ca.pem, whatever else is here was left by a start that did not finish, and no
    // client can trust it: the CA's key is gone and its certificate never left that start.
    const bool ready =
        caPem ? CheckTlsFiles(folder, *caPem, error) : MakeTlsFiles(files, names, error);
    if (!ready)
        return std::nullopt;
    return files;
}

}  // namespace kzmgmt
