// SPDX-License-Identifier: MIT
#include "doc_samples.hpp"

#include <cctype>
#include <map>
#include <regex>
#include <sstream>

namespace fanout_test {
namespace {

// The heading's words, each with a capital, letters and digits alone.
std::string camel_case(const std::string& title)
{
    std::string name;
    bool upper = true;
    for (const char c : title) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// The block's lines joined where one ends in a backslash, as the shell
// joins them.
std::vector<std::string> logical_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> joined;
    bool goes_on = false;
    for (const std::string& line : lines) {
        if (goes_on) {
            joined.back().append("\n").append(line);
        } else {
            joined.push_back(line);
        }
        goes_on = !line.empty() && line.back() == '\\';
    }
    return joined;
}

std::vector<std::string> script_commands(const std::vector<std::string>& lines)
{
    std::vector<std::string> commands;
    for (const std::string& line : logical_lines(lines)) {
        if (!line.empty() && line.front() != '#') {
            commands.push_back(line);
        }
    }
    return commands;
}

// The "$ " lines, and the lines that a backslash carries them on to.
std::vector<std::string> transcript_commands(const std::vector<std::string>& lines)
{
    std::vector<std::string> commands;
    bool goes_on = false;
    for (const std::string& line : lines) {
        if (goes_on) {
            commands.back().append("\n").append(line);
        } else if (line.starts_with("$ ")) {
            commands.push_back(line.substr(2));
        } else {
            continue;
        }
        goes_on = !line.empty() && line.back() == '\\';
    }
    return commands;
}

// Reads the comment above a block into the sample: false where it is not
// one of the two this file knows.
bool take_comment(const std::string& comment, DocSample& sample)
{
    static const std::regex status{R"(<!-- exit status: (\d+) -->)"};
    static const std::regex not_run{R"(<!-- not run: (.+) -->)"};
    std::smatch match;
    if (std::regex_match(comment, match, status)) {
        sample.status = std::stoi(match[1].str());
        return true;
    }
    if (std::regex_match(comment, match, not_run)) {
        sample.not_run = match[1].str();
        return true;
    }
    return false;
}

} // namespace

std::vector<DocSample> samples_in(const std::string& markdown, const std::string& file, std::string& why)
{
    std::vector<DocSample> found;
    std::map<std::string, int> in_section;
    std::istringstream in{markdown};
    std::string section;
    std::string above; // the line above the one read
    std::size_t number = 0;
    for (std::string line; std::getline(in, line); above = line) {
        ++number;
        if (line.starts_with("#")) {
            section = line.substr(line.find_first_not_of('#'));
            section.erase(0, section.find_first_not_of(' '));
            continue;
        }
        if (!line.starts_with("```")) {
            continue;
        }
        const std::string language = line.substr(3);
        const std::size_t opened = number;
        std::vector<std::string> body;
        bool closed = false;
        for (std::string inner; std::getline(in, inner);) {
            ++number;
            if (inner.starts_with("```")) {
                closed = true;
                break;
            }
            body.push_back(inner);
        }
        const std::string where = file + ":" + std::to_string(opened) + ": ";
        if (!closed) {
            why = where + "the block is never closed";
            return {};
        }
        const bool commented = above.starts_with("<!--");
        if (language != "sh" && language != "console") {
            for (const std::string& text : body) {
                if (text.starts_with("$ ")) {
                    why = where + "a transcript in a ```" + language +
                          " block, which the suite does not run; make it ```console";
                    return {};
                }
            }
            if (commented) {
                why = where + "a comment above a block that is not a sample: " + above;
                return {};
            }
            line.clear(); // the fence closed: no comment stands above what follows
            continue;
        }
        DocSample sample;
        sample.file = file;
        sample.section = section;
        sample.line = opened;
        sample.commands = language == "sh" ? script_commands(body) : transcript_commands(body);
        if (commented && !take_comment(above, sample)) {
            why = where + "the comment above the block is neither <!-- exit status: N --> nor <!-- not run: REASON -->";
            return {};
        }
        if (sample.commands.empty()) {
            why = where + "a ```" + language + " block with no command in it";
            return {};
        }
        const int count = ++in_section[section];
        sample.name = section.empty() ? std::string{"Top"} : camel_case(section);
        if (count > 1) {
            sample.name.append("_").append(std::to_string(count));
        }
        found.push_back(sample);
        line.clear();
    }
    return found;
}

} // namespace fanout_test
