// Modules on POSIX are ELF shared objects: dlopen keeps the load counts, dl_iterate_phdr finds
// the loaded ones, and the host executable is /proc/self/exe.
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kSelfExecutable = "/proc/self/exe";

// Carries one lookup through dl_iterate_phdr to VisitObject. A non-null address selects the search
// by address; otherwise name must point to a string that outlives the walk.
struct ObjectSearch {
    // Input: either an address inside the object or a file name to match.
    const void* address = nullptr;
    const std::wstring* name = nullptr;
    // Output.
    bool found = false;
    bool isMainProgram = false;
    std::string path;
};

// Tests the loaded segments, each a half-open range from load base plus p_vaddr. With base 0x1000,
// p_vaddr 0x200 and p_memsz 0x100, 0x1200 is inside and 0x1300 is not.
bool ContainsAddress(const dl_phdr_info* info, const void* address) {
    auto target = reinterpret_cast<ElfW(Addr)>(address);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
        if (target >= start && target < start + ph.p_memsz)
            return true;
    }
    return false;
}

int VisitObject(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ObjectSearch*>(data);
    const char* objectName = info->dlpi_name ? info->dlpi_name : "";
    // The loader lists the main program under an empty name, so a search by file name has to skip
    // it.
    bool mainProgram = *objectName == '\0';
    if (search->address != nullptr) {
        if (!ContainsAddress(info, search->address))
            return 0;
    } else {
        if (mainProgram)
            return 0;
        if (!EqualsIgnoreCase(BaseName(Utf8ToWide(objectName)), *search->name))
            return 0;
    }
    search->found = true;
    search->isMainProgram = mainProgram;
    search->path = objectName;
    // A nonzero result ends the walk, so the first match is the one kept.
    return 1;
}

}  // namespace

ModuleHandle LoadModule(const std::wstring& path) {
    // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call;
    // RTLD_LOCAL keeps the module's symbols out of the resolution of modules loaded afterwards.
    void* handle = ::dlopen(WideToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        SetLastError(kErrorFileNotFound, "dlopen", path);
    return handle;
}

void UnloadModule(ModuleHandle module) {
    if (module != nullptr)
        ::dlclose(module);
}

void* GetModuleExport(ModuleHandle module, const char* name) {
    // A null handle must not reach dlsym, where glibc takes it as RTLD_DEFAULT and would search
    // the whole process.
    if (module == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(module, name);
}

ModuleHandle LoadAlreadyLoaded(const std::wstring& name) {
    ObjectSearch search;
    search.name = &name;
    ::dl_iterate_phdr(VisitObject, &search);
    if (!search.found) {
        SetLastError(kErrorFileNotFound, "dl_iterate_phdr", name);
        return nullptr;
    }
    // Uses the path as the loader recorded it, since name may differ in case. RTLD_NOLOAD loads
    // nothing, but success adds a count that the caller gives back through UnloadModule.
    return ::dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

bool IsModuleLoaded(const std::wstring& path) {
    // Even with RTLD_NOLOAD a successful dlopen takes a count, hence the dlclose below.
    void* handle = ::dlopen(WideToUtf8(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

std::wstring ModulePathOf(const void* address) {
    ObjectSearch search;
    search.address = address;
    ::dl_iterate_phdr(VisitObject, &search);
    if (!search.found)
        return {};
    if (search.isMainProgram)
        return HostExecutablePath();
    return Utf8ToWide(search.path);
}

std::wstring HostExecutablePath() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(kSelfExecutable, buffer.data(), buffer.size());
    if (n <= 0) {
        posix::RecordErrno("readlink", kSelfExecutable);
        return {};
    }
    // readlink writes no terminator, so the buffer is cut to the length it returned.
    buffer.resize(static_cast<std::size_t>(n));
    return Utf8ToWide(buffer);
}

bool KeepLoadedForOwnThreads(const void* /*address*/) {
    // dlclose runs the destructors under a lock that an ending thread does not take.
    return true;
}

bool ProcessEndingWithoutOtherThreads() {
    return false;
}

}  // namespace platform
