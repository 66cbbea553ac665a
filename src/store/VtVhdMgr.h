// The secure store: small named values, each encrypted by the crypto tool and kept as one file
// named after the value, on the protected virtual disk when the client's data-protection
// library has started it, otherwise in a backup folder below the common application data.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/VirtualDisk.h"
#include "platform/module.h"
#include "platform/sync.h"

class CSecureStoreMgr {
  public:
    // Prepares the backup folder, makes one attempt to start the virtual disk and initialises
    // the crypto tool; the outcome holds for the life of the store.
    CSecureStoreMgr();
    ~CSecureStoreMgr();
    CSecureStoreMgr(const CSecureStoreMgr&) = delete;
    CSecureStoreMgr& operator=(const CSecureStoreMgr&) = delete;

    // True when the entry's file was found (on the disk first, then in the backup folder); the
    // value is its decrypted text, or the stored bytes when the tool cannot decrypt them.
    bool ReadData(const std::string& name, std::string& value);
    // Encrypts the value and writes it to the disk, or to the backup folder when the disk is
    // not started or the write there fails; never to both. A name must be a plain file name
    // and the value must not be empty.
    bool WriteData(const std::string& name, const std::string& value);

    // Removes the entry's file from the disk and from the backup folder; true when neither
    // holds it any more (also when there was none).
    bool RemoveData(const std::string& name);

    // Replaces the file at path with one that holds exactly bytes, owner-only. The old file
    // stays whole until the new one, written and flushed beside it, takes its place; drafts that
    // an earlier writer of the same file left behind, killed before it was done, are removed.
    bool WriteToFile(const std::wstring& path, const std::string& bytes);
    // Reads a regular file of this account (never through a link, never one that another
    // account planted); an empty file counts as missing.
    bool ReadFromFile(std::string& bytes, const std::wstring& path);

    // Loads the data-protection library and starts the disk; run once, by the constructor.
    bool VHDInit();

    // The largest entry file that is read; anything larger is no entry of this store.
    static constexpr std::uint64_t kMaxEntryFileSize = 16u << 20;

  private:
    platform::ModuleHandle hVhdModule_ = nullptr;
    PFN_VirtualDiskGetInstance pfnGetInstance_ = nullptr;
    IVirtualDisk* vhd_ = nullptr;
    std::wstring vhdRoot_;
    std::wstring backupFolder_;
    std::uint32_t vhdReady_ = 0;
    // 1 once the backup folder is this account's alone; otherwise it is not used.
    std::uint32_t backupReady_ = 0;
    platform::CriticalSection lock_;
};

// The process's one store, created by the first call (also when several threads make it at
// once) and destroyed when the process ends.
CSecureStoreMgr& SecureStore();
