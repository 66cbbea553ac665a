// Loadable modules (DLLs; the modules keep the client's DLL file names on every platform). Load
// counts behave as on Windows: every successful load adds one, every unload removes one.
#pragma once

#include <string>

namespace platform {

using ModuleHandle = void*;

// Loads by full path, or by bare name through the system's library search.
ModuleHandle LoadModule(const std::wstring& path);
// Removes one load count.
void UnloadModule(ModuleHandle module);
// Export lookup by name; null when missing.
void* GetModuleExport(ModuleHandle module, const char* name);
// The same export as the function pointer type that the caller knows it to have.
template <typename Function>
Function GetModuleExportAs(ModuleHandle module, const char* name) {
    return reinterpret_cast<Function>(GetModuleExport(module, name));
}

// A loaded module whose file name equals name (without regard to case), with one more load
// count taken; null when no such module is loaded.
ModuleHandle LoadAlreadyLoaded(const std::wstring& name);
// Whether a module of that full path is loaded, without taking a count.
bool IsModuleLoaded(const std::wstring& path);

// Full path of the module that contains the address; empty when unknown.
std::wstring ModulePathOf(const void* address);
// Full path of the host process's executable.
std::wstring HostExecutablePath();

// Called by a module before it starts a thread of its own that its static destructors end and
// wait for. Where a module's destructors run under the loader's lock, which a thread needs to
// end (Windows: FreeLibrary's process detach), the module containing address is kept loaded
// until the process ends, when its other threads are gone before its destructors run; where
// they do not (POSIX), nothing is done. False when the module could not be kept: the caller
// must then do without the thread.
bool KeepLoadedForOwnThreads(const void* address);

// Whether the process is ending and the system has ended its other threads wherever they stood,
// as when a module's destructors run at exit on Windows (process detach). Code run then must
// neither wait for those threads nor take the locks that they may have held. False on POSIX,
// where exit runs the destructors while the other threads still run.
bool ProcessEndingWithoutOtherThreads();

}  // namespace platform
