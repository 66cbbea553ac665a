// Fixed values of the management-server peer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kzmgmt {

// The server listens on loopback only.
inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr const char* kExchangePath = "/api/public/spa/exchangekey";

// The largest request body accepted as received, and the largest request text it may inflate
// to; both far above a real request (about 1 KiB).
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxRequestTextBytes = 64 * 1024;

// Slow clients. A connection's TLS handshake must be over within the handshake timeout of its
// start, and each request must be in whole within the request timeout of that start (or of the
// answer before it, on a kept-alive connection); at most so many connections from one address are
// served at a time. The environment variables set other values (milliseconds, a count).
inline constexpr const char* kHandshakeTimeoutVariable = "KZ_MGMT_HANDSHAKE_TIMEOUT_MS";
inline constexpr std::uint32_t kDefaultHandshakeTimeoutMs = 5000;
inline constexpr const char* kRequestTimeoutVariable = "KZ_MGMT_REQUEST_TIMEOUT_MS";
inline constexpr std::uint32_t kDefaultRequestTimeoutMs = 10000;
inline constexpr const char* kConnectionsPerAddressVariable = "KZ_MGMT_CONNECTIONS_PER_ADDRESS";
inline constexpr std::uint32_t kDefaultConnectionsPerAddress = 8;
// Connections served at once; further ones wait for a free thread. One address never holds
// them all: its bound is lowered to one less.
inline constexpr std::uint32_t kWorkerThreads = 16;

// Files of the state folder.
inline constexpr const wchar_t* kCaCertificateFile = L"ca.pem";
inline constexpr const wchar_t* kServerCertificateFile = L"server.pem";
inline constexpr const wchar_t* kServerKeyFile = L"server.key";
inline constexpr const wchar_t* kExchangeKeyFile = L"exchange_key.pem";
// The accepted clients (SQLite), read by the gateway.
inline constexpr const wchar_t* kClientsFile = L"clients.db";
// A state file is written to a draft named this prefix, the file's name, '.' and random
// characters, then renamed into place.
inline constexpr const wchar_t* kDraftPrefix = L".draft-";

// Certificates made by the server are valid from an hour ago for this many days.
inline constexpr long kCertificateValidityDays = 825;
inline constexpr const char* kDefaultCertificateNames = "127.0.0.1,localhost";

// The journal below <machine root>/temp/peers/.
inline constexpr const wchar_t* kJournalFile = L"kz_mgmt_server.log";

}  // namespace kzmgmt
