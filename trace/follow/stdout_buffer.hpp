// SPDX-License-Identifier: MIT
// What a traced process's C library holds in the buffer of stdout, not yet
// written: glibc's FILE of stdout, found by its symbol in the C library that
// the process maps, and read from the process's memory. Where the process
// runs another C library, one whose symbols cannot be read, or a stream
// that does not look as glibc's of fd 1 does, it says nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace fanout_trace {

class StdoutBuffers {
public:
    // The bytes that stdout's buffer holds unwritten in `copy`: the child
    // that a fork of `process` has just made, before it has run (its memory
    // is its maker's at the fork), or `process` itself in a stop. Nothing
    // where that cannot be known.
    std::optional<std::string> unwritten(pid_t process, pid_t copy);

    // `child` is a copy of `maker`: its stdout is where its maker's is.
    void forked(pid_t maker, pid_t child);
    // The process runs another program, or has ended: its stdout is to be
    // found again where it is needed.
    void forget(pid_t pid);

private:
    // The symbol of stdout's FILE in a file of the C library: its value,
    // and the address that the file's first page is to be loaded at, which
    // the mapping of that page moves it from.
    struct Symbol {
        std::uint64_t value = 0;
        std::uint64_t first_page = 0;
    };
    static std::optional<Symbol> symbol_of(const std::string& path);
    // Where stdout's FILE is in `process`'s memory, as the mappings of
    // `reader` (the same memory) show it; found once a program.
    std::optional<std::uint64_t> stdout_of(pid_t process, pid_t reader);

    std::map<pid_t, std::optional<std::uint64_t>> stdout_at_;
    // The symbol in each file of the C library, by device and inode.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<Symbol>> symbol_in_;
};

} // namespace fanout_trace
