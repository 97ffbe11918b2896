// SPDX-License-Identifier: MIT
// A class graded: each submission built, run and judged by a worker process
// of its own, several at once, and the class's files written from their
// grades.
#include "grader.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "grade_outputs.hpp"
#include "score.hpp"
#include "trace_run.hpp"

namespace fanout_grade {

namespace {

namespace fs = std::filesystem;

constexpr int full_marks = 0;
constexpr int points_lost = 1;
constexpr int grader_failed = 125;

// The environment of the compiler and of the run: the grader's PATH and
// locale, a home and a temporary folder of the run's own, and nothing else
// of the grader's, whose variables may hold what a student's program has
// no business reading.
std::vector<std::string> environment_for(const fs::path& folder)
{
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    env.push_back(std::string{"PATH="} + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"));
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string{name} + "=" + value);
        }
    }
    env.push_back("HOME=" + folder.string());
    env.push_back("TMPDIR=" + folder.string());
    return env;
}

fs::path feedback_folder(const Settings& settings, const Submission& submission)
{
    return settings.output / "feedback" / submission.student;
}

// The worker: one submission built, run, judged and its feedback written.
// Its own session, away from the terminal's signals; the subreaper of all
// that its programs leave behind; standard input from /dev/null.
[[noreturn]] void work_on(const Assignment& assignment, const Submission& submission, const Settings& settings,
                          const fs::path& folder)
{
    ::setsid();
    become_keeper();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
        ::dup2(null, 0);
        ::close(null);
    }
    std::error_code error;
    fs::create_directory(folder, error);
    ::chmod(folder.c_str(), 0700);
    Workplace place{folder, settings.as, environment_for(folder)};
    const Built built = build_submission(assignment, submission, place);
    std::optional<Traced> traced;
    if (built.result == Built::Result::built && !stop_asked()) {
        traced = trace_submission(assignment, built, place, settings.tracer);
    }
    if (stop_asked()) {
        fs::remove_all(folder, error);
        std::_Exit(EXIT_FAILURE);
    }
    const Grade grade = grade_of(assignment, submission.student, built, traced ? &*traced : nullptr);
    const fs::path feedback = feedback_folder(settings, submission);
    fs::remove_all(feedback, error);
    std::string why;
    const bool written = write_feedback(feedback, assignment, grade, built, traced ? &*traced : nullptr, why);
    if (!written) {
        std::fprintf(stderr, "fanout-grade: %s\n", why.c_str());
    }
    if (traced && traced->still_there > 0) {
        std::fprintf(stderr, "fanout-grade: %zu processes of %s's run could not be ended\n", traced->still_there,
                     submission.student.c_str());
    }
    fs::remove_all(folder, error);
    std::fflush(stderr);
    std::_Exit(written ? EXIT_SUCCESS : EXIT_FAILURE);
}

// A grade for a submission whose worker gave none.
Grade failed_grade(const Assignment& assignment, const Submission& submission, const std::string& why)
{
    Built none;
    none.messages = why;
    return grade_of(assignment, submission.student, none, nullptr);
}

Grade grade_read_back(const Assignment& assignment, const Submission& submission, const Settings& settings, int status)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return failed_grade(assignment, submission,
                            WIFSIGNALED(status)
                                ? "fanout-grade's worker died of signal " + std::to_string(WTERMSIG(status))
                                : "fanout-grade's worker could not write the feedback");
    }
    std::ifstream file{feedback_folder(settings, submission) / "grade.json"};
    const nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
    try {
        return grade_from_json(json);
    } catch (const nlohmann::json::exception&) {
        return failed_grade(assignment, submission, "fanout-grade's worker left no grade to read");
    }
}

void show_progress(const Settings& settings, std::size_t done, std::size_t total, std::size_t running)
{
    if (settings.progress) {
        std::fprintf(stderr, "\r\033[Kfanout-grade: %zu of %zu graded, %zu running", done, total, running);
        std::fflush(stderr);
    }
}

bool write_text(const fs::path& path, const std::string& text)
{
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << text;
    file.close();
    if (!file) {
        std::fprintf(stderr, "fanout-grade: cannot write %s\n", path.c_str());
    }
    return static_cast<bool>(file);
}

// The class's files, and a line a student on standard output.
bool write_class(const Assignment& assignment, const std::vector<Submission>& submissions,
                 const std::vector<Grade>& grades, const Settings& settings)
{
    bool fine = write_text(settings.output / "grades.csv", gradebook_csv(assignment, grades));
    if (settings.page == Page::html) {
        fine = write_text(settings.output / "class.html", class_page(assignment, grades)) && fine;
    }
    // One submission, as a service that grades one container a submission
    // runs it: its results where Gradescope and a CI job look for them.
    if (submissions.size() == 1) {
        std::error_code error;
        const fs::path feedback = feedback_folder(settings, submissions[0]);
        fs::remove(settings.output / "results.json", error);
        if (fs::exists(feedback / "results.json")) {
            fs::copy_file(feedback / "results.json", settings.output / "results.json",
                          fs::copy_options::overwrite_existing, error);
        }
        fine = write_text(settings.output / "summary.md", ci_summary(assignment, grades[0])) && fine && !error;
    }
    for (const Grade& grade : grades) {
        std::string line = grade.student + ": " + points_text(grade.points) + " of " + points_text(grade.most) + ", " +
                           status_text(grade.status);
        if (!grade.why.empty() && grade.status != Status::graded) {
            line += ": " + grade.why.substr(0, grade.why.find('\n'));
        }
        std::printf("%s\n", line.c_str());
    }
    if (submissions.size() == 1) {
        std::printf("\n%s", verdict_text(grades[0]).c_str());
    }
    std::fflush(stdout);
    return fine;
}

// Whether `as` may pass through each folder above `path` and into it, or
// run it: the permission bits that apply to that user, by owner, group or
// others.
bool reachable_by(const fs::path& path, const Identity& as)
{
    for (fs::path at = fs::absolute(path); !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0) {
            return false;
        }
        const mode_t bit = info.st_uid == as.uid ? S_IXUSR : info.st_gid == as.gid ? S_IXGRP : S_IXOTH;
        if ((info.st_mode & bit) == 0) {
            return false;
        }
        if (at == at.root_path()) {
            break;
        }
    }
    return true;
}

// The signals that the class's loop waits for: a worker's end, and those
// that stop the grading. Blocked while it lives.
class Signals {
public:
    Signals()
    {
        sigemptyset(&set_);
        for (const int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&set_, signal);
        }
        ::sigprocmask(SIG_BLOCK, &set_, nullptr);
    }
    const sigset_t& set() const { return set_; }

private:
    sigset_t set_{};
};

// A folder of the grading's own for the builds and runs, under the
// grader's temporary folder; the user the runs go as may pass through it to
// its own folder, and no further. Nothing, having said why, where it
// cannot be made or reached.
std::optional<fs::path> work_folder(const Settings& settings)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string{tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"} + "/fanout-grade.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "fanout-grade: cannot make a folder for the runs, %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    const fs::path work{pattern};
    if (!settings.as) {
        return work;
    }
    ::chmod(work.c_str(), 0711);
    const std::vector<fs::path> needed{work, settings.tracer};
    const auto unreachable = std::find_if(
        needed.begin(), needed.end(), [&settings](const fs::path& path) { return !reachable_by(path, *settings.as); });
    if (unreachable == needed.end()) {
        return work;
    }
    std::fprintf(stderr,
                 "fanout-grade: the user %s, who runs the submissions, cannot reach %s; give it a way there (or set "
                 "TMPDIR to a folder that it can pass through, such as /tmp)\n",
                 settings.as->name.c_str(), unreachable->c_str());
    std::error_code error;
    fs::remove_all(work, error);
    return std::nullopt;
}

// The class in workers, `settings.jobs` at once, each submission's grade
// in its place as its worker ends.
class Workers {
public:
    Workers(const Assignment& assignment, const std::vector<Submission>& submissions, const Settings& settings,
            fs::path work)
        : assignment_(assignment), submissions_(submissions), settings_(settings), work_(std::move(work)),
          grades_(submissions.size())
    {
    }

    // Grades them all; the signal that stopped it, or 0.
    int run()
    {
        while ((next_ < submissions_.size() && stopped_by_ == 0) || !running_.empty()) {
            start_more();
            show_progress(settings_, done_, submissions_.size(), running_.size());
            if (!running_.empty()) {
                wait_for_one();
            }
        }
        if (settings_.progress) {
            std::fprintf(stderr, "\r\033[K");
        }
        return stopped_by_;
    }

    const std::vector<Grade>& grades() const { return grades_; }

private:
    void start_more()
    {
        while (stopped_by_ == 0 && next_ < submissions_.size() && running_.size() < settings_.jobs) {
            std::fflush(nullptr);
            const pid_t worker = ::fork();
            if (worker == 0) {
                work_on(assignment_, submissions_[next_], settings_, work_ / std::to_string(next_));
            }
            if (worker < 0) {
                const std::string why = std::string{"cannot start a worker: "} + std::strerror(errno);
                grades_.at(next_) = failed_grade(assignment_, submissions_[next_], why);
                ++done_;
            } else {
                running_[worker] = next_;
            }
            ++next_;
        }
    }

    void wait_for_one()
    {
        siginfo_t info{};
        if (::sigwaitinfo(&signals_.set(), &info) > 0 && info.si_signo != SIGCHLD && stopped_by_ == 0) {
            stopped_by_ = info.si_signo;
            for (const auto& [worker, at] : running_) {
                ::kill(worker, SIGTERM);
            }
        }
        for (int status = 0;;) {
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended <= 0) {
                return;
            }
            if (const auto found = running_.find(ended); found != running_.end()) {
                grades_[found->second] = grade_read_back(assignment_, submissions_[found->second], settings_, status);
                running_.erase(found);
                ++done_;
            }
        }
    }

    const Assignment& assignment_;
    const std::vector<Submission>& submissions_;
    const Settings& settings_;
    const fs::path work_;
    const Signals signals_;
    std::vector<Grade> grades_;
    std::map<pid_t, std::size_t> running_;
    std::size_t next_ = 0;
    std::size_t done_ = 0;
    int stopped_by_ = 0;
};

int status_of(const std::vector<Grade>& grades, bool written)
{
    bool failed = !written;
    bool full = true;
    for (const Grade& grade : grades) {
        failed = failed || grade.status == Status::grader_failed;
        full = full && grade.status == Status::graded && grade.points == grade.most;
    }
    return failed ? grader_failed : full ? full_marks : points_lost;
}

} // namespace

int grade_class(const Assignment& assignment, const std::vector<Submission>& submissions, const Settings& settings)
{
    std::error_code error;
    fs::create_directories(settings.output / "feedback", error);
    if (error) {
        std::fprintf(stderr, "fanout-grade: cannot make %s: %s\n", (settings.output / "feedback").c_str(),
                     error.message().c_str());
        return grader_failed;
    }
    const auto work = work_folder(settings);
    if (!work) {
        return grader_failed;
    }
    Workers workers{assignment, submissions, settings, *work};
    const int stopped_by = workers.run();
    fs::remove_all(*work, error);
    if (stopped_by != 0) {
        std::fprintf(stderr, "fanout-grade: stopped by %s; nothing written\n", strsignal(stopped_by));
        std::signal(stopped_by, SIG_DFL);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, stopped_by);
        ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        ::raise(stopped_by);
        return 128 + stopped_by;
    }
    return status_of(workers.grades(), write_class(assignment, submissions, workers.grades(), settings));
}

} // namespace fanout_grade
