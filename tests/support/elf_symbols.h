// The global symbols a module defines in its dynamic symbol table: what it
// exports to its host.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

namespace voreld::test {

// Maps the file and walks its section headers to the dynamic symbol table, so path must name a
// 64-bit ELF file in the host's byte order. An empty set can also mean that the file could not be
// opened or mapped.
inline std::set<std::string> exported_symbols(const char *path) {
    std::set<std::string> names;
    const int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return names;
    void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so one close here serves both outcomes of mmap.
    close(fd);
    if (map == MAP_FAILED) return names;
    const auto *base = static_cast<const uint8_t *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sections[i].sh_offset);
        // For a symbol table, sh_link is the section index of the string table that st_name
        // offsets point into.
        const char *strtab =
            reinterpret_cast<const char *>(base + sections[sections[i].sh_link].sh_offset);
        for (size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
            const int bind = ELF64_ST_BIND(syms[s].st_info);
            // Undefined entries are imports, and the reserved entry 0 drops out with them. Weak
            // definitions count because the dynamic linker can bind to them too.
            if (syms[s].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
                names.insert(strtab + syms[s].st_name);
        }
    }
    // The set holds its own copies of the names, so unmapping leaves them intact.
    munmap(map, static_cast<size_t>(st.st_size));
    return names;
}

} // namespace voreld::test
