// SPDX-License-Identifier: MIT
// The assignment file: what a submission is built from, how it is run, the
// limits of each run, and each expectation with its points, as a teacher
// writes them in TOML.
#include "assignment.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>

#include <toml++/toml.h>

#include "duration.hpp"
#include "expectation.hpp"

namespace fanout_grade {

namespace {

// A fault in the file, where it is: thrown while the file is read, and
// said once with its line.
struct Fault {
    std::string what;
    toml::source_position at;
};

// Never returns, so a caller may use what it has just tested straight after the call. The Fault
// passes up through each reader to read_assignment, which turns it into the message with its line.
[[noreturn]] void refuse(const toml::node& node, const std::string& what)
{
    throw Fault{what, node.source().begin};
}

// The keys a table may hold: any other is a typing mistake, which left
// unsaid would leave the teacher's setting out without a word.
void only_keys(const toml::table& table, std::string_view where, std::initializer_list<std::string_view> keys)
{
    // Stops at the first unknown key. The table's nodes carry the position, so the line reported
    // is that of the setting's value.
    for (const auto& [key, value] : table) {
        if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
            std::string known;
            for (const std::string_view name : keys) {
                known += (known.empty() ? "" : ", ") + std::string{name};
            }
            refuse(value,
                   std::string{where} + " has no setting '" + std::string{key.str()} + "'; its settings are " + known);
        }
    }
}

// The budget of an exploration as --explore takes it: a number of runs
// above 0, a span of time above 0 with its unit, or both, the number first.
// Its span, or nothing where it has none; false where it is no budget.
bool read_budget(const std::string& text, std::optional<double>& seconds)
{
    // The tests run in this order for std::stoul's sake: it throws on empty text and on a number
    // out of range, and nine digits at most keep it to 999999999. "000" passes the digit test and
    // fails the last one.
    const auto is_runs = [](const std::string& part) {
        return !part.empty() && part.size() <= 9 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoul(part) > 0;
    };
    // The unit is looked for before parsing, so that a bare "300" counts as runs and never as a
    // span. `seconds` is written only once the span has proved to be above zero.
    const auto span_of = [&seconds](const std::string& part) {
        const bool unit = !part.empty() && std::string_view{"smhd"}.find(part.back()) != std::string_view::npos;
        const auto span = unit ? fanout_trace::parse_duration(part) : std::nullopt;
        if (!span || *span <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        seconds = std::chrono::duration<double>(*span).count();
        return true;
    };
    // "300,5m" splits into "300", which has to be runs, and "5m", which has to be a span. "5m,300"
    // is refused, because "5m" is not all digits. With no comma the whole text may be either one,
    // and a number of runs leaves `seconds` as the caller had it.
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
        return is_runs(text) || span_of(text);
    }
    return is_runs(text.substr(0, comma)) && span_of(text.substr(comma + 1));
}

// A null result means only that the key is absent, which callers take as a section left out. A key
// of another kind is refused, and so is [[build]], which TOML reads as an array of tables.
const toml::table* table_in(const toml::table& parent, std::string_view key)
{
    const toml::node* node = parent.get(key);
    if (node == nullptr) {
        return nullptr;
    }
    if (!node->is_table()) {
        refuse(*node, "'" + std::string{key} + "' is a table: write it as [" + std::string{key} + "]");
    }
    return node->as_table();
}

// Nothing comes back only for an absent key. An empty text is returned as it is, so a caller's
// value_or does not replace it.
std::optional<std::string> text_in(const toml::table& table, std::string_view key)
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return std::nullopt;
    }
    if (!node->is_string()) {
        refuse(*node, "'" + std::string{key} + "' is text: write it in double quotes");
    }
    return node->value<std::string>();
}

// An absent key and an empty list both give an empty vector. One item that is not text refuses the
// whole list, at that item's own position.
std::vector<std::string> texts_in(const toml::table& table, std::string_view key)
{
    std::vector<std::string> texts;
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return texts;
    }
    const toml::array* array = node->as_array();
    if (array == nullptr) {
        refuse(*node, "'" + std::string{key} + "' is a list of texts, as " + std::string{key} + " = [\"-Wall\"]");
    }
    for (const toml::node& item : *array) {
        if (!item.is_string()) {
            refuse(item, "each item of '" + std::string{key} + "' is text, in double quotes");
        }
        texts.push_back(*item.value<std::string>());
    }
    return texts;
}

std::optional<double> number_in(const toml::table& table, std::string_view key)
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return std::nullopt;
    }
    // Integers and floats both pass, so points may be 2 or 2.5.
    if (!node->is_number()) {
        refuse(*node, "'" + std::string{key} + "' is a number");
    }
    const double value = *node->value<double>();
    // TOML can write inf and nan as floats, and nan would slip past the comparison with 0, hence
    // the test for a finite value.
    if (!std::isfinite(value) || value < 0) {
        refuse(*node, "'" + std::string{key} + "' is a number of 0 or more");
    }
    return value;
}

std::optional<std::size_t> count_in(const toml::table& table, std::string_view key, std::size_t least)
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return std::nullopt;
    }
    // value_exact takes a TOML integer and converts nothing, so 2.0 is refused. `least` is cast to
    // the signed type because the other way round -1 would turn into a huge unsigned number and
    // pass.
    const auto value = node->value_exact<std::int64_t>();
    if (!value || *value < static_cast<std::int64_t>(least)) {
        refuse(*node, "'" + std::string{key} + "' is a whole number of " + std::to_string(least) + " or more");
    }
    return static_cast<std::size_t>(*value);
}

// A span of time, as "2s", "1.5", "1m" or a number of seconds.
std::optional<double> seconds_in(const toml::table& table, std::string_view key)
{
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return std::nullopt;
    }
    // A bare number is already in seconds and goes through number_in's checks; only quoted text is
    // parsed for a unit.
    if (node->is_number()) {
        return number_in(table, key);
    }
    const auto text = node->value<std::string>();
    const auto span = text ? fanout_trace::parse_duration(*text) : std::nullopt;
    if (!span || *span == std::chrono::steady_clock::duration::zero()) {
        refuse(*node, "'" + std::string{key} + R"(' is a span of time above 0, as "2s", "1.5" or "1m")");
    }
    return std::chrono::duration<double>(*span).count();
}

// A null table stands for a file without [build]: the language is then the one BuildRule starts
// with, and the compiler is still chosen below.
BuildRule build_in(const toml::table* table)
{
    BuildRule build;
    if (table != nullptr) {
        only_keys(*table, "[build]", {"language", "compiler", "flags"});
        build.language = text_in(*table, "language").value_or("c");
        if (build.language != "c" && build.language != "c++") {
            // The node is there to point at: an absent language has become "c" above, so only one
            // written in the file gets this far.
            refuse(*table->get("language"), R"(the language is "c" or "c++")");
        }
        build.compiler = text_in(*table, "compiler").value_or("");
        build.flags = texts_in(*table, "flags");
    }
    // This covers a compiler left out and one written as "" alike. It has to follow the language,
    // which decides between cc and c++.
    if (build.compiler.empty()) {
        build.compiler = build.language == "c" ? "cc" : "c++";
    }
    return build;
}

// Each setting left out keeps the value Limits starts with, since that value is what value_or
// falls back on.
Limits limits_in(const toml::table* table)
{
    Limits limits;
    if (table == nullptr) {
        return limits;
    }
    only_keys(*table, "[limits]", {"time", "processes", "write_bytes", "output_bytes", "build_time", "explore"});
    if (const toml::node* explore = table->get("explore")) {
        // A bare number of runs is taken as TOML writes it, unquoted.
        const auto runs = explore->is_integer() ? explore->value<std::int64_t>() : std::nullopt;
        // Both spellings end as one text: 300 and "300" reach read_budget alike. A bare -5 becomes
        // "-5" and is refused there for its sign, and a float such as 2.5 gives no text at all.
        const auto text = runs ? std::optional<std::string>{std::to_string(*runs)} : explore->value<std::string>();
        if (!text || !read_budget(*text, limits.explore_seconds)) {
            refuse(*explore, R"('explore' is the budget of the orders judged: a number of runs, a span of time, )"
                             R"(or both, as "300,5m")");
        }
        limits.explore = *text;
        // Digits alone mean a budget of runs without a span. read_budget leaves explore_seconds
        // untouched in that case, so a starting value in Limits would otherwise stay in force
        // beside the teacher's number. "300,5m" has a comma and keeps its span.
        if (text->find_first_not_of("0123456789") == std::string::npos) {
            limits.explore_seconds.reset();
        }
    }
    limits.time_seconds = seconds_in(*table, "time").value_or(limits.time_seconds);
    limits.processes = count_in(*table, "processes", 1).value_or(limits.processes);
    limits.write_bytes = count_in(*table, "write_bytes", 1).value_or(limits.write_bytes);
    limits.output_bytes = count_in(*table, "output_bytes", 1).value_or(limits.output_bytes);
    limits.build_seconds = seconds_in(*table, "build_time").value_or(limits.build_seconds);
    return limits;
}

Check check_in(const toml::node& node)
{
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        refuse(node, "each expectation is a table: write it under [[expect]]");
    }
    // Tested before only_keys, which would otherwise refuse the key with nothing but the list of
    // known settings.
    if (const toml::node* partial = table->get("partial")) {
        refuse(*partial, "'partial', the credit of an expectation met in some orders and not in all, is not taken "
                         "yet: leave it out, and an expectation earns its points where it is met in every order");
    }
    only_keys(*table, "[[expect]]", {"check", "points", "message"});
    Check check;
    const auto expect = text_in(*table, "check");
    if (!expect) {
        // With no check to point at, the position is that of the whole [[expect]] table.
        refuse(node, "this [[expect]] has no check: give one, as check = \"binomial:2\"");
    }
    std::string why;
    // Parsed here only to find a fault while its line is still known; the result is dropped, and
    // the Check keeps the text as written.
    if (!fanout_trace::parse_expectation(*expect, why)) {
        refuse(*table->get("check"), "its check " + why);
    }
    check.expect = *expect;
    check.points = number_in(*table, "points").value_or(1);
    check.message = text_in(*table, "message").value_or("");
    return check;
}

Assignment assignment_in(const toml::table& root, const std::filesystem::path& file)
{
    only_keys(root, "the assignment", {"name", "build", "run", "limits", "expect"});
    Assignment assignment;
    assignment.file = file;
    // Without a name, the file's own serves: tree.toml gives "tree".
    assignment.name = text_in(root, "name").value_or(file.stem().string());
    assignment.build = build_in(table_in(root, "build"));
    if (const toml::table* run = table_in(root, "run")) {
        only_keys(*run, "[run]", {"arguments", "input", "user"});
        assignment.arguments = texts_in(*run, "arguments");
        if (const auto input = text_in(*run, "input")) {
            // A relative input is looked up beside the assignment file, not in the working
            // directory. An input that is already absolute replaces the directory when joined with
            // /.
            assignment.input = std::filesystem::absolute(file).parent_path() / *input;
            std::error_code error;
            // The overload with an error code does not throw. A path that cannot be examined
            // therefore counts as no file and is refused with its line, where a filesystem_error
            // would pass both handlers of read_assignment.
            if (!std::filesystem::is_regular_file(*assignment.input, error)) {
                refuse(*run->get("input"), "the input " + assignment.input->string() + " is not a file");
            }
        }
        assignment.user = text_in(*run, "user").value_or("");
    }
    assignment.limits = limits_in(table_in(root, "limits"));
    const toml::node* expect = root.get("expect");
    // [expect] in single brackets is a table, not an array, and so ends up null here like an
    // absent key.
    const toml::array* checks = expect != nullptr ? expect->as_array() : nullptr;
    if (checks == nullptr || checks->empty()) {
        throw Fault{"the assignment has no expectation: give one or more, each under [[expect]]",
                    expect != nullptr ? expect->source().begin : toml::source_position{1, 1}};
    }
    for (const toml::node& node : *checks) {
        assignment.checks.push_back(check_in(node));
    }
    return assignment;
}

} // namespace

double Assignment::points() const
{
    // The start value sets the type of the sum. With 0 in place of 0.0 it would be an int, cut
    // after each step, and two checks of 0.5 would add up to 0.
    return std::accumulate(checks.begin(), checks.end(), 0.0,
                           [](double sum, const Check& check) { return sum + check.points; });
}

// Either the whole assignment comes back and `why` is left alone, or nothing does and `why` holds
// the file, the line and the first fault met, in the form "tree.toml:7: ...".
std::optional<Assignment> read_assignment(const std::filesystem::path& file, std::string& why)
{
    try {
        const toml::table root = toml::parse_file(file.string());
        // The readers copy what they need out of the tables, since `root` and its nodes end with
        // this block.
        return assignment_in(root, file);
    } catch (const toml::parse_error& error) {
        why = file.string() + ":" + std::to_string(error.source().begin.line) + ": " + std::string{error.description()};
    } catch (const Fault& fault) {
        why = file.string() + ":" + std::to_string(fault.at.line) + ": " + fault.what;
    }
    return std::nullopt;
}

} // namespace fanout_grade
