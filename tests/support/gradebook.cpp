// SPDX-License-Identifier: MIT
// fanout-grade run by a test, and the gradebook it wrote, read back.
#include "gradebook.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "file_contents.hpp"
#include "trace_command.hpp"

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
            // A doubled quote inside a quoted field stands for one quote, and the second is
            // skipped so that it does not close the field: "a ""b""" is read as a "b". Commas and
            // line feeds in quotes fall through to the last branch as plain text.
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
            // The field goes in before the record does, so even a blank line makes a record of one
            // empty field, and read_gradebook can take front() of each record.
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
    options.env.emplace_back(no_leak_check);
    return run_program(FANOUT_GRADE_EXECUTABLE, Stdout::pipe, options);
}

RunResult run_fanout_grade_at_a_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    LaunchOptions options;
    options.args = args;
    options.env = env;
    options.env.emplace_back(no_leak_check);
    // dup2 returns the new descriptor, 2, when it succeeds. The hook gives 0 for success and the
    // error number otherwise.
    options.before_exec = [] { return ::dup2(1, 2) == 2 ? 0 : errno; };
    return run_program(FANOUT_GRADE_EXECUTABLE, Stdout::terminal, options);
}

namespace {

// Whether the user `uid` of group `gid` may pass through every folder above
// `path` and into it.
bool passes_through(const std::filesystem::path& path, uid_t uid, gid_t gid)
{
    // The climb starts at the path itself, so a program needs its execute bit just as each folder
    // above it needs its search bit.
    for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0) {
            return false;
        }
        // Only one class of bits applies, as in the kernel's own check: an owner without the
        // execute bit is refused even where others have it.
        const mode_t bit = info.st_uid == uid ? S_IXUSR : info.st_gid == gid ? S_IXGRP : S_IXOTH;
        if ((info.st_mode & bit) == 0) {
            return false;
        }
        // The root's parent_path is the root again, so without this stop an absolute path would
        // never become empty and the loop would not end.
        if (at == at.root_path()) {
            break;
        }
    }
    return true;
}

} // namespace

std::string why_nobody_cannot_grade_here()
{
    if (::geteuid() != 0) {
        return "";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        return "the test is root, and there is no user nobody to run the submissions as";
    }
    for (const std::filesystem::path& needed :
         {std::filesystem::path{fanout_trace_path()}, std::filesystem::temp_directory_path()}) {
        // Made absolute so that the climb goes all the way to the root and not just to the start
        // of a relative path.
        if (!passes_through(std::filesystem::absolute(needed), nobody->pw_uid, nobody->pw_gid)) {
            return "the test is root, and nobody, whom the submissions run as, cannot reach " + needed.string();
        }
    }
    return "";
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
        // The command name stands in parentheses and may hold spaces or a ")" itself, so the
        // fields are counted from the last one: "42 (a) b) S 7" gives state S and parent 7. A
        // process that vanished since the listing leaves the text empty and is passed over.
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
    // A child keeps its pid until it is waited for, so the signal cannot reach a newer process.
    // One that has already ended ignores the signal and is just reaped.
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
        // Rows are keyed by their first field, so a second row for the same student replaces the
        // first.
        book.rows[records[at].front()] = records[at];
    }
    return book;
}

} // namespace fanout_test
