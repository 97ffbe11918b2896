// SPDX-License-Identifier: MIT
// Puts a report into a file whole, or leaves the file as it was.
#pragma once

#include <string>
#include <string_view>

namespace fanout_trace {

// A report's file, opened before the run so that a file that cannot be
// written is known before anything runs. The report goes into a new file
// beside it, made with the mode the file has (or a new file would get), and
// takes the file's name only once it is written whole; until then a file of
// that name stays as it was. Where the name is not of a regular file (a
// device, a pipe), or is the file that one of this process's standard
// streams writes to, the report is written there directly, as to a stream.
class ReportFile {
public:
    explicit ReportFile(std::string path);
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // Removes the new file, unless it has taken the name.
    ~ReportFile();

    // 0 where the file can take the report, else why not, as an errno.
    int error() const { return error_; }

    // Writes all of `text` and puts it in place. False, with errno, where it
    // cannot: the new file is then gone, and the file left as it was.
    bool commit(std::string_view text);

private:
    std::string path_;      // where the report goes in the end
    std::string temporary_; // the new file beside it; empty when written directly
    int fd_ = -1;
    int error_ = 0;
};

} // namespace fanout_trace
