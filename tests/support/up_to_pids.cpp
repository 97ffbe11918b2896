// SPDX-License-Identifier: MIT
#include "up_to_pids.hpp"

#include <cctype>
#include <string_view>

namespace fanout_test {

namespace {

// The tracer is checked first, then the processes in map order, where the first with this pid
// wins.
std::string place_of(pid_t pid, const fanout_trace::Run& run)
{
    if (pid == run.tracer) {
        return "tracer";
    }
    for (const auto& [key, process] : run.processes) {
        if (process.pid == pid) {
            std::string passes;
            // Each set bit of the lineage is a pass: 5 has bits 0 and 2, which gives "L{0,2}", and
            // 0 gives "L{}".
            for (unsigned pass = 0; pass < 32; ++pass) {
                if ((process.lineage & (1U << pass)) != 0) {
                    passes += passes.empty() ? "" : ",";
                    passes += std::to_string(pass);
                }
            }
            return "L{" + passes + "}";
        }
    }
    return "adopter";
}

} // namespace

// The marker is also found inside "ppid: ", so parents are replaced too: with 12 the first process
// and 7 the tracer, "pid: 12, ppid: 7" becomes "pid: L{}, ppid: tracer".
std::string up_to_pids(const std::string& out, const fanout_trace::Run& run)
{
    constexpr std::string_view marker = "pid: ";
    std::string text;
    std::size_t at = 0;
    for (std::size_t found = out.find(marker); found != std::string::npos; found = out.find(marker, at)) {
        std::size_t end = found + marker.size();
        while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end])) != 0) {
            ++end;
        }
        text += out.substr(at, found + marker.size() - at);
        const std::string digits = out.substr(found + marker.size(), end - found - marker.size());
        // A marker with no digits after it stays as it is; stol would throw on the empty string.
        text += digits.empty() ? std::string{} : place_of(static_cast<pid_t>(std::stol(digits)), run);
        at = end;
    }
    return text + out.substr(at);
}

} // namespace fanout_test
