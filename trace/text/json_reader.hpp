// SPDX-License-Identifier: MIT
// Reads JSON text into values, strictly, as far as fanout-trace's own
// reports need: objects, arrays, strings, whole numbers, true, false, null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fanout_trace::json {

struct Value {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    // Every number our reports hold is whole; a fraction or an exponent is
    // kept as text only, and `whole` is then unset.
    std::optional<std::int64_t> whole;
    std::string text;               // a string's UTF-8, or a number as written
    std::vector<Value> items;       // an array's; an object's values
    std::vector<std::string> names; // an object's names, one for each of `items`, never one twice
};

// The member of that name, or nullptr (also where `value` is no object).
const Value* member(const Value& value, std::string_view name);

inline bool is(const Value& value, Value::Type type)
{
    return value.type == type;
}

// Where the text stops being JSON, and why.
struct Fault {
    std::size_t line = 1;   // from 1
    std::size_t column = 1; // from 1, in bytes
    std::string what;
};

// The one value that `text` holds, with nothing but white space around it,
// or the first fault found. Strings must be UTF-8 and escapes whole
// (a surrogate escape only in its pair); a name twice in one object is a
// fault, as is nesting deeper than a report ever goes.
struct Parsed {
    std::optional<Value> value;
    Fault fault;
};
Parsed parse(std::string_view text);

} // namespace fanout_trace::json
