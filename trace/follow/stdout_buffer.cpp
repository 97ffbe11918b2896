// SPDX-License-Identifier: MIT
// What a traced process's C library holds in the buffer of stdout.
#include "stdout_buffer.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc.hpp"
#include "system_calls.hpp"

namespace fanout_trace {

namespace {

// glibc's FILE of stdout: a symbol of the shared C library, and of the
// symbol table of a program linked with it statically, where it kept one.
constexpr std::string_view stdout_symbol = "_IO_2_1_stdout_";

// The largest table of symbols, or of their names, read from a file.
constexpr std::uint64_t most_table_bytes = std::uint64_t{64} << 20;
// More than any buffer of stdout holds, unless a program gave it a larger
// one with setvbuf; that one is not read.
constexpr std::uint64_t most_buffered = std::uint64_t{1} << 20;

std::string bytes_at(std::ifstream& file, std::uint64_t offset, std::uint64_t size)
{
    if (size > most_table_bytes) {
        return {};
    }
    std::string bytes(size, '\0');
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

template <typename T>
std::optional<T> read_as(std::string_view bytes, std::size_t at)
{
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
        return std::nullopt;
    }
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::optional<ElfW(Ehdr)> elf_header(const std::string& path)
{
    std::ifstream file{path, std::ios::binary};
    const auto header = read_as<ElfW(Ehdr)>(bytes_at(file, 0, sizeof(ElfW(Ehdr))), 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    return header;
}

// A file of the tracer's own class, byte order and machine: one whose FILE
// is laid out as the tracer's <stdio.h> says.
bool of_this_machine(const ElfW(Ehdr) & header)
{
    static const auto own = elf_header("/proc/self/exe");
    return own && header.e_ident[EI_CLASS] == own->e_ident[EI_CLASS] &&
           header.e_ident[EI_DATA] == own->e_ident[EI_DATA] && header.e_machine == own->e_machine;
}

// The address that the file's first page is loaded for: that of the
// segment that starts the file, rounded down to its page.
std::optional<std::uint64_t> first_page_of(std::ifstream& file, const ElfW(Ehdr) & header)
{
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::string table = bytes_at(file, header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)));
    for (std::size_t at = 0; at + sizeof(ElfW(Phdr)) <= table.size(); at += sizeof(ElfW(Phdr))) {
        const auto segment = read_as<ElfW(Phdr)>(table, at);
        if (segment && segment->p_type == PT_LOAD && segment->p_offset < page) {
            return segment->p_vaddr & ~(page - 1);
        }
    }
    return std::nullopt;
}

// The value of the defined object `name` in a table of symbols, with the
// table of their names.
std::optional<std::uint64_t> value_in(std::string_view symbols, std::string_view names, std::string_view name)
{
    for (std::size_t at = 0; at + sizeof(ElfW(Sym)) <= symbols.size(); at += sizeof(ElfW(Sym))) {
        const auto symbol = read_as<ElfW(Sym)>(symbols, at);
        if (!symbol || symbol->st_name >= names.size() || symbol->st_shndx == SHN_UNDEF ||
            ELF64_ST_TYPE(symbol->st_info) != STT_OBJECT || symbol->st_size < sizeof(FILE)) {
            continue;
        }
        const std::string_view rest = names.substr(symbol->st_name);
        if (rest.substr(0, rest.find('\0')) == name) {
            return symbol->st_value;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<StdoutBuffers::Symbol> StdoutBuffers::symbol_of(const std::string& path)
{
    const auto header = elf_header(path);
    if (!header || !of_this_machine(*header) || header->e_shentsize != sizeof(ElfW(Shdr))) {
        return std::nullopt;
    }
    std::ifstream file{path, std::ios::binary};
    const auto first_page = first_page_of(file, *header);
    const std::string sections = bytes_at(file, header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(ElfW(Shdr)));
    if (!first_page) {
        return std::nullopt;
    }
    // The dynamic symbols first, which a shared library always has; then
    // the full table, which a static program may have kept.
    for (const auto type : {SHT_DYNSYM, SHT_SYMTAB}) {
        for (std::size_t at = 0; at + sizeof(ElfW(Shdr)) <= sections.size(); at += sizeof(ElfW(Shdr))) {
            const auto table = read_as<ElfW(Shdr)>(sections, at);
            if (!table || table->sh_type != static_cast<ElfW(Word)>(type)) {
                continue;
            }
            const auto names = read_as<ElfW(Shdr)>(sections, std::size_t{table->sh_link} * sizeof(ElfW(Shdr)));
            if (!names) {
                continue;
            }
            if (const auto value = value_in(bytes_at(file, table->sh_offset, table->sh_size),
                                            bytes_at(file, names->sh_offset, names->sh_size), stdout_symbol)) {
                return Symbol{*value, *first_page};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> StdoutBuffers::stdout_of(pid_t process, pid_t reader)
{
    if (const auto known = stdout_at_.find(process); known != stdout_at_.end()) {
        return known->second;
    }
    std::optional<std::uint64_t>& address = stdout_at_[process];
    const std::vector<Mapping> mappings = file_mappings(reader);
    const std::string program = executable_of(reader);
    // The shared C library, where there is one; else the program itself,
    // which then holds the C library linked into it.
    std::vector<const Mapping*> candidates;
    for (const bool library : {true, false}) {
        for (const Mapping& mapping : mappings) {
            const std::string name = mapping.path.substr(mapping.path.rfind('/') + 1);
            const bool libc = name.starts_with("libc.so") || (name.starts_with("libc-") && name.ends_with(".so"));
            if (mapping.offset == 0 && (library ? libc : mapping.path == program)) {
                candidates.push_back(&mapping);
                break;
            }
        }
    }
    for (const Mapping* mapping : candidates) {
        // The file at that path must be the one mapped, not one put there
        // since (an upgrade of the C library, say).
        struct stat info {};
        if (::stat(mapping->path.c_str(), &info) != 0 || info.st_dev != mapping->device ||
            info.st_ino != mapping->inode) {
            continue;
        }
        const auto key = std::pair{mapping->device, mapping->inode};
        auto found = symbol_in_.find(key);
        if (found == symbol_in_.end()) {
            found = symbol_in_.emplace(key, symbol_of(mapping->path)).first;
        }
        if (found->second) {
            address = mapping->start - found->second->first_page + found->second->value;
            break;
        }
    }
    return address;
}

std::optional<std::string> StdoutBuffers::unwritten(pid_t process, pid_t copy)
{
    const auto address = stdout_of(process, copy);
    if (!address) {
        return std::nullopt;
    }
#ifdef __GLIBC__
    // glibc's flags of a FILE, the same since its libio began: the magic
    // number in the high half, a stream not open for writing, and one whose
    // put area holds what it has been given to write.
    constexpr unsigned magic_mask = 0xFFFF0000U;
    constexpr unsigned magic = 0xFBAD0000U;
    constexpr unsigned no_writes = 0x0008U;
    constexpr unsigned currently_putting = 0x0800U;

    const auto file = read_as<FILE>(read_memory(copy, *address, sizeof(FILE)), 0);
    if (!file) {
        return std::nullopt;
    }
    const auto flags = static_cast<unsigned>(file->_flags);
    // A wide stream (_mode above 0) keeps its output elsewhere; one on
    // another descriptor is not standard output.
    if ((flags & magic_mask) != magic || (flags & no_writes) != 0 || file->_fileno != STDOUT_FILENO ||
        file->_mode > 0) {
        return std::nullopt;
    }
    if ((flags & currently_putting) == 0) {
        return std::string{};
    }
    const auto at = [](const char* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); };
    const std::uintptr_t start = at(file->_IO_write_base);
    const std::uintptr_t end = at(file->_IO_write_ptr);
    if (start < at(file->_IO_buf_base) || end < start || end > at(file->_IO_buf_end) || end - start > most_buffered) {
        return std::nullopt;
    }
    std::string pending = read_memory(copy, start, end - start);
    if (pending.size() != end - start) {
        return std::nullopt;
    }
    return pending;
#else
    // This tracer's <stdio.h> is not glibc's: it does not know glibc's FILE.
    return std::nullopt;
#endif
}

void StdoutBuffers::forked(pid_t maker, pid_t child)
{
    if (const auto known = stdout_at_.find(maker); known != stdout_at_.end()) {
        stdout_at_[child] = known->second;
    } else {
        stdout_at_.erase(child);
    }
}

void StdoutBuffers::forget(pid_t pid)
{
    stdout_at_.erase(pid);
}

} // namespace fanout_trace
