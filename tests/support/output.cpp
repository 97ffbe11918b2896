// SPDX-License-Identifier: MIT
#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>

namespace fanout_test {

namespace {

// Builds each kind of standard output that a run can be given and reads back what was written to
// it. A sink holds the program's end and, depending on the kind, a live end or a file of its own.
// The caller passes the program's end on, closes its own copy, drains the live end until its end,
// and then hands the drained text to the sink, which returns it as the program wrote it. A failing
// system call throws with its errno.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd open_or_fail(const char* path, int flags, const char* what, mode_t mode = 0)
{
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        fail(what);
    }
    return UniqueFd{fd};
}

// An unnamed regular file in the temporary directory: gone with its last
// descriptor, so a failed test leaves no file behind.
UniqueFd temporary_file()
{
    // An empty TMPDIR counts as unset. O_TMPFILE takes a directory, not a file name.
    const char* dir = std::getenv("TMPDIR");
    return open_or_fail(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR, "open(O_TMPFILE)", 0600);
}

// Reads by explicit offset because the file position is shared with the program's duplicate
// descriptor and stands wherever the last write left it; a plain read would start there.
std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("pread");
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

} // namespace

std::string_view to_string(Stdout kind)
{
    switch (kind) {
    case Stdout::pipe:
        return "pipe";
    case Stdout::regular_file:
        return "regular_file";
    case Stdout::terminal:
        return "terminal";
    case Stdout::closed:
        return "closed";
    case Stdout::full_device:
        return "full_device";
    case Stdout::reader_gone:
        return "reader_gone";
    }
    return "unknown";
}

OutputSink::OutputSink(Stdout kind) : kind_(kind)
{
    switch (kind) {
    case Stdout::pipe: {
        Pipe p = make_pipe();
        live_end_ = std::move(p.read);
        program_end_ = std::move(p.write);
        break;
    }
    case Stdout::regular_file:
        file_ = temporary_file();
        // A duplicate, so that closing the program's end leaves file_ open for reading back. The 3
        // keeps the new descriptor clear of fds 0 to 2.
        program_end_ = UniqueFd{::fcntl(file_.get(), F_DUPFD_CLOEXEC, 3)};
        if (!program_end_) {
            fail("fcntl(F_DUPFD_CLOEXEC)");
        }
        break;
    case Stdout::terminal: {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        live_end_ = UniqueFd{master};
        program_end_ = UniqueFd{slave};
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        break;
    }
    // No end is opened, so program_end gives -1 and the program starts with fd 1 closed.
    case Stdout::closed:
        break;
    case Stdout::full_device:
        // Opening succeeds; it is each write to this device that fails, with ENOSPC.
        program_end_ = open_or_fail("/dev/full", O_WRONLY, "open(/dev/full)");
        break;
    case Stdout::reader_gone:
        // The read end is closed with the rest of the new pipe right here,
        // before the program starts.
        program_end_ = make_pipe().write;
        break;
    }
}

std::string OutputSink::text(std::string drained) const
{
    if (kind_ == Stdout::regular_file) {
        return read_all(file_.get());
    }
    if (kind_ != Stdout::terminal) {
        return drained;
    }
    std::string text;
    for (std::size_t i = 0; i < drained.size(); ++i) {
        // Only a CR directly before a line feed is dropped. If the program writes "a\r\n", the
        // terminal makes it "a\r\r\n": the first CR is followed by another CR and stays, the
        // second goes, and "a\r\n" comes back.
        if (drained[i] == '\r' && i + 1 < drained.size() && drained[i + 1] == '\n') {
            continue;
        }
        text += drained[i];
    }
    return text;
}

bool drain(const std::vector<int>& fds, std::vector<std::string>& into, const Deadline& deadline)
{
    into.resize(fds.size());
    std::vector<pollfd> open;
    // Runs parallel to open: index[k] is the position in fds and into that open[k] came from. Both
    // must be erased together, or text would land in the wrong string.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) {
            open.push_back(pollfd{fds[i], POLLIN, 0});
            index.push_back(i);
        }
    }
    while (!open.empty()) {
        const int ready = ::poll(open.data(), open.size(), deadline.remaining_ms());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            fail("poll");
        }
        // Zero from poll means that time ran out; what was read so far stays in the strings.
        if (ready == 0) {
            return false;
        }
        // Goes backwards so that erasing entry k moves only entries already visited.
        for (std::size_t k = open.size(); k-- > 0;) {
            // Any event leads to a read, not POLLIN alone: a hang-up may come without it, and the
            // read then tells the end.
            if (open[k].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(open[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[index[k]].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == EIO) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
                index.erase(index.begin() + static_cast<std::ptrdiff_t>(k));
            } else if (errno != EINTR && errno != EAGAIN) {
                fail("read");
            }
        }
    }
    return true;
}

} // namespace fanout_test
