/*
 * Implements the exported crypto tool on top of the machine key and the sealed text form. Encrypt
 * and Decrypt both start in Begin, which checks the arguments and fetches a copy of the key, and
 * both finish in HandOver, which applies the length query and buffer size rules. Each call wipes
 * its key copy as soon as the cipher work is done. The cached key is the state shared between
 * calls, and a mutex guards it. Results are 1 for success and 0 for failure, with the journal
 * recording lengths and reasons but no content.
 */
#include "QivUtilsTool.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "MachineKey.h"
#include "PeerJournal.h"
#include "QivUtilsSettings.h"
#include "SealedText.h"
#include "platform/abi.h"

namespace qivutils {
namespace {

void Journal(const std::string& line) {
    kzpeer::AppendJournalLine(kJournalFileName, line);
}

// Builds a line such as "Encrypt length in=5 out=76" for a query; the word "length" is absent when
// bytes were delivered.
std::string Lengths(const char* call, bool query, std::uint32_t in, std::size_t out) {
    return std::string(call) + (query ? " length" : "") + " in=" + std::to_string(in) +
           " out=" + std::to_string(out);
}

const char* Reason(UnsealResult result) {
    switch (result) {
        case UnsealResult::kNotToolText:
            return "not a text of this tool";
        case UnsealResult::kForged:
            return "authentication failed";
        case UnsealResult::kCipherFailed:
        case UnsealResult::kOk:
            break;
    }
    return "cipher failed";
}

// Hands the output over by the two-call protocol: its length when output is null, else the
// bytes, provided they fit. bytes may be null when output is.
std::int32_t HandOver(const char* call, std::uint32_t inputLength, std::size_t length,
                      const char* bytes, std::uint8_t* output, std::uint32_t* outputLength) {
    // Comes before the null test, so a length that 32 bits cannot hold is refused in the query as
    // well, instead of being reported truncated.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        *outputLength = 0;
        Journal(std::string(call) + " refused: output too long");
        return 0;
    }
    if (output == nullptr) {
        *outputLength = static_cast<std::uint32_t>(length);
        Journal(Lengths(call, true, inputLength, length));
        return 1;
    }
    // On entry *outputLength is the buffer's capacity. A refusal replaces it with the needed
    // length, so the caller can retry with a larger buffer.
    if (*outputLength < length) {
        *outputLength = static_cast<std::uint32_t>(length);
        Journal(std::string(call) + " refused: output buffer too small");
        return 0;
    }
    // An exact fit is accepted, and no terminating zero is added or counted.
    std::memcpy(output, bytes, length);
    *outputLength = static_cast<std::uint32_t>(length);
    Journal(Lengths(call, false, inputLength, length));
    return 1;
}

}  // namespace

QivUtilsTool::~QivUtilsTool() {
    // Destroying the optional would not clear the key bytes, so they are wiped first.
    if (key_)
        OPENSSL_cleanse(&*key_, sizeof *key_);
}

bool QivUtilsTool::Key(ToolKey* key) {
    // Held during loading too, so concurrent first calls load the key once and the others then
    // find it cached.
    std::lock_guard lock(mutex_);
    if (!key_) {
        std::string problem;
        key_ = LoadOrCreateMachineKey(&problem);
        if (!key_) {
            Journal("key unusable: " + problem);
            return false;
        }
    }
    *key = *key_;
    return true;
}

bool QivUtilsTool::Begin(const std::uint8_t* input, std::uint32_t inputLength,
                         std::uint32_t* outputLength, ToolKey* key) {
    if (outputLength == nullptr)
        return false;
    // A null input is accepted with length 0 as an empty value. Bad arguments are caught before
    // Key runs, so they cannot cause a key file to be created.
    if ((input == nullptr && inputLength != 0) || !Key(key)) {
        *outputLength = 0;
        return false;
    }
    return true;
}

std::int32_t QivUtilsTool::Encrypt(const std::uint8_t* input, std::uint32_t inputLength,
                                   std::uint8_t* output, std::uint32_t* outputLength) {
    ToolKey key;
    if (!Begin(input, inputLength, outputLength, &key))
        return 0;
    const std::string_view plain(reinterpret_cast<const char*>(input), inputLength);
    if (output == nullptr) {
        // Only the length is asked for; it does not depend on the nonce.
        OPENSSL_cleanse(&key, sizeof key);
        return HandOver("Encrypt", inputLength, SealedLength(plain.size()), nullptr, output,
                        outputLength);
    }
    // The same input gives a different text each time but the same length, so a buffer sized by an
    // earlier query fits.
    std::optional<std::string> sealed = Seal(key, plain);
    OPENSSL_cleanse(&key, sizeof key);
    if (!sealed) {
        *outputLength = 0;
        Journal("Encrypt refused: cipher failed");
        return 0;
    }
    return HandOver("Encrypt", inputLength, sealed->size(), sealed->data(), output, outputLength);
}

std::int32_t QivUtilsTool::Decrypt(const std::uint8_t* input, std::uint32_t inputLength,
                                   std::uint8_t* output, std::uint32_t* outputLength) {
    ToolKey key;
    if (!Begin(input, inputLength, outputLength, &key))
        return 0;
    std::string_view text(reinterpret_cast<const char*>(input), inputLength);
    // The stored text usually comes with its terminating zero byte.
    if (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    std::string plain;
    // A length query unseals the text as well, so a forged text is already refused there and the
    // reported length is exact.
    const UnsealResult result = Unseal(key, text, &plain);
    OPENSSL_cleanse(&key, sizeof key);
    if (result != UnsealResult::kOk) {
        *outputLength = 0;
        Journal(std::string("Decrypt refused: ") + Reason(result));
        return 0;
    }
    const std::int32_t handed =
        HandOver("Decrypt", inputLength, plain.size(), plain.data(), output, outputLength);
    // HandOver has copied the bytes by now, or refused them; the local plaintext is wiped either
    // way.
    OPENSSL_cleanse(plain.data(), plain.size());
    return handed;
}

}  // namespace qivutils

extern "C" KZ_EXPORT ICryptoTool* GetInstance() {
    // Every call returns this one object, built on the first call. It has static storage, so
    // callers must not delete it.
    static qivutils::QivUtilsTool tool;
    return &tool;
}

// Stops the build if the export's signature drifts from the function pointer type that callers
// use.
static_assert(std::is_same_v<decltype(&GetInstance), PFN_CryptoToolGetInstance>);
