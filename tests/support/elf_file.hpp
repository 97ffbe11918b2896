// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fanout_test {

// What an ELF executable of the machine the tests are built for (x86-64 or
// arm64) says about how it is loaded and started, read from its headers,
// its dynamic section and its dynamic symbol table.
struct ElfFacts {
    bool position_independent = false;        // ET_DYN with DF_1_PIE
    bool has_interpreter = false;             // PT_INTERP: a dynamically linked program
    std::vector<std::string> needed;          // DT_NEEDED, in order
    std::vector<std::string> dynamic_strings; // the names in DT_STRTAB: symbols, libraries, versions
    bool relro = false;                       // PT_GNU_RELRO
    bool bind_now = false;                    // DF_BIND_NOW or DF_1_NOW
    bool stack_marked = false;                // PT_GNU_STACK present
    bool stack_executable = false;            // PT_GNU_STACK has PF_X
    std::uint64_t init_array_bytes = 0;       // DT_INIT_ARRAYSZ
    std::uint64_t preinit_array_bytes = 0;    // DT_PREINIT_ARRAYSZ
    // The dynamic symbols it takes from its libraries: the undefined ones,
    // and the data that the loader copies in (R_X86_64_COPY or
    // R_AARCH64_COPY, as for stdout in a position-independent executable).
    // Without versions.
    std::vector<std::string> imports;
};

// Throws std::runtime_error when the file is not a well-formed 64-bit
// little-endian ELF file of this machine.
ElfFacts read_elf(const std::string& path);

} // namespace fanout_test
