// SPDX-License-Identifier: MIT
// Finds the parent a process printed, the number after the last
// "parent_pid: " on its standard output, from its bytes as they come, so
// that the bytes need not be kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace fanout_trace {

class PrintedParent {
public:
    // The next bytes of the output, in order; a label or a number may be
    // split between pieces.
    void take(std::string_view piece);
    // Bytes that could not be read: whatever they held is unknown, so no
    // label found before them counts as the last one.
    void skip();

    std::optional<pid_t> value() const;

private:
    std::string tail_;        // the last bytes, too few to hold a whole label
    bool labelled_ = false;   // a label was found
    std::string after_label_; // the bytes after the last label, as many as a number takes
};

} // namespace fanout_trace
