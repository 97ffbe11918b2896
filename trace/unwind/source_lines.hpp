// SPDX-License-Identifier: MIT
// The text of the source lines that call sites name, read from their files
// as the run goes, so that the reports show the lines as they were.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fanout_trace {

class SourceLines {
public:
    // Line `line` (from 1) of `file`, the source of a call of the program
    // at `program`; or why it is not shown: the file cannot be read, or it
    // has changed since the program was built from it, so that its lines
    // may no longer be the program's.
    struct Found {
        bool shown = false;
        std::string text; // the line, or why it is not shown
    };
    Found line_of(const std::string& path, int line, const std::string& program);

private:
    struct File {
        std::vector<std::string> lines;
        std::string not_shown; // why, where its lines are not shown
    };
    const File& file(const std::string& path, const std::string& program);

    std::map<std::string, File> files_;
};

} // namespace fanout_trace
