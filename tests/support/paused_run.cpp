// SPDX-License-Identifier: MIT
#include "paused_run.hpp"

#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "output.hpp"
#include "trace_command.hpp"

namespace fanout_test {

// Starts fanout-trace at a pseudo-terminal whose master side plays the user, while its standard
// output and error go to two pipes. A test reads the terminal up to some text, types an answer,
// and calls finish at the end, which drains the pipes and reaps the group. Until finish has
// succeeded, a guard stays responsible for the process group.
PausedRun::PausedRun(const std::vector<std::string>& args) : out_(make_pipe()), err_(make_pipe())
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    master_.reset(master);
    UniqueFd slave_end{slave};
    LaunchOptions options;
    options.args = args;
    options.env = {no_leak_check};
    options.new_session = true;
    // Works only because the child has by then called setsid and has the slave side as fd 0: only
    // a session leader can take a controlling terminal.
    options.before_exec = [] { return ::ioctl(0, TIOCSCTTY, 0) == 0 ? 0 : errno; };
    pid_ = launch(fanout_trace_path(), StandardStreams{slave_end.get(), out_.write.get(), err_.write.get()}, options);
    guard_ = std::make_unique<GroupGuard>(pid_);
    // The test's copies of the write ends must go, or the drain in finish would never see end of
    // file.
    out_.write.reset();
    err_.write.reset();
}

std::string PausedRun::read_until(const std::string& text, const Deadline& deadline)
{
    std::string shown;
    while (shown.find(text) == std::string::npos && !deadline.passed()) {
        pollfd ready{master_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop's condition, which checks the
        // deadline again.
        if (::poll(&ready, 1, deadline.remaining_ms()) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
}

void PausedRun::type(const std::string& text) const
{
    ASSERT_EQ(::write(master_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void PausedRun::keep_carriage_returns() const
{
    termios settings{};
    ASSERT_EQ(::tcgetattr(master_.get(), &settings), 0);
    // Clears this one flag in the settings just read, so the terminal's other modes stay as they
    // are.
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ASSERT_EQ(::tcsetattr(master_.get(), TCSANOW, &settings), 0);
}

std::vector<ProcessExit> PausedRun::finish()
{
    // One deadline covers both steps. The pipes are drained before reaping because a process
    // blocked on a full pipe would never exit.
    const auto deadline = Deadline::in(run_bound);
    std::vector<std::string> drained(2);
    EXPECT_TRUE(drain({out_.read.get(), err_.read.get()}, drained, deadline));
    err_text_ = drained[1];
    std::vector<ProcessExit> exits;
    const bool reaped = reap_group(pid_, deadline, exits);
    EXPECT_TRUE(reaped);
    if (reaped) {
        // Otherwise the guard kills what is left as it goes.
        guard_->release();
    }
    return exits;
}

std::vector<pid_t> listed_pids(const std::string& prompt)
{
    std::vector<pid_t> pids;
    // With "processes are alive" on one line and "101, 102" on the next, the result is 101 and
    // 102; stol skips the blank after the comma. Without that heading the list is empty.
    const auto heading = prompt.find("processes are alive");
    if (heading == std::string::npos) {
        return pids;
    }
    std::istringstream list{prompt.substr(prompt.find('\n', heading) + 1)};
    std::string line;
    std::getline(list, line);
    std::istringstream numbers{line};
    for (std::string number; std::getline(numbers, number, ',');) {
        pids.push_back(static_cast<pid_t>(std::stol(number)));
    }
    return pids;
}

} // namespace fanout_test
