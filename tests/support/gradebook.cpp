// SPDX-License-Identifier: MIT
// fanout-grade run by a test, and the gradebook it wrote, read back.
#include "gradebook.hpp"

#include <algorithm>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "file_contents.hpp"

namespace fanout_test {

namespace {

// The fields of each record, quotes undone.
std::vector<std::vector<std::string>> records_of(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
                field += '"';
                ++at;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
        } else if (c == '\n') {
            record.push_back(field);
            field.clear();
            records.push_back(record);
            record.clear();
        } else {
            field += c;
        }
    }
    return records;
}

} // namespace

RunResult run_fanout_grade(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    LaunchOptions options;
    options.args = args;
    options.env = env;
    options.env.push_back(no_leak_check);
    return run_program(FANOUT_GRADE_EXECUTABLE, Stdout::pipe, options);
}

std::vector<pid_t> children_left()
{
    std::vector<pid_t> left;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream stat{entry.path() / "stat"};
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields{text.substr(close + 1)};
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid()) {
            left.push_back(std::stoi(name));
        }
    }
    for (const pid_t pid : left) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return left;
}

Gradebook read_gradebook(const std::filesystem::path& file)
{
    Gradebook book;
    book.text = file_contents(file.string());
    auto records = records_of(book.text);
    if (records.empty()) {
        return book;
    }
    book.header = records.front();
    for (std::size_t at = 1; at < records.size(); ++at) {
        book.rows[records[at].front()] = records[at];
    }
    return book;
}

} // namespace fanout_test
