// The protected virtual disk of the client's data-protection library
// "plugins/DataProtection/VtVHD.dll": its export "GetInstance" (C calling convention, no
// arguments) returns the library's disk object, or null.
#pragma once

#include <cstdint>

inline constexpr const char* kVirtualDiskInstanceExport = "GetInstance";

// Not IUnknown-shaped: slot 0 is StartVhd, a plain C++ virtual function (the compiler's
// member-function calling convention), as in the library.
class IVirtualDisk {
  public:
    // Slot 0: starts the disk and writes its drive letter, one character code, into *drive.
    // Nonzero on success; the drive's root then accepts files for the life of the process.
    virtual std::int32_t StartVhd(std::uint8_t* drive) = 0;

  protected:
    ~IVirtualDisk() = default;
};

extern "C" {
using PFN_VirtualDiskGetInstance = IVirtualDisk* (*)();
}
