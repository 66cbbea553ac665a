/*
 * Turns a set of named entries into one line of text, fetching each value through the reader that
 * the caller supplies. DescribeEntries takes the key names first and the flag names second,
 * sending key values through Sha256Hex and flag values through Quoted.
 */
#include "EntryReport.h"

#include <openssl/evp.h>

#include <cstdio>

#include "store/SpaEntries.h"

namespace kztunnel {
namespace {

std::string Quoted(const std::string& value) {
    std::string text = "\"";
    // The unsigned type keeps bytes from 0x80 up from turning negative, so %02x yields two digits:
    // a newline becomes \x0a, a quote \x22.
    for (unsigned char c : value) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text + "\"";
}

}  // namespace

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest still leaves the entry in the report, as sha256=unavailable.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "unavailable";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string DescribeEntries(const EntryReader& read) {
    std::string text;
    auto describe = [&](const char* name, bool secret) {
        if (!text.empty())
            text += ' ';
        text += name;
        std::string value;
        // A missing flag reads "missing", while one that is present but empty reads ="".
        if (!read(name, value)) {
            text += " missing";
        } else if (secret) {
            text += " sha256=" + Sha256Hex(value);
        } else {
            text += "=" + Quoted(value);
        }
    };
    for (const char* name : kSpaKeyEntries)
        describe(name, true);
    for (const char* name : kSpaFlagEntries)
        describe(name, false);
    return text;
}

}  // namespace kztunnel
