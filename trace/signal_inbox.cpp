// SPDX-License-Identifier: MIT
#include "signal_inbox.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include <sys/signalfd.h>
#include <unistd.h>

namespace fanout_trace {

SignalInbox::SignalInbox(std::vector<int> stops) : stops_(std::move(stops))
{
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
}

int SignalInbox::take() const
{
    int stop = 0;
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const auto signal = static_cast<int>(info.ssi_signo);
        if (std::find(stops_.begin(), stops_.end(), signal) != stops_.end()) {
            stop = signal;
        }
    }
    return stop;
}

} // namespace fanout_trace
