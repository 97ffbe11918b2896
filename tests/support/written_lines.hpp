// SPDX-License-Identifier: MIT
// The lines that one traced process wrote on one descriptor, as the tracer
// saw its writes.
#pragma once

#include <string>
#include <vector>

#include "run.hpp"

namespace fanout_test {

// Each line without its line feed, in the order written; a last line
// without one is kept as it is.
inline std::vector<std::string> written_lines(const fanout_trace::Process& process, int fd)
{
    std::string text;
    for (const auto& write : process.writes) {
        if (write.fd == fd && write.result > 0) {
            text += write.bytes;
        }
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const auto end = text.find('\n', from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

} // namespace fanout_test
