// SPDX-License-Identifier: MIT
// The calls that a fixture's source marks, read from its text.
#include "marked_calls.hpp"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fanout_test {

namespace {

// Scans a source line by line for code with a trailing "makes:" or "writes:" comment and turns
// each further word of that comment into one record. The word itself gives the name, the function
// and the places; a whole-word search in the code before the comment gives the columns. A word
// with no matching call on its line throws, so comment and code cannot drift apart unnoticed.
bool is_name_char(char c)
{
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Where the `occurrence`-th (from 0) whole word `name` begins in `code`, from 0.
std::size_t word_at(const std::string& code, const std::string& name, int occurrence)
{
    for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
        const bool starts = at == 0 || !is_name_char(code[at - 1]);
        const bool ends = at + name.size() == code.size() || !is_name_char(code[at + name.size()]);
        // The count goes down only at whole words, because && stops early. For "fork", occurrence
        // 0, in "vfork(); fork();" the hit at 1 is passed over uncounted and 9 is returned.
        if (starts && ends && occurrence-- == 0) {
            return at;
        }
    }
    throw std::runtime_error("the marked call " + name + " is not on its line: " + code);
}

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::istringstream in{text};
    for (std::string part; std::getline(in, part, by);) {
        parts.push_back(part);
    }
    return parts;
}

} // namespace

std::vector<MarkedCall> marked_calls(const std::string& path)
{
    std::ifstream source{path};
    if (!source) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<MarkedCall> calls;
    int number = 0;
    for (std::string text; std::getline(source, text);) {
        ++number;
        const auto comment = text.find("// ");
        // The second test drops lines that are nothing but a comment, as those have no code to
        // search.
        if (comment == std::string::npos || comment == text.find_first_not_of(' ')) {
            continue; // no comment after code
        }
        const std::string code = text.substr(0, comment);
        std::istringstream words{text.substr(comment + 3)};
        std::string kind;
        words >> kind;
        if (kind != "makes:" && kind != "writes:") {
            continue;
        }
        // Counts start afresh on each line, so a name's second mention in a comment asks word_at
        // for occurrence 1.
        std::map<std::string, int> seen;
        for (std::string word; words >> word;) {
            MarkedCall call;
            call.line = number;
            call.writes = kind == "writes:";
            const auto arrow = word.find('>');
            // For "child=fork>3,7.0" this keeps "child=fork", later split into name "child" and
            // function "fork", with places "3" and "7.0". Without an arrow, npos as the length
            // keeps the whole word.
            const std::string named = word.substr(0, arrow);
            if (arrow != std::string::npos) {
                call.places = split(word.substr(arrow + 1), ',');
            }
            const auto equals = named.find('=');
            call.name = named.substr(0, equals);
            call.function = equals == std::string::npos ? call.name : named.substr(equals + 1);
            const std::size_t at = word_at(code, call.name, seen[call.name]++);
            call.name_column = static_cast<int>(at) + 1;
            call.parenthesis_column = static_cast<int>(code.find('(', at)) + 1;
            calls.push_back(call);
        }
    }
    return calls;
}

} // namespace fanout_test
