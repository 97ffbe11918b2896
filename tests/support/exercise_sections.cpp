// SPDX-License-Identifier: MIT
#include "exercise_sections.hpp"

#include <cctype>
#include <regex>
#include <sstream>

namespace fanout_test {
namespace {

// The section's text after its heading, up to the next "## ".
std::vector<std::pair<std::string, std::string>> sections(const std::string& markdown)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream in{markdown};
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            found.emplace_back(line.substr(3), "");
        } else if (!found.empty()) {
            // std::getline took the line feed off, and the patterns that search this text need it,
            // so it goes back on. Lines before the first heading belong to no section and are
            // dropped.
            found.back().second += line + "\n";
        }
    }
    return found;
}

std::vector<std::string> blocks(const std::string& text, const std::string& language)
{
    std::vector<std::string> found;
    // The language must fill the rest of the fence's line, so "c" does not match a block marked
    // cpp. The lazy group stops at the first closing fence. The regex is a named object because
    // the iterators refer to it throughout the loop.
    const std::regex block{"```" + language + "\n([\\s\\S]*?)```\n"};
    for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// The title's words, each with a capital, and its operators as words, so
// that "fork() && fork()" and "fork(); fork();" differ.
std::string test_name(const std::string& title)
{
    // Operators become words first, then the second loop drops whatever is neither letter nor
    // digit: "fork() && fork()" gives ForkAndFork, and "fork(); fork();" gives ForkThenForkThen.
    std::string words;
    for (std::size_t i = 0; i < title.size(); ++i) {
        const std::string two = title.substr(i, 2);
        if (two == "&&" || two == "||") {
            words += two == "&&" ? " and " : " or ";
            ++i;
        } else {
            words += title[i] == ';' ? std::string{" then "} : std::string(1, title[i]);
        }
    }
    std::string name;
    bool upper = true;
    for (const char c : words) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// The program of a section and the file it goes into; false, with the
// reason, where the section has none.
bool find_program(const std::string& title, const std::string& text, Exercise& exercise, std::string& why)
{
    std::smatch match;
    if (title.rfind("Write it: ", 0) == 0) {
        const auto answer = text.find("<details>");
        const auto programs =
            answer == std::string::npos ? std::vector<std::string>{} : blocks(text.substr(answer), "c");
        const std::regex build{R"(cc (?:-g )?-o \S+ (\S+\.c))"};
        // The answer is sought only from <details> on, so a C block earlier in the section does
        // not count, but the command may stand anywhere in the text. From "cc -g -o fan fan.c" the
        // group takes fan.c.
        if (programs.size() != 1 || !std::regex_search(text, match, build)) {
            why = "\"" + title + "\" has no single ```c answer in <details>, or no `cc -o ... FILE.c` to build it";
            return false;
        }
        exercise.program = programs.front();
        exercise.file = match[1].str();
        return true;
    }
    // EOF counts only at the start of a line, and the body keeps its last line feed. The quotes
    // around EOF stop the shell from expanding the body, so the captured text is what the file
    // will hold.
    const std::regex here{R"(cat > (\S+\.c) <<'EOF'\n([\s\S]*?\n)EOF\n)"};
    if (!std::regex_search(text, match, here)) {
        why = "\"" + title + "\" has no `cat > FILE.c <<'EOF'` here-document";
        return false;
    }
    exercise.file = match[1].str();
    exercise.program = match[2].str();
    return true;
}

// Every --expect= argument of the commands, without the quotes around it.
std::vector<std::string> expectations_in(const std::vector<std::string>& commands)
{
    std::vector<std::string> found;
    const std::regex expect{R"(--expect=('([^']*)'|(\S+)))"};
    for (const auto& command : commands) {
        for (auto it = std::sregex_iterator(command.begin(), command.end(), expect); it != std::sregex_iterator();
             ++it) {
            // Group 2 is the quoted form and group 3 the bare one: --expect='a b' gives a b, and
            // --expect=3 gives 3.
            found.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[3].str());
        }
    }
    return found;
}

} // namespace

std::vector<Exercise> exercises_in(const std::string& markdown, std::string& why)
{
    std::vector<Exercise> found;
    for (const auto& [title, text] : sections(markdown)) {
        if (title.rfind("Write it: ", 0) != 0 && title.rfind("Puzzle: ", 0) != 0) {
            continue;
        }
        Exercise exercise;
        exercise.title = title;
        exercise.name = test_name(title);
        exercise.commands = blocks(text, "sh");
        if (!find_program(title, text, exercise, why)) {
            // One section without a program discards the exercises already found, so a caller
            // cannot go on with part of the list. An empty list with why untouched means that no
            // heading matched.
            return {};
        }
        exercise.expectations = expectations_in(exercise.commands);
        if (exercise.expectations.empty()) {
            why = "\"" + title + "\" gives no --expect check";
            return {};
        }
        found.push_back(exercise);
    }
    return found;
}

} // namespace fanout_test
