// SPDX-License-Identifier: MIT
// A student's submission, and the building of it.
#include "submission_build.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace fanout_grade {

namespace {

namespace fs = std::filesystem;

// The suffixes of the sources that each language compiles.
bool is_source(const fs::path& file, const std::string& language)
{
    // Only the last suffix counts, with its dot and its case: "list.test.c" has ".c", while
    // "main.C" is a C++ source and not a C one.
    const std::string suffix = file.extension().string();
    if (language == "c") {
        return suffix == ".c";
    }
    // Any language other than "c" is treated as C++.
    return suffix == ".cc" || suffix == ".cpp" || suffix == ".cxx" || suffix == ".C" || suffix == ".c++";
}

// The user that runs the submission owns its copy, so that the compiler and
// the program can write beside it.
void give_to(const fs::path& folder, const std::optional<Identity>& as)
{
    if (!as) {
        return;
    }
    // lchown changes a symbolic link itself and not what it points to. The copy keeps the
    // submission's links as links, and following one would change the owner of a file outside the
    // folder.
    [[maybe_unused]] const int done = ::lchown(folder.c_str(), as->uid, as->gid);
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        [[maybe_unused]] const int each = ::lchown(entry.path().c_str(), as->uid, as->gid);
    }
}

// Used for the command line shown in the feedback; the compiler itself gets its arguments
// unquoted. A single quote closes the quoting, is escaped and opens it again, so it's becomes
// 'it'\''s'.
std::string quoted_for_shell(const std::string& word)
{
    // The empty word is tested apart because the search finds nothing wrong in it either, and
    // unquoted it would vanish from the command line; it is written as ''.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.,/=+:") ==
            std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string{"'\\''"} : std::string{c};
    }
    return quoted + "'";
}

} // namespace

// All or nothing: the first path that cannot be used ends the call, and the submissions gathered
// before it are dropped.
std::optional<std::vector<Submission>> submissions_of(const std::vector<std::string>& paths, std::string& why)
{
    std::vector<Submission> submissions;
    std::map<std::string, std::string> seen;
    for (const std::string& given : paths) {
        std::error_code error;
        const fs::path path{given};
        // With the error argument a path that does not exist does not throw; it gives a status
        // that is neither file nor folder and is refused below.
        const auto status = fs::status(path, error);
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            why = "the submission " + given + " is neither a file nor a folder";
            return std::nullopt;
        }
        // Made absolute and normalized so that "." takes the name of the current folder. A
        // trailing slash leaves the last component empty, so for "work/ann/" the name comes from
        // the parent path, which ends in "ann".
        const fs::path named = fs::absolute(path).lexically_normal();
        const fs::path last = named.has_filename() ? named : named.parent_path();
        // A folder keeps its whole name, while a file loses its last suffix only: "ann.v2.c" is
        // graded as "ann.v2".
        std::string student = fs::is_directory(status) ? last.filename().string() : last.stem().string();
        // The root folder "/", for example, has no last component and ends here.
        if (student.empty() || student == "." || student == "..") {
            why = "the submission " + given + " has no name to file its grade under";
            return std::nullopt;
        }
        // try_emplace leaves an existing entry alone, so at->second is still the earlier path for
        // the message. The file "ann.c" and the folder "ann" collide here, as does one path given
        // twice.
        if (const auto [at, added] = seen.try_emplace(student, given); !added) {
            why = "the submissions " + at->second + " and " + given;
            why.append(" would both be graded as '").append(student).append("'; give each student's a name of its own");
            return std::nullopt;
        }
        submissions.push_back(Submission{student, named});
    }
    return submissions;
}

std::optional<std::filesystem::path> program_in_path(const std::string& name)
{
    // A name with a slash is not checked for existence here; a wrong one shows only when it is
    // run.
    if (name.find('/') != std::string::npos) {
        return fs::absolute(name);
    }
    const char* path = std::getenv("PATH");
    std::istringstream folders{path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"};
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry in PATH stands for the current folder.
        const fs::path candidate = fs::path{folder.empty() ? "." : folder} / name;
        std::error_code error;
        // Folders usually carry the execute permission too, so access alone would accept one of
        // that name.
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return fs::absolute(candidate);
        }
    }
    return std::nullopt;
}

// The result starts as grader_failed, and each early return that does not set it blames the
// grader: a failed copy, a missing compiler, a compiler that cannot be started. Only a submission
// without sources, a build over its time or a compile without a program becomes does_not_compile.
Built build_submission(const Assignment& assignment, const Submission& submission, const Workplace& place)
{
    Built built;
    std::error_code error;
    const fs::path source_folder = place.folder / "src";
    fs::create_directories(source_folder, error);
    if (fs::is_directory(submission.path)) {
        fs::copy(submission.path, source_folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    } else {
        fs::copy(submission.path, source_folder / submission.path.filename(), fs::copy_options::copy_symlinks, error);
    }
    if (error) {
        built.messages = "cannot copy the submission " + submission.path.string() + ": " + error.message();
        return built;
    }
    std::vector<std::string> sources;
    // Only the top level of the folder is searched. Files in subfolders are copied, so includes
    // can find them, but are not compiled on their own.
    for (const auto& entry : fs::directory_iterator(source_folder, error)) {
        if (entry.is_regular_file() && is_source(entry.path(), assignment.build.language)) {
            sources.push_back(entry.path().filename().string());
        }
    }
    // Folders are listed in no particular order; sorting gives the same command line in every
    // grading.
    std::sort(sources.begin(), sources.end());
    // Must follow the copying, so that the new files are covered, and come before the compile,
    // which runs as that user and writes a.out into this folder.
    give_to(place.folder, place.as);
    // Looked up before the sources are counted, so a machine without the compiler is the grader's
    // failure even for an empty submission.
    const auto compiler = program_in_path(assignment.build.compiler);
    if (!compiler) {
        built.messages = "the compiler " + assignment.build.compiler + " is not in PATH on the grader's machine";
        return built;
    }
    if (sources.empty()) {
        built.result = Built::Result::does_not_compile;
        built.messages = std::string{"the submission holds no source file of "} +
                         (assignment.build.language == "c" ? "C (.c)" : "C++ (.cc, .cpp, .cxx, .C or .c++)");
        return built;
    }
    built.program = place.folder / "a.out";
    ChildPlan compile;
    compile.argv.push_back(compiler->string());
    compile.argv.insert(compile.argv.end(), assignment.build.flags.begin(), assignment.build.flags.end());
    compile.argv.insert(compile.argv.end(), sources.begin(), sources.end());
    compile.argv.insert(compile.argv.end(), {"-o", built.program.string()});
    compile.env = place.env;
    // The sources are listed by bare file name, so the compiler has to run in their folder.
    compile.dir = source_folder;
    compile.input = "/dev/null";
    compile.as = place.as;
    compile.seconds = assignment.limits.build_seconds;
    built.command = assignment.build.compiler;
    // Leaves out the first argument, the compiler's full path, and the last two, "-o" and the
    // program's full path. For gcc with -Wall and a.c the feedback shows "gcc -Wall a.c -o a.out",
    // without the grader's folders.
    for (std::size_t at = 1; at + 2 < compile.argv.size(); ++at) {
        built.command.append(" ").append(quoted_for_shell(compile.argv[at]));
    }
    built.command += " -o a.out";
    const ChildEnd end = run_confined(compile);
    // Kept for a successful build too, so warnings are not lost.
    built.messages = end.err + end.out;
    if (!end.started) {
        built.messages = "cannot run the compiler " + compiler->string() + ": " + end.start_error;
        return built;
    }
    if (end.timed_out) {
        built.result = Built::Result::does_not_compile;
        built.messages += "the compiler did not finish within the build time of the assignment\n";
        return built;
    }
    // The exit status means something only if the compiler exited normally. The file is checked as
    // well, since a flag such as -fsyntax-only exits with 0 and makes no program.
    const bool made = WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0 && fs::is_regular_file(built.program);
    built.result = made ? Built::Result::built : Built::Result::does_not_compile;
    return built;
}

} // namespace fanout_grade
