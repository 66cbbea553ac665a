// The server's TLS material in its state folder: a CA certificate that clients trust, and the
// server's certificate and key, signed by that CA. Made when the folder holds no ca.pem (written
// last, so that its presence means the set is whole); the CA's own key is never kept. A set that
// is there is checked: the key is the certificate's, and the CA signed the certificate.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kzmgmt {

struct TlsFiles {
    std::wstring caCertificate;
    std::wstring serverCertificate;
    std::wstring serverKey;
};

// names: IP addresses and DNS names (letters, digits, '-' and '.') for the server certificate's
// subject alternative names; the first is also its common name. On failure error says why.
std::optional<TlsFiles> PrepareTlsFiles(const std::wstring& folder,
                                        const std::vector<std::string>& names, std::string& error);

}  // namespace kzmgmt
