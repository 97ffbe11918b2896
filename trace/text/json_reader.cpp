// SPDX-License-Identifier: MIT
// Reads JSON text through nlohmann-json's SAX parser. The value is built
// here rather than by the library, which would keep the last of two members
// of one name without a word: here the second is a fault, found in time in
// proportion to the object's size, and so is nesting past a bound. The
// library's faults are said again in words of our own, at the place where a
// reader looks for them.
#include "json_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "encodings.hpp"

namespace fanout_trace::json {

const Value* member(const Value& value, std::string_view name)
{
    if (!value.is_object()) {
        return nullptr;
    }
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::int64_t> whole(const Value& value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

namespace {

// Deeper than any report of ours: a bound on what a hostile file can make
// the reader hold open.
constexpr std::size_t deepest = 64;

// An object this small is searched for a name; a larger one keeps a set of
// its names, so that no object costs more than its size.
constexpr std::size_t searched = 16;

// The text, byte by byte, for the library's parser: each byte read is noted,
// so that a fault found between the library's events has a place.
class Reading {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Reading(const char* at, const char** last_read) : at_(at), last_read_(last_read) {}

    reference operator*() const
    {
        *last_read_ = at_;
        return *at_;
    }
    Reading& operator++()
    {
        ++at_;
        return *this;
    }
    bool operator==(const Reading& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** last_read_;
};

// Where a fault of the library's is said to be, from the byte it stopped
// at: that byte, the start of the token it ends, the start of the word it
// is in, the start of the UTF-8 sequence it cuts, or the start of the \u
// escape it ends.
enum class Where { stop, token, word, utf8, escape };

struct Words {
    std::string_view library; // a piece of the library's message
    std::string_view ours;
};

// The first row whose piece the library's message holds gives the words.
constexpr Words words[] = {
    {"; expected end of input", "text after the end of the JSON value"},
    {"ill-formed UTF-8", "a byte that is not UTF-8"},
    {"control character", "a control character in a string, which must be escaped"},
    {"missing closing quote", "a string cut short by the end of the text"},
    {"must be followed by U+DC00", "a high surrogate escape that no low one follows"},
    {"must follow U+D800", "a lone low surrogate escape in a string"},
    {"forbidden character after backslash", "an unknown escape in a string"},
    {"must be followed by 4 hex digits", "a \\u escape needs four hex digits"},
    {"expected digit after '.'", "expected digits after the decimal point"},
    {"after exponent", "expected digits in the exponent"},
    {"expected digit after '-'", "expected digits after '-'"},
    {"invalid literal", "not a JSON value here"},
    {"invalid BOM", "not a JSON value here"},
    {"while parsing object key", "expected a member's name in double quotes"},
    {"while parsing object separator", "expected ':' after a member's name"},
    {"while parsing object", "expected ',' or '}' in an object"},
    {"while parsing array", "expected ',' or ']' in an array"},
    {"unexpected end of input", "the text ends where a value should be"},
    {"while parsing value", "not a JSON value here"},
};

bool is_letter(char c)
{
    return c >= 'a' && c <= 'z';
}

bool in_number(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// The opening quote of the string whose closing quote is at `closing`: the
// first quote before it that no odd run of backslashes escapes.
std::size_t string_start(std::string_view text, std::size_t closing)
{
    for (std::size_t at = closing; at > 0;) {
        --at;
        if (text[at] != '"') {
            continue;
        }
        std::size_t backslashes = 0;
        while (backslashes < at && text[at - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return at;
        }
    }
    return closing;
}

std::size_t back_over(std::string_view text, std::size_t at, bool (*in)(char))
{
    while (at > 0 && in(text[at - 1])) {
        --at;
    }
    return at;
}

// The start of the token whose last byte is at `last`: a string, a word
// (true, false, null) or a number; a single byte is its own start.
std::size_t token_start(std::string_view text, std::size_t last)
{
    if (last >= text.size()) {
        return last;
    }
    const char c = text[last];
    if (c == '"') {
        return string_start(text, last);
    }
    if (is_letter(c)) {
        return back_over(text, last, is_letter);
    }
    if (in_number(c)) {
        return back_over(text, last, in_number);
    }
    return last;
}

// The lead byte of the sequence that the byte at `stop` cuts short, if one
// comes before it; else that byte, which starts no sequence.
std::size_t sequence_start(std::string_view text, std::size_t stop)
{
    if (stop >= text.size()) {
        return stop;
    }
    std::size_t at = stop;
    while (at > 0 && stop - at < 3 && is_continuation(text[at - 1])) {
        --at;
    }
    if (at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0xC0U && utf8_sequence(text, at - 1) == 0) {
        return at - 1;
    }
    return stop;
}

// Builds the value from the parser's events, one open array or object on a
// stack, each added to the one below it once it closes.
class Builder : public nlohmann::json_sax<Value> {
public:
    Builder(std::string_view text, const char* const& last_read) : text_(text), last_read_(last_read) {}

    bool null() override { return add(Value(nullptr)); }
    bool boolean(bool value) override { return add(Value(value)); }
    bool number_integer(number_integer_t value) override { return add(Value(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Value(value)); }
    bool number_float(number_float_t value, const string_t& /*as_written*/) override { return add(Value(value)); }
    bool string(string_t& value) override { return add(Value(std::move(value))); }
    // JSON text holds none; the binary formats do.
    bool binary(binary_t& /*value*/) override { return false; }

    bool start_object(std::size_t /*size*/) override { return open(Value::object()); }
    bool start_array(std::size_t /*size*/) override { return open(Value::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        Open& object = open_.back();
        auto& members = object.value.get_ref<Value::object_t&>();
        bool twice = false;
        if (members.size() < searched) {
            twice =
                std::any_of(members.begin(), members.end(), [&name](const auto& each) { return each.first == name; });
        } else {
            if (object.names.empty()) {
                for (const auto& each : members) {
                    object.names.insert(each.first);
                }
            }
            twice = !object.names.insert(name).second;
        }
        if (twice) {
            // The parser has just read the name's closing quote.
            return fail(string_start(text_, last_read()), "the member \"" + name + "\" is there twice");
        }
        object.name = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) override
    {
        // `position` counts the bytes read, the one it stopped at too, and
        // the end of the text as one more.
        const std::size_t stop = std::min(position == 0 ? 0 : position - 1, text_.size());
        const std::string_view message = error.what();
        const auto has = [&message](std::string_view piece) { return message.find(piece) != std::string_view::npos; };
        const Where where = has("invalid literal")      ? Where::word
                            : has("ill-formed UTF-8")   ? Where::utf8
                            : has("must follow U+D800") ? Where::escape
                            : has("unexpected")         ? Where::token
                                                        : Where::stop;
        std::size_t at = stop;
        switch (where) {
        case Where::stop:
            break;
        case Where::token:
            at = token_start(text_, stop);
            break;
        case Where::word:
            at = back_over(text_, stop, is_letter);
            break;
        case Where::utf8:
            at = sequence_start(text_, stop);
            break;
        case Where::escape:
            // Its last hex digit: back over the other three, the u and the
            // backslash.
            at = stop >= 5 ? stop - 5 : 0;
            break;
        }
        // The parser reads "01" as two numbers, and so says nothing of the
        // zero.
        const std::string_view from = text_.substr(at);
        const std::size_t sign = from.starts_with('-') ? 1 : 0;
        if (where == Where::token && from.size() > sign + 1 && from[sign] == '0' && from[sign + 1] >= '0' &&
            from[sign + 1] <= '9') {
            return fail(at, "a number with a leading zero");
        }
        for (const Words& row : words) {
            if (has(row.library)) {
                return fail(at, std::string{row.ours});
            }
        }
        // A fault that the table does not know: the library's own words,
        // without its line and column, which are said as ours are.
        const auto colon = message.find(": ");
        return fail(at, std::string{colon == std::string_view::npos ? message : message.substr(colon + 2)});
    }

    // What was read, once the parser has ended, `whole` where it read it all.
    Parsed parsed(bool whole)
    {
        if (!whole && fault_.what.empty()) {
            fail(last_read(), "not JSON here");
        }
        Parsed parsed;
        if (fault_.what.empty()) {
            parsed.value = std::move(root_);
        } else {
            parsed.fault = fault_;
        }
        return parsed;
    }

private:
    struct Open {
        Value value;
        std::string name{};                      // an object's member to come
        std::unordered_set<std::string> names{}; // a large object's names, once it is large
    };

    // The last byte the parser read: a bracket at the start of an array or
    // an object, the closing quote of a name.
    std::size_t last_read() const
    {
        return last_read_ == nullptr ? 0 : static_cast<std::size_t>(last_read_ - text_.data());
    }

    bool open(Value empty)
    {
        if (open_.size() > deepest) {
            return fail(last_read(), "nested deeper than " + std::to_string(deepest) + " levels");
        }
        open_.push_back(Open{std::move(empty)});
        return true;
    }

    bool close()
    {
        Value done = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(done));
    }

    bool add(Value value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Open& into = open_.back();
        if (into.value.is_array()) {
            into.value.get_ref<Value::array_t&>().push_back(std::move(value));
        } else {
            // Appended as it is: key() has made sure that the name is new,
            // which the map's own emplace would search every member for.
            auto& members = into.value.get_ref<Value::object_t&>();
            static_cast<Value::object_t::Container&>(members).emplace_back(std::move(into.name), std::move(value));
        }
        return true;
    }

    bool fail(std::size_t at, std::string what)
    {
        fault_.line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + at, '\n'));
        const auto newline = text_.substr(0, at).rfind('\n');
        fault_.column = newline == std::string_view::npos ? at + 1 : at - newline;
        fault_.what = std::move(what);
        return false;
    }

    std::string_view text_;
    const char* const& last_read_;
    std::vector<Open> open_;
    Value root_;
    Fault fault_;
};

} // namespace

Parsed parse(std::string_view text)
{
    // A byte order mark is no part of JSON; the library would skip it.
    if (text.starts_with("\xEF\xBB\xBF")) {
        Parsed parsed;
        parsed.fault.what = "a byte order mark (U+FEFF) before the JSON value";
        return parsed;
    }
    const char* last_read = nullptr;
    Builder builder{text, last_read};
    const char* const begin = text.data();
    const bool read_all =
        Value::sax_parse(Reading{begin, &last_read}, Reading{begin + text.size(), &last_read}, &builder);
    return builder.parsed(read_all);
}

} // namespace fanout_trace::json
