// The crypto tool of the client's library "plugins/VtQivutils.dll": its export "GetInstance"
// (C calling convention, no arguments) returns the library's tool object, or null.
#pragma once

#include <cstdint>

inline constexpr const char* kCryptoToolInstanceExport = "GetInstance";

// Not IUnknown-shaped: slot 0 is the first operation, and the operations are plain C++ virtual
// functions (the compiler's member-function calling convention), as in the library.
class ICryptoTool {
  public:
    // Slots 0 and 1 belong to operations of the library that the plug-in never calls; the
    // library answers 0.
    virtual std::int32_t Unused0() = 0;
    virtual std::int32_t Unused1() = 0;
    // Slots 2 and 3 share one two-call protocol. Called with a null output, the tool stores
    // the length of its output in *outputLength (0 when it cannot produce one); called with a
    // buffer of *outputLength bytes, it writes the output there. The result is 1 when the
    // call did its work, 0 otherwise; callers rely on the output length alone.
    //
    // Encrypt's output is text that contains no zero byte. Decrypt reverses it and accepts
    // that text followed by one zero byte counted in inputLength; anything it did not
    // produce, or that was changed or cut, gives an output length of 0.
    virtual std::int32_t Encrypt(const std::uint8_t* input, std::uint32_t inputLength,
                                 std::uint8_t* output, std::uint32_t* outputLength) = 0;
    virtual std::int32_t Decrypt(const std::uint8_t* input, std::uint32_t inputLength,
                                 std::uint8_t* output, std::uint32_t* outputLength) = 0;

  protected:
    ~ICryptoTool() = default;
};

extern "C" {
using PFN_CryptoToolGetInstance = ICryptoTool* (*)();
}
