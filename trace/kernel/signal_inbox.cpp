// SPDX-License-Identifier: MIT
// The signals the tracer waits on, through a signalfd.
#include "signal_inbox.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include <sys/signalfd.h>
#include <unistd.h>

namespace fanout_trace {

namespace {

bool ignored(int signal)
{
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

} // namespace

std::vector<int> ending_signals()
{
    std::vector<int> signals{SIGHUP,    SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                             SIGSTKFLT, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        signals.push_back(signal);
    }
    return signals;
}

SignalInbox::SignalInbox(std::vector<int> stops) : stops_(std::move(stops))
{
    std::erase_if(stops_, ignored);
    // With SIGCHLD ignored the kernel would send none for the tracees.
    ::sigaction(SIGCHLD, nullptr, &child_action_);
    child_ignored_ = child_action_.sa_handler == SIG_IGN;
    if (child_ignored_) {
        std::signal(SIGCHLD, SIG_DFL);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (const int signal : stops_) {
        sigaddset(&set, signal);
    }
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

SignalInbox::~SignalInbox()
{
    fd_.reset();
    // A SIGCHLD still pending would be delivered once unblocked, to a
    // handler the caller may not expect; it has been seen already.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    const timespec now{0, 0};
    while (::sigtimedwait(&child, nullptr, &now) == SIGCHLD) {
    }
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    if (child_ignored_) {
        ::sigaction(SIGCHLD, &child_action_, nullptr);
    }
}

int SignalInbox::take(std::vector<pid_t>* children) const
{
    int stop = 0;
    pid_t sender = 0;
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const auto signal = static_cast<int>(info.ssi_signo);
        if (stop == 0 && std::find(stops_.begin(), stops_.end(), signal) != stops_.end()) {
            stop = signal;
            sender = static_cast<pid_t>(info.ssi_pid);
        } else if (signal == SIGCHLD && children != nullptr) {
            children->push_back(static_cast<pid_t>(info.ssi_pid));
        }
    }
    if (first_stop_ == 0) {
        first_stop_ = stop;
        first_sender_ = sender;
    }
    return stop;
}

} // namespace fanout_trace
