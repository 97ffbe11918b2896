// SPDX-License-Identifier: MIT
#include "input.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace fanout_test {

namespace {

[[noreturn]] void fail(const char* what)
{
    // Reads errno as the failed call left it, so nothing that could change it may come between
    // that call and this one.
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

std::string_view to_string(Stdin kind)
{
    switch (kind) {
    case Stdin::held_open_pipe:
        return "held_open_pipe";
    case Stdin::pipe_with_bytes_waiting:
        return "pipe_with_bytes_waiting";
    case Stdin::terminal:
        return "terminal";
    case Stdin::dev_null:
        return "dev_null";
    }
    return "unknown";
}

InputSource::InputSource(Stdin kind) : kind_(kind)
{
    switch (kind) {
    case Stdin::held_open_pipe:
    case Stdin::pipe_with_bytes_waiting: {
        Pipe p = make_pipe();
        if (kind == Stdin::pipe_with_bytes_waiting) {
            // Far below a pipe's capacity, so the write is whole at once.
            constexpr std::string_view typed = "a line that is already waiting\n";
            if (::write(p.write.get(), typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
                fail("write to the standard input pipe");
            }
        }
        // The test's side keeps the write end open, so a program that reads past what is waiting
        // blocks and does not see end of file.
        program_end_ = std::move(p.read);
        held_end_ = std::move(p.write);
        break;
    }
    case Stdin::terminal: {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        // Both descriptors get an owner at once, so they are closed whatever follows. This openpty
        // call takes no close-on-exec flag, so it is set afterwards on each; without it, a program
        // started later would inherit both ends.
        held_end_ = UniqueFd{master};
        program_end_ = UniqueFd{slave};
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        break;
    }
    case Stdin::dev_null:
        // There is no other end to hold here, so held_end_ is left as it was constructed; a read
        // gets end of file at once.
        program_end_ = UniqueFd{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        if (!program_end_) {
            fail("open(/dev/null)");
        }
        break;
    }
}

} // namespace fanout_test
