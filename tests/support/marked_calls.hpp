// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace fanout_test {

// A call that a fixture's source marks with a comment on its line,
// "makes: NAME[=FUNCTION]>PLACE[,PLACE]..." or "writes: NAME", read from the
// text alone: its line, and the columns the compiler may give it, that of
// its name and that of the parenthesis that opens its arguments (where
// GCC's C++ puts a call).
struct MarkedCall {
    int line = 0;
    int name_column = 0;
    int parenthesis_column = 0;
    std::string name;     // as it stands on the line
    std::string function; // the function it calls: its name, or the one after '='
    // The processes it makes, by their place below the first process: "3"
    // its fourth child in the order made, "7.0" the first child of its
    // eighth. Empty for a call that writes.
    std::vector<std::string> places;
    bool writes = false;
};

// Every marked call of the source at `path`, in the order they stand; the
// n-th NAME of a comment is the n-th NAME on the code of its line.
std::vector<MarkedCall> marked_calls(const std::string& path);

} // namespace fanout_test
