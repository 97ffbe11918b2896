// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace fanout_test {

enum class Label { start, finish };

// One line of the program's output, parsed.
struct ReportLine {
    Label label;
    pid_t pid;
    pid_t parent_pid;
};

// Parses one line without its line feed. It must match its format whole:
// "|START| pid: N parent_pid: N" or "FINISH| pid: N parent_pid: N", each N
// in decimal digits only, without sign or leading zero, within the range of
// a pid, and nothing before or after.
std::optional<ReportLine> parse_line(std::string_view line);

struct Report {
    std::vector<ReportLine> lines;
    std::string error; // the first line that is not a report line, if any
};

// The line as the program prints it, line feed included.
std::string line_text(const ReportLine& line);

// Parses a whole output: line-feed-terminated lines, each a report line.
Report parse_report(std::string_view text);

// The label of each line of the report, in its order.
std::vector<Label> labels_of(const Report& report);

// The pids of the report's finish lines.
std::set<pid_t> finish_pids(const Report& report);

// What every run shows whatever the scheduler does, checked against the ids
// the test knows: the start line first and only once, from `first`, naming
// `launcher` as its parent; `finish_lines` finish lines with distinct pids,
// one of them `first`'s; each parent_pid the pid of another finish line or
// `adopter`, the adopter of orphans, or for `first` alone `launcher` (the
// first process's parent, and the adopter too unless another is given).
// Returns one message per thing that does not hold; empty when all hold.
std::vector<std::string> whole_run_violations(const Report& report, pid_t first, pid_t launcher,
                                              std::size_t finish_lines = 16,
                                              std::optional<pid_t> adopter = std::nullopt);

} // namespace fanout_test
