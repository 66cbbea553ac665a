// The management server's answer to a key exchange: plain JSON text (neither compressed nor
// encrypted) whose "ret" is the Int 0 and whose "data" object holds the server's public key as
// the string "server_key"; other members are ignored.
#pragma once

#include <string>

// Takes the server's public key from the answer into serverKey, which is set only on success.
// A refused answer gives a TRACE line of the module log naming the member concerned.
bool ReadExchangeResponse(const std::string& response, std::string& serverKey);
