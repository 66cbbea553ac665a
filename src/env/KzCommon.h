// Finding and loading the client's common library "KzCommon.dll", through which all its exports
// are looked up. The library is loaded once per process and never unloaded.
#pragma once

#include <atomic>
#include <string>

// Searches, in order: the host executable's folder; this module's own folder and every folder
// above it up to the root; the consumer product's install folder recorded in the registry; the
// folder of a running consumer-product process. True with the folder when one holds the library.
bool FindCommonModuleDir(std::wstring& folder);

// The folder (with a trailing separator) of the first running process whose executable is named
// "PellionMgr.exe", "PellionTray.exe" or "PellionRTP.exe", without regard to case. Processes that
// cannot be opened are skipped.
bool FindConsumerProductDir(std::wstring& folder);

// The full path that the loader loads: the folder found joined with "KzCommon.dll", or the bare
// name for the system's library search when no folder holds it.
std::wstring CommonModulePath();

// The address of an export of "KzCommon.dll", loading the library on first use; null when the
// library cannot be loaded or lacks the export. Safe for concurrent first calls: one caller
// loads, the others wait for it. A failed load is tried again by the next call.
void* GetFunc(const char* name);

// GetFunc with the address kept in cache once found; while it is not found, every call looks it
// up again. Two threads that miss at once both look the export up and store the same address.
void* GetFuncCached(std::atomic<void*>& cache, const char* name);
