// SPDX-License-Identifier: MIT
#include "elf_file.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <elf.h>

namespace fanout_test {

namespace {

// The machine the tests are built for, whose programs they read, and its
// relocation that copies a library's data into the program.
#if defined(__x86_64__)
constexpr std::uint16_t this_machine = EM_X86_64;
constexpr const char* this_machine_name = "x86-64";
// The linker gives a variable copied this way a place in the program itself, so its symbol no
// longer looks undefined. imported_symbols needs this type to count it as an import all the same.
constexpr std::uint32_t copy_relocation = R_X86_64_COPY;
#elif defined(__aarch64__)
constexpr std::uint16_t this_machine = EM_AARCH64;
constexpr const char* this_machine_name = "arm64";
constexpr std::uint32_t copy_relocation = R_AARCH64_COPY;
#else
#error "the tests read the ELF files of x86-64 and arm64 alone"
#endif

// The whole file held in memory, read by file offset. Every read goes through at(), which checks
// it against the file's size, so the offsets and counts found in the headers need no check of
// their own before a read.
class Image {
public:
    explicit Image(const std::string& path) : path_(path)
    {
        std::ifstream in{path, std::ios::binary};
        if (!in) {
            throw std::runtime_error("cannot open " + path);
        }
        bytes_.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
    }

    // Copies a T out of the bytes, so T must be a plain type that memcpy may fill. The copy also
    // spares the caller any concern for alignment, since an offset in the file need not suit T.
    template <typename T>
    T at(std::uint64_t offset) const
    {
        // The offset is compared first, so that the subtraction cannot wrap below zero. With 100
        // bytes, offset 90 and a T of 64 bytes, the 10 that remain are too few and the read
        // throws.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
            throw std::runtime_error(path_ + ": truncated ELF data");
        }
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // Reads up to the terminating zero byte. A string that runs to the end of the file without one
    // throws from at().
    std::string string_at(std::uint64_t offset) const
    {
        std::string s;
        for (;; ++offset) {
            const auto c = at<char>(offset);
            if (c == '\0') {
                return s;
            }
            s += c;
        }
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<char> bytes_;
};

// Turns a virtual address into a file offset through the loadable segments.
std::uint64_t file_offset(const Image& image, const std::vector<Elf64_Phdr>& segments, std::uint64_t address)
{
    // Subtracting the segment's start, once the address is known not to lie below it, avoids a sum
    // that could overflow. The size in the file is the bound, not the size in memory, because the
    // zero-filled tail of a segment has no bytes to read.
    const auto segment = std::find_if(segments.begin(), segments.end(), [address](const Elf64_Phdr& s) {
        return s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz;
    });
    if (segment == segments.end()) {
        throw std::runtime_error(image.path() + ": address outside every loaded segment");
    }
    // A segment at offset 0x1000 and address 0x2000 puts address 0x2010 at offset 0x1010.
    return segment->p_offset + (address - segment->p_vaddr);
}

// The dynamic symbols that come from elsewhere, found through the section
// headers: the dynamic section gives no count of its symbols.
std::vector<std::string> imported_symbols(const Image& image, const Elf64_Ehdr& header)
{
    std::vector<Elf64_Shdr> sections;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        // Steps by the entry size that the header states, which is where the next entry begins
        // even if it differs from the struct's size.
        sections.push_back(image.at<Elf64_Shdr>(header.e_shoff + std::uint64_t{i} * header.e_shentsize));
    }
    const auto dynsym =
        std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) { return s.sh_type == SHT_DYNSYM; });
    // Without a usable dynamic symbol table there are no imports to name, and the list is empty
    // rather than an error. The table's sh_link is the index of the section with its names, so it
    // must lie within the sections.
    if (dynsym == sections.end() || dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sections.size()) {
        return {};
    }
    const auto dynsym_index = static_cast<std::uint32_t>(dynsym - sections.begin());
    const auto names = sections[dynsym->sh_link].sh_offset;
    const auto symbol = [&](std::uint64_t index) {
        return image.at<Elf64_Sym>(dynsym->sh_offset + index * sizeof(Elf64_Sym));
    };

    // One flag for each dynamic symbol, set below where a copy relocation refers to it.
    std::vector<bool> copied(dynsym->sh_size / sizeof(Elf64_Sym), false);
    for (const auto& s : sections) {
        // Only relocations whose sh_link points at the dynamic symbol table count, since the
        // symbol numbers in them are indexes into that table.
        if (s.sh_type != SHT_RELA || s.sh_link != dynsym_index || s.sh_entsize != sizeof(Elf64_Rela)) {
            continue;
        }
        for (std::uint64_t off = s.sh_offset; off + sizeof(Elf64_Rela) <= s.sh_offset + s.sh_size;
             off += sizeof(Elf64_Rela)) {
            const auto rela = image.at<Elf64_Rela>(off);
            if (ELF64_R_TYPE(rela.r_info) == copy_relocation && ELF64_R_SYM(rela.r_info) < copied.size()) {
                copied[ELF64_R_SYM(rela.r_info)] = true;
            }
        }
    }
    std::vector<std::string> imports;
    // Entry 0 of a symbol table is reserved and names nothing, so the search starts at 1.
    for (std::uint64_t i = 1; i < copied.size(); ++i) {
        const auto sym = symbol(i);
        // A symbol is imported if no section here defines it, or if its definition is only the
        // room for a library's data copied in at start.
        if (sym.st_name != 0 && (sym.st_shndx == SHN_UNDEF || copied[i])) {
            imports.push_back(image.string_at(names + sym.st_name));
        }
    }
    return imports;
}

} // namespace

ElfFacts read_elf(const std::string& path)
{
    const Image image{path};
    const auto header = image.at<Elf64_Ehdr>(0);
    // The identity is checked before any other field of the header is used, because the class,
    // byte order and machine decide whether the Elf64 structs and the relocation type fit this
    // file.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != this_machine) {
        throw std::runtime_error(path + ": not a 64-bit little-endian " + this_machine_name + " ELF file");
    }
    std::vector<Elf64_Phdr> segments;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        segments.push_back(image.at<Elf64_Phdr>(header.e_phoff + std::uint64_t{i} * header.e_phentsize));
    }

    ElfFacts facts;
    facts.imports = imported_symbols(image, header);
    // Points into `segments`, which must not grow or shrink while this is in use.
    const Elf64_Phdr* dynamic = nullptr;
    for (const auto& s : segments) {
        switch (s.p_type) {
        case PT_INTERP:
            facts.has_interpreter = true;
            break;
        case PT_GNU_RELRO:
            facts.relro = true;
            break;
        case PT_GNU_STACK:
            facts.stack_marked = true;
            facts.stack_executable = (s.p_flags & PF_X) != 0;
            break;
        case PT_DYNAMIC:
            dynamic = &s;
            break;
        default:
            break;
        }
    }
    // With no dynamic segment, the facts read from it keep their defaults.
    if (dynamic == nullptr) {
        return facts;
    }

    std::uint64_t strtab = 0;
    std::uint64_t strtab_size = 0;
    std::vector<std::uint64_t> needed_offsets;
    std::uint64_t flags_1 = 0;
    for (std::uint64_t off = dynamic->p_offset; off + sizeof(Elf64_Dyn) <= dynamic->p_offset + dynamic->p_filesz;
         off += sizeof(Elf64_Dyn)) {
        const auto entry = image.at<Elf64_Dyn>(off);
        if (entry.d_tag == DT_NULL) {
            break;
        }
        switch (entry.d_tag) {
        case DT_NEEDED:
            // Only the offset is kept here, because the entry that gives the string table may come
            // after this one.
            needed_offsets.push_back(entry.d_un.d_val);
            break;
        case DT_STRTAB:
            strtab = entry.d_un.d_ptr;
            break;
        case DT_STRSZ:
            strtab_size = entry.d_un.d_val;
            break;
        case DT_FLAGS:
            facts.bind_now = facts.bind_now || (entry.d_un.d_val & DF_BIND_NOW) != 0;
            break;
        case DT_FLAGS_1:
            flags_1 = entry.d_un.d_val;
            break;
        case DT_BIND_NOW:
            facts.bind_now = true;
            break;
        case DT_INIT_ARRAYSZ:
            facts.init_array_bytes = entry.d_un.d_val;
            break;
        case DT_PREINIT_ARRAYSZ:
            facts.preinit_array_bytes = entry.d_un.d_val;
            break;
        default:
            break;
        }
    }
    // Immediate binding can be asked for in three ways: DT_BIND_NOW, a bit in DT_FLAGS or a bit in
    // DT_FLAGS_1. Any one of them is enough.
    facts.bind_now = facts.bind_now || (flags_1 & DF_1_NOW) != 0;
    // Shared libraries are ET_DYN as well, so the type alone does not tell; the PIE flag marks an
    // executable.
    facts.position_independent = header.e_type == ET_DYN && (flags_1 & DF_1_PIE) != 0;
    if (strtab_size > 0) {
        // DT_STRTAB holds a virtual address, while the image is read by file offset, so it has to
        // be translated through the segments.
        const auto strings = file_offset(image, segments, strtab);
        for (const auto offset : needed_offsets) {
            facts.needed.push_back(image.string_at(strings + offset));
        }
        // Byte 0 is the table's empty string, so the walk starts at 1 and steps over each string
        // and its zero byte. In a table of 16 bytes with "libc.so.6" at 1 and "puts" at 11, the
        // offset goes from 1 to 11 to 16 and stops. A name stored as the tail of a longer one is
        // not listed by itself.
        for (std::uint64_t offset = 1; offset < strtab_size;) {
            facts.dynamic_strings.push_back(image.string_at(strings + offset));
            offset += facts.dynamic_strings.back().size() + 1;
        }
    }
    return facts;
}

} // namespace fanout_test
