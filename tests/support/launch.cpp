// SPDX-License-Identifier: MIT
#include "launch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "child_setup.hpp"

namespace fanout_test {

Pipe make_pipe()
{
    auto pipe = fanout_trace::open_pipe();
    if (!pipe) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    return std::move(*pipe);
}

namespace {

// In the child: the streams on fd 0, 1 and 2, as the tracer puts them.
int install_streams(const StandardStreams& streams)
{
    const int wanted[3] = {streams.in, streams.out, streams.err};
    return fanout_trace::install_streams(wanted);
}

// In the child: signal mask and dispositions survive exec; the program is to
// start as it would from a shell, not with what the test has set up.
int reset_signals()
{
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        return errno;
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    return 0;
}

[[noreturn]] void fail_in_child(int report_fd, int error)
{
    // Nothing more can be done if even this fails: the parent then sees end
    // of file and a child that exited with 127.
    [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// In the child: everything up to exec. Returns 0, or the errno that stops
// the launch.
int prepare_child(const StandardStreams& streams, const LaunchOptions& options)
{
    int error = (options.new_session ? ::setsid() >= 0 : ::setpgid(0, 0) == 0) ? 0 : errno;
    if (error == 0) {
        error = reset_signals();
    }
    if (error == 0) {
        error = install_streams(streams);
    }
    if (error == 0 && options.before_exec) {
        error = options.before_exec();
    }
    return error;
}

} // namespace

Started start(const std::string& path, const StandardStreams& streams, const LaunchOptions& options)
{
    if (options.adopt_orphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_CHILD_SUBREAPER)");
    }
    std::vector<std::string> argv_strings{path};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    auto env_strings = fanout_trace::environment_with(options.env);
    auto argv = fanout_trace::pointers_to(argv_strings);
    auto envp = fanout_trace::pointers_to(env_strings);
    UniqueFd program;
    if (options.exec_from_descriptor) {
        program.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!program) {
            throw std::system_error(errno, std::generic_category(), "open " + path);
        }
    }
    Pipe report = make_pipe();

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        int error = prepare_child(streams, options);
        if (error == 0) {
            if (program) {
                ::fexecve(program.get(), argv.data(), envp.data());
            } else {
                ::execve(path.c_str(), argv.data(), envp.data());
            }
            error = errno;
        }
        fail_in_child(report.write.get(), error);
    }
    // Set the group here too, so that it exists before start returns whatever
    // the order in which parent and child run; a new session is the child's
    // to make, and exists once it has exec'd.
    if (!options.new_session) {
        ::setpgid(pid, pid);
    }
    return Started{pid, std::move(report.read)};
}

void await_exec(Started& started)
{
    int error = 0;
    ssize_t n;
    do {
        n = ::read(started.exec_report.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    started.exec_report.reset();
    if (n > 0) {
        throw std::system_error(error, std::generic_category(), "starting the program");
    }
}

pid_t launch(const std::string& path, const StandardStreams& streams, const LaunchOptions& options)
{
    Started started = start(path, streams, options);
    await_exec(started);
    return started.pid;
}

} // namespace fanout_test
