// The server's TLS material in its state folder: a CA certificate that clients trust, and the
// server's certificate and key, signed by that CA. Made when the folder holds none of them; the
// CA's own key is never kept.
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
