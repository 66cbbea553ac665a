/*
 * Finds the ELF images among the process's mappings and gives each its address span and build id.
 * FindModules picks the mappings that begin a file, and the helpers read the program headers and
 * then the notes through the MemoryReader. The bytes come from mapped memory, not from the file on
 * disk. A failed read gives an empty result: without headers the mapping is no module, without a
 * note the module keeps an empty id.
 */
#include "ModuleImages.h"

#include <elf.h>

#include <cstring>

namespace dbghelp {
namespace {

constexpr std::uint32_t kMaxProgramHeaders = 256;
constexpr std::uint64_t kMaxNoteBytes = 0x10000;
constexpr char kGnuNoteName[] = "GNU";

// Names and descriptors in a note are padded to 4 bytes: 5 becomes 8, 20 stays 20.
std::uint64_t AlignUp4(std::uint64_t n) {
    return (n + 3) & ~std::uint64_t{3};
}

// Walks the notes one by one. A header of 12 bytes at 0 with a name of 4 and a descriptor of 20
// puts the name at 12, the descriptor at 16 and the next note at 36.
std::vector<std::uint8_t> FindBuildIdNote(const std::vector<std::uint8_t>& notes) {
    std::uint64_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + at, sizeof header);
        std::uint64_t name = at + sizeof header;
        std::uint64_t desc = name + AlignUp4(header.n_namesz);
        std::uint64_t next = desc + AlignUp4(header.n_descsz);
        // The lengths come from the image. They are 32-bit and added in 64 bits, so the sum cannot
        // wrap, and one that runs past the buffer ends the walk.
        if (next > notes.size())
            break;
        // The name's size counts its NUL, so it must be 4 and the comparison covers the NUL too.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == sizeof kGnuNoteName &&
            std::memcmp(notes.data() + name, kGnuNoteName, sizeof kGnuNoteName) == 0)
            return {notes.begin() + static_cast<std::ptrdiff_t>(desc),
                    notes.begin() + static_cast<std::ptrdiff_t>(desc + header.n_descsz)};
        at = next;
    }
    return {};
}

// The image's program headers, read from its mapped first page.
std::vector<Elf64_Phdr> ReadProgramHeaders(MemoryReader& memory, std::uint64_t base) {
    Elf64_Ehdr header;
    // The entry size must match because the table is read straight into an array of Elf64_Phdr;
    // the limit on the count bounds the allocation.
    if (!memory.Read(base, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum > kMaxProgramHeaders)
        return {};
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (!memory.Read(base + header.e_phoff, headers.data(), headers.size() * sizeof(Elf64_Phdr)))
        return {};
    return headers;
}

std::vector<std::uint8_t> ReadBuildId(MemoryReader& memory, std::uint64_t base,
                                      const std::vector<Elf64_Phdr>& headers) {
    // Addresses in the headers are relative to the first loaded segment, which sits at base.
    const Elf64_Phdr* first = nullptr;
    for (const Elf64_Phdr& h : headers) {
        if (h.p_type == PT_LOAD) {
            first = &h;
            break;
        }
    }
    if (first == nullptr)
        return {};
    // With base 0x7f0000000000 and a first segment at address 0, offset 0, the bias is the base;
    // an image linked at 0x400000 and loaded there gets 0.
    std::uint64_t bias = base - (first->p_vaddr - first->p_offset);
    std::vector<std::uint8_t> id;
    for (const Elf64_Phdr& h : headers) {
        // An image may have several note segments; an oversized or unreadable one is skipped and
        // the search goes on.
        if (h.p_type != PT_NOTE || h.p_memsz > kMaxNoteBytes)
            continue;
        std::vector<std::uint8_t> notes(h.p_memsz);
        if (!memory.Read(bias + h.p_vaddr, notes.data(), notes.size()))
            continue;
        id = FindBuildIdNote(notes);
        if (!id.empty())
            break;
    }
    return id;
}

}  // namespace

std::vector<ModuleImage> FindModules(const std::vector<Mapping>& mappings, MemoryReader& memory) {
    std::vector<ModuleImage> modules;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& first = mappings[i];
        if (first.offset != 0 || !first.readable || !first.path.starts_with('/'))
            continue;
        std::vector<Elf64_Phdr> headers = ReadProgramHeaders(memory, first.start);
        if (headers.empty())
            continue;
        std::uint64_t end = first.end;
        // The span grows to the last mapping of the same path, across mappings of other files in
        // between. Another mapping of the path at offset 0 starts a module of its own, so the span
        // stops before it.
        for (std::size_t j = i + 1; j < mappings.size(); ++j) {
            const Mapping& next = mappings[j];
            if (next.path == first.path && next.offset == 0)
                break;
            if (next.path == first.path)
                end = next.end;
        }
        modules.push_back({first.start, end - first.start, first.path,
                           ReadBuildId(memory, first.start, headers)});
    }
    return modules;
}

}  // namespace dbghelp
