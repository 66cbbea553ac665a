/*
 * Points KZ_ROOT at a fresh directory while the object lives, then restores the earlier value or
 * its absence. The variable belongs to the whole process, so overlapping objects must end in
 * reverse order of their creation.
 */
#include "support/TempMachineRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kztest {

TempMachineRoot::TempMachineRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "kzroot.XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so templ names the real directory afterwards.
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
    if (const char* old = std::getenv("KZ_ROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("KZ_ROOT", path_.c_str(), 1);
}

TempMachineRoot::~TempMachineRoot() {
    if (hadPrevious_) {
        setenv("KZ_ROOT", previous_.c_str(), 1);
    } else {
        unsetenv("KZ_ROOT");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path SelfExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace kztest
