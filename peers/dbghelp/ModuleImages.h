// The loaded ELF images of the process, as the module list of a dump names them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ProcessImage.h"

namespace dbghelp {

struct ModuleImage {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string path;
    std::vector<std::uint8_t> buildId;  // the GNU build id note; empty when the image has none
};

// One module per file mapped from its offset 0 with an ELF header there; it spans the following
// mappings of the same file.
std::vector<ModuleImage> FindModules(const std::vector<Mapping>& mappings, MemoryReader& memory);

}  // namespace dbghelp
