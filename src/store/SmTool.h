// The binding to the client's crypto tool library "plugins/VtQivutils.dll", which encrypts the
// values of the secure store.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/CryptoTool.h"
#include "platform/module.h"

class CSmTool {
  public:
    // The longest output taken from the tool: an encrypted value longer than the store reads
    // back from a file could never be used, and a decrypted one is shorter than its file.
    static constexpr std::uint32_t kMaxOutputBytes = 16u << 20;

    CSmTool() = default;
    CSmTool(const CSmTool&) = delete;
    CSmTool& operator=(const CSmTool&) = delete;

    // Loads the library and obtains its tool object; true when the tool is ready. Once ready it
    // stays ready and a later call loads nothing; the secure store calls it once.
    bool Init();

    // True with the tool's output, cut at its first zero byte, in output; false when the tool
    // is not ready, produces nothing or reports an output longer than kMaxOutputBytes (logged),
    // and output is then left unchanged. Callers serialise
    // their calls (the secure store holds its lock).
    bool Encrypt(const std::string& input, std::string& output);
    bool Decrypt(const std::string& input, std::string& output);

  private:
    using ToolSlot = std::int32_t (ICryptoTool::*)(const std::uint8_t*, std::uint32_t,
                                                   std::uint8_t*, std::uint32_t*);
    bool Run(ToolSlot slot, const char* function, const std::string& input, std::string& output);

    ICryptoTool* tool_ = nullptr;
    platform::ModuleHandle module_ = nullptr;
    std::uint32_t initialised_ = 0;
};

// The process's one binding, created on first use and kept until the process ends.
CSmTool& SmTool();
