// SPDX-License-Identifier: MIT
// Reads JSON text into values, strictly, as far as our reports need.
#include "json_reader.hpp"

#include <algorithm>
#include <charconv>

#include "encodings.hpp"

namespace fanout_trace::json {

const Value* member(const Value& value, std::string_view name)
{
    if (value.type != Value::Type::object) {
        return nullptr;
    }
    const auto found = std::find(value.names.begin(), value.names.end(), name);
    return found == value.names.end() ? nullptr : &value.items[static_cast<std::size_t>(found - value.names.begin())];
}

namespace {

// Deeper than any report of ours: a bound, so that a hostile file cannot
// run the reader out of stack.
constexpr int deepest = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Parsed whole()
    {
        Parsed parsed;
        skip_space();
        Value value;
        if (!read_value(value, 0)) {
            parsed.fault = fault_;
            return parsed;
        }
        skip_space();
        if (at_ < text_.size()) {
            fail("text after the end of the JSON value");
            parsed.fault = fault_;
            return parsed;
        }
        parsed.value = std::move(value);
        return parsed;
    }

private:
    bool fail(std::string what)
    {
        if (fault_.what.empty()) {
            fault_.line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + at_, '\n'));
            const auto newline = text_.substr(0, at_).rfind('\n');
            fault_.column = newline == std::string_view::npos ? at_ + 1 : at_ - newline;
            fault_.what = std::move(what);
        }
        return false;
    }

    void skip_space()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool literal(std::string_view word)
    {
        if (text_.substr(at_, word.size()) != word) {
            return fail("not a JSON value here");
        }
        at_ += word.size();
        return true;
    }

    // Recursive, to the depth that `deepest` bounds.
    // NOLINTNEXTLINE(misc-no-recursion)
    bool read_value(Value& value, int depth)
    {
        if (depth > deepest) {
            return fail("nested deeper than " + std::to_string(deepest) + " levels");
        }
        if (at_ >= text_.size()) {
            return fail("the text ends where a value should be");
        }
        switch (text_[at_]) {
        case '{':
            value.type = Value::Type::object;
            return read_object(value, depth);
        case '[':
            value.type = Value::Type::array;
            return read_array(value, depth);
        case '"':
            value.type = Value::Type::string;
            return read_string(value.text);
        case 't':
            value.type = Value::Type::boolean;
            value.boolean = true;
            return literal("true");
        case 'f':
            value.type = Value::Type::boolean;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            value.type = Value::Type::number;
            return read_number(value);
        }
    }

    // Recursive, to the depth that `deepest` bounds.
    // NOLINTNEXTLINE(misc-no-recursion)
    bool read_object(Value& value, int depth)
    {
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_ >= text_.size() || text_[at_] != '"') {
                return fail("expected a member's name in double quotes");
            }
            std::string name;
            const std::size_t name_at = at_;
            if (!read_string(name)) {
                return false;
            }
            if (member(value, name) != nullptr) {
                at_ = name_at;
                return fail("the member \"" + name + "\" is there twice");
            }
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') {
                return fail("expected ':' after a member's name");
            }
            ++at_;
            skip_space();
            Value item;
            if (!read_value(item, depth + 1)) {
                return false;
            }
            value.names.push_back(std::move(name));
            value.items.push_back(std::move(item));
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return fail("expected ',' or '}' in an object");
        }
    }

    // Recursive, to the depth that `deepest` bounds.
    // NOLINTNEXTLINE(misc-no-recursion)
    bool read_array(Value& value, int depth)
    {
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            skip_space();
            Value item;
            if (!read_value(item, depth + 1)) {
                return false;
            }
            value.items.push_back(std::move(item));
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return fail("expected ',' or ']' in an array");
        }
    }

    bool read_number(Value& value)
    {
        const std::size_t start = at_;
        const auto digits = [this] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            return at_ - from;
        };
        if (at_ < text_.size() && text_[at_] == '-') {
            ++at_;
        }
        const std::size_t int_start = at_;
        const std::size_t int_digits = digits();
        if (int_digits == 0) {
            at_ = start;
            return fail("not a JSON value here");
        }
        if (int_digits > 1 && text_[int_start] == '0') {
            at_ = int_start;
            return fail("a number with a leading zero");
        }
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            integral = false;
            if (digits() == 0) {
                return fail("expected digits after the decimal point");
            }
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            integral = false;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
                ++at_;
            }
            if (digits() == 0) {
                return fail("expected digits in the exponent");
            }
        }
        value.text = std::string{text_.substr(start, at_ - start)};
        if (integral) {
            std::int64_t number = 0;
            const auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
            if (error == std::errc{} && end == value.text.data() + value.text.size()) {
                value.whole = number;
            }
        }
        return true;
    }

    // Four hex digits of a \u escape.
    bool read_hex4(unsigned& code)
    {
        if (at_ + 4 > text_.size()) {
            return fail("a \\u escape cut short");
        }
        code = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const char c = text_[at_];
            const unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                                   : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                   : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                          : 16U;
            if (digit == 16U) {
                return fail("a \\u escape needs four hex digits");
            }
            code = code * 16 + digit;
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6U));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12U));
            out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18U));
            out += static_cast<char>(0x80 | ((code >> 12U) & 0x3FU));
            out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80 | (code & 0x3FU));
        }
    }

    bool read_escape(std::string& out)
    {
        if (at_ >= text_.size()) {
            return fail("a string cut short by the end of the text");
        }
        const char c = text_[at_++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            --at_;
            return fail("an unknown escape in a string");
        }
        unsigned code = 0;
        if (!read_hex4(code)) {
            return false;
        }
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("a lone low surrogate escape in a string");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (text_.substr(at_, 2) != "\\u") {
                return fail("a high surrogate escape that no low one follows");
            }
            at_ += 2;
            if (!read_hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail("a high surrogate escape that no low one follows");
            }
            code = 0x10000 + ((code - 0xD800) << 10U) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    bool read_string(std::string& out)
    {
        ++at_;
        for (;;) {
            if (at_ >= text_.size()) {
                return fail("a string cut short by the end of the text");
            }
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                ++at_;
                if (!read_escape(out)) {
                    return false;
                }
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("a control character in a string, which must be escaped");
            }
            const std::size_t length = utf8_sequence(text_, at_);
            if (length == 0) {
                return fail("a byte that is not UTF-8");
            }
            out.append(text_.substr(at_, length));
            at_ += length;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    Fault fault_;
};

} // namespace

Parsed parse(std::string_view text)
{
    return Reader{text}.whole();
}

} // namespace fanout_trace::json
