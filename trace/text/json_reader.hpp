// SPDX-License-Identifier: MIT
// Reads JSON text into values, strictly, through nlohmann-json: a name twice
// in one object and nesting deeper than a report ever goes are refused too,
// and every fault is said in words, at its line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fanout_trace::json {

// A value as read: an object keeps its members in the order written.
using Value = nlohmann::ordered_json;

// The member of that name, or nullptr (also where `value` is no object).
const Value* member(const Value& value, std::string_view name);

// The number, where `value` is a whole one that 64 bits hold; not where it
// has a fraction or an exponent, as no number of our reports has.
std::optional<std::int64_t> whole(const Value& value);

// Where the text stops being JSON, and why.
struct Fault {
    std::size_t line = 1;   // from 1
    std::size_t column = 1; // from 1, in bytes
    std::string what;
};

// The one value that `text` holds, with nothing but white space around it,
// or the first fault found. Strings must be UTF-8 and escapes whole (a
// surrogate escape only in its pair); a name twice in one object is a
// fault, as is nesting deeper than a report ever goes. Time and memory grow
// in proportion to the text, however many members an object has.
struct Parsed {
    std::optional<Value> value;
    Fault fault;
};
Parsed parse(std::string_view text);

} // namespace fanout_trace::json
