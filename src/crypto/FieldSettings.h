// The request encryptor's settings: the default key and the initialisation vector, which must
// equal the management server's. Each is read once per process from its environment variable;
// a value of the wrong form is refused with one line to the debugger output and the default
// stays in force.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kFieldKeyVariable = "KZ_FIELD_KEY";
inline constexpr const char* kFieldIvVariable = "KZ_FIELD_IV";

inline constexpr std::string_view kDefaultFieldKey = "h8Rw2Kd#Pz6Nq1Tm";
inline constexpr std::string_view kDefaultFieldIv = "n4Tq8Zr!Wb2Ld6Vy";

// An AES key: 16, 24 or 32 bytes, used as they stand.
bool IsFieldKeyLength(std::size_t length);
// An initialisation vector: 16 printable ASCII characters.
bool IsFieldIv(std::string_view iv);

// The key used when a caller passes none.
const std::string& DefaultFieldKey();
const std::string& FieldIv();
