// SPDX-License-Identifier: MIT
#include "doc_samples.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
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
    const std::vector<std::string> joined = logical_lines(lines);
    std::vector<std::string> commands;
    std::copy_if(joined.begin(), joined.end(), std::back_inserter(commands),
                 [](const std::string& line) { return !line.empty() && line.front() != '#'; });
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

// A fenced block of the page, with the heading it stands under and the
// line right above its fence.
struct Block {
    std::string language; // what follows the fence's backticks
    std::string section;
    std::string above;
    std::size_t line = 0; // of the opening fence
    std::vector<std::string> body;
};

// Every fenced block of `markdown`; false, with the reason, where one is
// never closed.
bool blocks_of(const std::string& markdown, std::vector<Block>& blocks, std::string& why)
{
    std::istringstream in{markdown};
    std::string section;
    std::string above;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line); above = line) {
        ++number;
        if (line.starts_with("#")) {
            section = line.substr(line.find_first_not_of('#'));
            section.erase(0, section.find_first_not_of(' '));
        }
        if (!line.starts_with("```")) {
            continue;
        }
        Block block{line.substr(3), section, above, number, {}};
        bool closed = false;
        while (!closed && std::getline(in, line)) {
            ++number;
            closed = line.starts_with("```");
            if (!closed) {
                block.body.push_back(line);
            }
        }
        if (!closed) {
            why = std::to_string(block.line) + ": the block is never closed";
            return false;
        }
        blocks.push_back(block);
        line.clear(); // no comment stands above what follows the block
    }
    return true;
}

// Why a block that is not a sample breaks the rules, or empty.
std::string fault_of_text(const Block& block)
{
    if (std::any_of(block.body.begin(), block.body.end(),
                    [](const std::string& text) { return text.starts_with("$ "); })) {
        return "a transcript in a ```" + block.language + " block, which the suite does not run; make it ```console";
    }
    if (block.above.starts_with("<!--")) {
        return "a comment above a block that is not a sample: " + block.above;
    }
    return "";
}

// The sample that a ```sh or ```console block is; empty `why` where it
// keeps the rules.
DocSample sample_of(const Block& block, std::string& why)
{
    DocSample sample;
    sample.section = block.section;
    sample.line = block.line;
    sample.commands = block.language == "sh" ? script_commands(block.body) : transcript_commands(block.body);
    if (block.above.starts_with("<!--") && !take_comment(block.above, sample)) {
        why = "the comment above the block is neither <!-- exit status: N --> nor <!-- not run: REASON -->";
    } else if (sample.commands.empty()) {
        why = "a ```" + block.language + " block with no command in it";
    }
    return sample;
}

} // namespace

std::vector<DocSample> samples_in(const std::string& markdown, const std::string& file, std::string& why)
{
    std::vector<Block> blocks;
    if (!blocks_of(markdown, blocks, why)) {
        why = file + ":" + why;
        return {};
    }
    std::vector<DocSample> found;
    std::map<std::string, int> in_section;
    for (const Block& block : blocks) {
        const bool sample = block.language == "sh" || block.language == "console";
        std::string fault;
        DocSample taken = sample ? sample_of(block, fault) : DocSample{};
        if (!sample) {
            fault = fault_of_text(block);
        }
        if (!fault.empty()) {
            why = file;
            why.append(":").append(std::to_string(block.line)).append(": ").append(fault);
            return {};
        }
        if (!sample) {
            continue;
        }
        taken.file = file;
        const int count = ++in_section[block.section];
        taken.name = block.section.empty() ? std::string{"Top"} : camel_case(block.section);
        if (count > 1) {
            taken.name.append("_").append(std::to_string(count));
        }
        found.push_back(taken);
    }
    return found;
}

} // namespace fanout_test
