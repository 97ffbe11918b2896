// SPDX-License-Identifier: MIT
// What a system call is, and what it wrote or opened, read from the tracee.
#include "system_calls.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "arch.hpp"

namespace fanout_trace {

namespace {

bool is_one_of(std::uint64_t nr, const std::vector<int>& calls)
{
    return std::find(calls.begin(), calls.end(), static_cast<int>(nr)) != calls.end();
}

std::vector<int> joined(std::vector<int> calls, const std::vector<int>& more)
{
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

std::optional<std::uint64_t> read_u64(pid_t pid, std::uint64_t address)
{
    const std::string bytes = read_memory(pid, address, sizeof(std::uint64_t));
    if (bytes.size() < sizeof(std::uint64_t)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Reads through ptrace a word at a time, from aligned words, so that the
// last bytes before an unreadable page can be read: what process_vm_readv
// could not read, where only the tracer's own access is allowed. Returns
// how many bytes it read.
std::size_t peek(pid_t pid, std::uint64_t address, char* into, std::size_t size)
{
    constexpr std::uint64_t word_size = sizeof(long);
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = address + done;
        const std::uint64_t word_at = at - at % word_size;
        errno = 0;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the tracee
        const long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(word_at), nullptr);
        if (errno != 0) {
            break;
        }
        const std::size_t skip = at - word_at;
        const std::size_t take = std::min<std::size_t>(word_size - skip, size - done);
        std::memcpy(into + done, reinterpret_cast<const char*>(&word) + skip, take);
        done += take;
    }
    return done;
}

bool polls_stdin(pid_t pid, std::uint64_t fds, std::uint64_t count)
{
    constexpr std::uint64_t most = 4096;
    const std::string bytes = read_memory(pid, fds, std::min(count, most) * sizeof(pollfd));
    for (std::size_t at = 0; at + sizeof(pollfd) <= bytes.size(); at += sizeof(pollfd)) {
        pollfd entry{};
        std::memcpy(&entry, bytes.data() + at, sizeof entry);
        if (entry.fd == 0) {
            return true;
        }
    }
    return false;
}

// The file descriptor that a reading call reads from, or -1 for none.
int read_source(std::uint64_t nr, const std::uint64_t* args)
{
    switch (nr) {
    case SYS_sendfile:
        return static_cast<int>(args[1]);
    case SYS_read:
    case SYS_readv:
    case SYS_pread64:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_recvmmsg:
    case SYS_splice:
    case SYS_tee:
    case SYS_copy_file_range:
        return static_cast<int>(args[0]);
    default:
        return -1;
    }
}

bool uses_stdin(pid_t pid, std::uint64_t nr, const std::uint64_t* args)
{
    const auto& older = arch::older_calls();
    if (nr == SYS_ppoll || is_one_of(nr, older.poll)) {
        return polls_stdin(pid, args[0], args[1]);
    }
    if (nr == SYS_pselect6 || is_one_of(nr, older.select)) {
        // Bit 0 of the first word of the read set stands for fd 0.
        return args[0] > 0 && args[1] != 0 && (read_u64(pid, args[1]).value_or(0) & 1U) != 0;
    }
    if (nr == SYS_epoll_ctl) {
        return (args[1] == EPOLL_CTL_ADD || args[1] == EPOLL_CTL_MOD) && args[2] == 0;
    }
    return read_source(nr, args) == 0;
}

// The buffers of a vector call, as the tracee's ABI lays them out.
std::vector<std::pair<std::uint64_t, std::uint64_t>> buffers(pid_t pid, bool narrow, std::uint64_t address,
                                                             std::uint64_t count)
{
    constexpr std::uint64_t most_buffers = 1024;
    const std::size_t word = narrow ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
    const std::string vector = read_memory(pid, address, std::min(count, most_buffers) * 2 * word);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    for (std::size_t at = 0; at + 2 * word <= vector.size(); at += 2 * word) {
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        // Little-endian: a narrow word is the low half of a wide one.
        std::memcpy(&base, vector.data() + at, word);
        std::memcpy(&length, vector.data() + at + word, word);
        found.emplace_back(base, length);
    }
    return found;
}

// The text of a small file of /proc, or empty.
std::string file_text_of(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text(256, '\0');
    const ssize_t n = fd >= 0 ? ::read(fd, text.data(), text.size()) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// The bytes a copy took from a regular file, read again from that file, as
// the tracee's descriptor reaches it, at the offset the copy read at. A
// pipe's or a socket's bytes are gone once copied, and a device is not
// opened again: their bytes are counted as unread.
std::size_t read_from_file(pid_t pid, const CopySource& source, std::uint64_t size,
                           const std::function<void(std::string_view)>& take)
{
    if (source.fd < 0 || source.offset < 0) {
        return size;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(source.fd);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return size;
    }
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        return size;
    }
    std::string piece(std::size_t{64} * 1024, '\0');
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(file, piece.data(), std::min<std::uint64_t>(piece.size(), size - done),
                                  source.offset + static_cast<std::int64_t>(done));
        if (n <= 0) {
            break;
        }
        take(std::string_view{piece.data(), static_cast<std::size_t>(n)});
        done += static_cast<std::uint64_t>(n);
    }
    ::close(file);
    return size - done;
}

// What sendmsg and sendmmsg give, for each message: its iovec array and,
// for sendmmsg, the bytes the kernel says it sent of it. As x86-64 and its
// kin lay out struct msghdr (msg_iov at 16, msg_iovlen at 24) and struct
// mmsghdr (msg_len at 56, 64 bytes in all).
struct Message {
    std::uint64_t iov = 0;
    std::uint64_t iovlen = 0;
    std::uint64_t length = 0;
};
constexpr std::uint64_t most_messages = 1024;

std::vector<Message> messages(pid_t pid, std::uint64_t address, std::uint64_t count)
{
    constexpr std::size_t header = 56;
    constexpr std::size_t with_length = 64;
    std::vector<Message> found;
    const std::size_t size = count == 1 ? header : with_length;
    const std::string bytes = read_memory(pid, address, std::min(count, most_messages) * size);
    for (std::size_t at = 0; at + header <= bytes.size(); at += size) {
        Message message;
        std::memcpy(&message.iov, bytes.data() + at + 16, sizeof message.iov);
        std::memcpy(&message.iovlen, bytes.data() + at + 24, sizeof message.iovlen);
        if (size == with_length && at + with_length <= bytes.size()) {
            std::uint32_t length = 0;
            std::memcpy(&length, bytes.data() + at + header, sizeof length);
            message.length = length;
        }
        found.push_back(message);
    }
    return found;
}

} // namespace

CallNumber call_number(std::uint32_t arch, std::uint64_t nr)
{
    if (arch == arch::audit_arch()) {
        const auto& older = arch::older_calls();
        if (older.stand_ins && std::any_of(older.names.begin(), older.names.end(), [nr](const auto& call) {
                return static_cast<std::uint64_t>(call.first) == nr;
            })) {
            return CallNumber{arch, nr, -1, false};
        }
        return CallNumber{arch, nr, static_cast<std::int64_t>(nr), false};
    }
    for (const auto& abi : arch::compat_abis()) {
        if (abi.audit_arch != arch) {
            continue;
        }
        const auto known = std::find_if(abi.calls.begin(), abi.calls.end(),
                                        [nr](const auto& call) { return static_cast<std::uint64_t>(call.nr) == nr; });
        return CallNumber{arch, nr, known == abi.calls.end() ? -1 : known->native, abi.narrow};
    }
    return CallNumber{arch, nr, -1, false};
}

std::vector<int> fork_calls()
{
    return joined({SYS_clone, SYS_clone3}, arch::older_calls().fork);
}

std::vector<int> write_calls()
{
    // Every call that puts bytes on a descriptor: from memory, from
    // another descriptor, or onto a socket.
    return {SYS_write,  SYS_writev, SYS_pwrite64, SYS_pwritev, SYS_pwritev2, SYS_sendfile, SYS_copy_file_range,
            SYS_splice, SYS_tee,    SYS_vmsplice, SYS_sendto,  SYS_sendmsg,  SYS_sendmmsg};
}

std::vector<int> stdin_calls()
{
    const auto& older = arch::older_calls();
    return joined(
        joined({SYS_read, SYS_readv, SYS_pread64, SYS_preadv, SYS_preadv2, SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg,
                SYS_splice, SYS_tee, SYS_sendfile, SYS_copy_file_range, SYS_ppoll, SYS_pselect6, SYS_epoll_ctl},
               older.poll),
        older.select);
}

std::vector<int> open_calls()
{
    return joined({SYS_openat, SYS_openat2}, arch::older_calls().open_by_path);
}

std::vector<int> exec_calls()
{
    return {SYS_execve, SYS_execveat};
}

std::vector<int> unseen_output_calls()
{
    return {SYS_io_uring_setup, SYS_io_setup};
}

std::vector<int> wait_calls()
{
    return {SYS_wait4, SYS_waitid};
}

CallKind classify(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    if (call.native < 0) {
        return CallKind::other;
    }
    const auto nr = static_cast<std::uint64_t>(call.native);
    if (is_one_of(nr, arch::older_calls().fork)) {
        return CallKind::fork;
    }
    if (nr == SYS_clone || nr == SYS_clone3) {
        const std::optional<std::uint64_t> flags = nr == SYS_clone ? args[0] : read_u64(pid, args[0]);
        if (!flags) {
            return CallKind::unread_clone;
        }
        return (*flags & CLONE_THREAD) != 0 ? CallKind::thread : CallKind::fork;
    }
    if (is_one_of(nr, write_calls())) {
        return CallKind::write;
    }
    if (is_one_of(nr, open_calls())) {
        return CallKind::open;
    }
    if (is_one_of(nr, wait_calls())) {
        return CallKind::wait;
    }
    if (is_one_of(nr, exec_calls())) {
        return CallKind::exec;
    }
    if (is_one_of(nr, stdin_calls())) {
        return uses_stdin(pid, nr, args) ? CallKind::stdin_use : CallKind::other;
    }
    return CallKind::other;
}

std::uint64_t clone_flags(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    if (call.native == SYS_clone) {
        return args[0];
    }
    return call.native == SYS_clone3 ? read_u64(pid, args[0]).value_or(0) : 0;
}

void keep_traced(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    constexpr std::uint64_t untraced = CLONE_UNTRACED;
    if (call.native == SYS_clone) {
        if ((args[0] & untraced) != 0) {
            arch::set_argument(pid, call.arch, 0, args[0] & ~untraced);
        }
    } else if (call.native == SYS_clone3) {
        // The flags are the first word of struct clone_args. Written through
        // ptrace, which reaches any of the tracee's pages.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the tracee
        auto* const flags = reinterpret_cast<void*>(args[0]);
        errno = 0;
        const auto word = static_cast<std::uint64_t>(::ptrace(PTRACE_PEEKDATA, pid, flags, nullptr));
        if (errno == 0 && (word & untraced) != 0) {
            ::ptrace(PTRACE_POKEDATA, pid, flags, word & ~untraced);
        }
    }
}

std::string call_name(const CallNumber& call)
{
    if (call.arch != arch::audit_arch()) {
        for (const auto& abi : arch::compat_abis()) {
            const auto known = std::find_if(abi.calls.begin(), abi.calls.end(), [&call](const auto& each) {
                return static_cast<std::uint64_t>(each.nr) == call.nr;
            });
            if (abi.audit_arch == call.arch && known != abi.calls.end()) {
                return known->name;
            }
        }
        return "syscall " + std::to_string(call.nr) + " of audit arch " + std::to_string(call.arch);
    }
    const std::uint64_t nr = call.nr;
    static const std::array<std::pair<int, const char*>, 24> names{{
        {SYS_clone, "clone"},
        {SYS_clone3, "clone3"},
        {SYS_write, "write"},
        {SYS_writev, "writev"},
        {SYS_pwrite64, "pwrite64"},
        {SYS_pwritev, "pwritev"},
        {SYS_pwritev2, "pwritev2"},
        {SYS_read, "read"},
        {SYS_readv, "readv"},
        {SYS_pread64, "pread64"},
        {SYS_preadv, "preadv"},
        {SYS_preadv2, "preadv2"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_recvmmsg, "recvmmsg"},
        {SYS_splice, "splice"},
        {SYS_tee, "tee"},
        {SYS_sendfile, "sendfile"},
        {SYS_copy_file_range, "copy_file_range"},
        {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},
        {SYS_epoll_ctl, "epoll_ctl"},
        {SYS_openat, "openat"},
        {SYS_openat2, "openat2"},
    }};
    for (const auto& [number, name] : names) {
        if (static_cast<std::uint64_t>(number) == nr) {
            return name;
        }
    }
    for (const auto& [number, name] : arch::older_calls().names) {
        if (static_cast<std::uint64_t>(number) == nr) {
            return name;
        }
    }
    return "syscall " + std::to_string(nr);
}

std::string sleeping_call_name(long native)
{
    using Named = std::pair<long, const char*>;
    static const Named names[] = {
        {SYS_read, "read"},
        {SYS_readv, "readv"},
        {SYS_write, "write"},
        {SYS_writev, "writev"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},
        {SYS_epoll_pwait, "epoll_pwait"},
        {SYS_futex, "futex"},
        {SYS_rt_sigsuspend, "rt_sigsuspend"},
        {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
        {SYS_accept4, "accept4"},
        {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_openat, "openat"},
        {SYS_flock, "flock"},
        {SYS_fcntl, "fcntl"},
        {SYS_wait4, "wait4"},
        {SYS_waitid, "waitid"},
        {SYS_restart_syscall, "a call that the kernel made again"},
#ifdef SYS_pause
        {SYS_pause, "pause"},
#endif
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
#ifdef SYS_select
        {SYS_select, "select"},
#endif
#ifdef SYS_epoll_wait
        {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_accept
        {SYS_accept, "accept"},
#endif
    };
    const auto* found = std::find_if(std::begin(names), std::end(names),
                                     [native](const Named& named) { return named.first == native; });
    return found != std::end(names) ? std::string{found->second} : "system call " + std::to_string(native);
}

bool ends_by_itself(long native, const std::uint64_t* args)
{
    // Where each call keeps its time out: a pointer (none for ever), or a
    // number of milliseconds (below zero for ever).
    constexpr std::uint64_t futex_command = 127;
    constexpr std::uint64_t futex_wait = 0;
    constexpr std::uint64_t futex_wait_bitset = 9;
    switch (native) {
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
    case SYS_restart_syscall: // what the kernel makes of a timed call that a signal broke into
        return true;
    case SYS_ppoll:
    case SYS_rt_sigtimedwait:
        return args[2] != 0;
    case SYS_pselect6:
    case SYS_epoll_pwait2:
        return args[4] != 0;
    case SYS_epoll_pwait:
        return static_cast<std::int32_t>(args[3]) >= 0;
    case SYS_futex: {
        const std::uint64_t command = args[1] & futex_command;
        return (command == futex_wait || command == futex_wait_bitset) && args[3] != 0;
    }
#ifdef SYS_poll
    case SYS_poll:
        return static_cast<std::int32_t>(args[2]) >= 0;
#endif
#ifdef SYS_select
    case SYS_select:
        return args[4] != 0;
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
        return static_cast<std::int32_t>(args[3]) >= 0;
#endif
    default:
        return false;
    }
}

CopySource copy_source(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    // The source, and where its offset is given, a pointer to it.
    int fd = -1;
    std::uint64_t offset_at = 0;
    switch (call.native) {
    case SYS_sendfile:
        fd = static_cast<int>(args[1]);
        offset_at = args[2];
        break;
    case SYS_copy_file_range:
    case SYS_splice:
        fd = static_cast<int>(args[0]);
        offset_at = args[1];
        break;
    case SYS_tee:
        return CopySource{static_cast<int>(args[0]), -1};
    default:
        return {};
    }
    CopySource source{fd, -1};
    if (offset_at != 0) {
        // A narrow ABI's sendfile takes a 32-bit offset: it is not read.
        if (!call.narrow) {
            source.offset =
                static_cast<std::int64_t>(read_u64(pid, offset_at).value_or(static_cast<std::uint64_t>(-1)));
        }
        return source;
    }
    // No offset given: the copy reads at the descriptor's own position.
    const std::string info = file_text_of("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    if (info.starts_with("pos:")) {
        source.offset = std::strtoll(info.c_str() + 4, nullptr, 10);
    }
    return source;
}

int written_fd(const CallNumber& call, const std::uint64_t* args)
{
    switch (call.native) {
    case SYS_copy_file_range:
    case SYS_splice:
        return static_cast<int>(args[2]);
    case SYS_tee:
        return static_cast<int>(args[1]);
    default:
        return static_cast<int>(args[0]);
    }
}

bool copies_from_stdin(const CallNumber& call, const std::uint64_t* args)
{
    return call.native >= 0 && read_source(static_cast<std::uint64_t>(call.native), args) == 0;
}

std::int64_t bytes_written(pid_t pid, const CallNumber& call, const std::uint64_t* args, std::int64_t result)
{
    if (call.native != SYS_sendmmsg || call.narrow || result <= 0) {
        return result;
    }
    const auto sent = messages(pid, args[1], static_cast<std::uint64_t>(result));
    return std::accumulate(sent.begin(), sent.end(), std::int64_t{0}, [](std::int64_t bytes, const Message& message) {
        return bytes + static_cast<std::int64_t>(message.length);
    });
}

std::size_t read_written(pid_t pid, const CallNumber& call, const std::uint64_t* args, const CopySource& source,
                         std::int64_t written, const std::function<void(std::string_view)>& take)
{
    if (written <= 0) {
        return 0;
    }
    auto left = static_cast<std::uint64_t>(written);
    std::uint64_t unread = 0;
    // One buffer, a piece at a time; the rest of it counted as unread from
    // the first piece that cannot be read whole.
    const auto read_buffer = [&](std::uint64_t address, std::uint64_t size) {
        constexpr std::uint64_t piece = std::uint64_t{64} * 1024;
        for (std::uint64_t done = 0; done < size;) {
            const std::uint64_t want = std::min(piece, size - done);
            const std::string bytes = read_memory(pid, address + done, want);
            take(bytes);
            done += bytes.size();
            if (bytes.size() < want) {
                unread += size - done;
                return;
            }
        }
    };
    // The buffers of an iovec array, in order, up to the count written.
    const auto read_vector = [&](std::uint64_t address, std::uint64_t count) {
        for (const auto& [base, length] : buffers(pid, call.narrow, address, count)) {
            if (left == 0) {
                break;
            }
            const std::uint64_t size = std::min(left, length);
            read_buffer(base, size);
            left -= size;
        }
        return unread + std::exchange(left, 0);
    };
    switch (call.native) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_sendto:
        read_buffer(args[1], left);
        return unread;
    case SYS_sendfile:
    case SYS_copy_file_range:
    case SYS_splice:
    case SYS_tee:
        return read_from_file(pid, source, left, take);
    case SYS_sendmsg:
        if (call.narrow) {
            return left;
        }
        if (const auto message = messages(pid, args[1], 1); !message.empty()) {
            return read_vector(message[0].iov, message[0].iovlen);
        }
        return left;
    case SYS_sendmmsg: {
        if (call.narrow) {
            return left;
        }
        std::size_t missing = 0;
        std::uint64_t total = left;
        for (const auto& message : messages(pid, args[1], std::min<std::uint64_t>(args[2], most_messages))) {
            if (total == 0) {
                break;
            }
            left = std::min<std::uint64_t>(message.length, total);
            total -= left;
            unread = 0;
            missing += read_vector(message.iov, message.iovlen);
        }
        return missing + total;
    }
    default:
        // writev, pwritev, pwritev2 and vmsplice: the buffers in order.
        return read_vector(args[1], args[2]);
    }
}

namespace {

// A path in the tracee's memory, up to its NUL or PATH_MAX bytes.
std::string read_path(pid_t pid, std::uint64_t address)
{
    // A path may end anywhere, even just before a page the tracee cannot
    // read, so it is read in small pieces up to its NUL.
    constexpr std::size_t piece = 256;
    constexpr std::size_t most = 4096;
    std::string path;
    while (path.size() < most) {
        const std::string bytes = read_memory(pid, address + path.size(), piece);
        const auto end = bytes.find('\0');
        path += bytes.substr(0, end);
        if (end != std::string::npos || bytes.size() < piece) {
            break;
        }
    }
    return path;
}

} // namespace

std::string opened_path(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    const bool by_path = is_one_of(static_cast<std::uint64_t>(call.native), arch::older_calls().open_by_path);
    return read_path(pid, by_path ? args[0] : args[1]);
}

std::string exec_path(pid_t pid, const CallNumber& call, const std::uint64_t* args)
{
    if (call.native != SYS_execveat) {
        return read_path(pid, args[0]);
    }
    std::string path = read_path(pid, args[1]);
    if (path.empty() && (args[4] & AT_EMPTY_PATH) != 0) {
        // fexecve: the file that the descriptor is open on.
        return "(file descriptor " + std::to_string(static_cast<int>(args[0])) + ")";
    }
    return path;
}

std::string read_memory(pid_t pid, std::uint64_t address, std::size_t size)
{
    std::string bytes(size, '\0');
    iovec local{bytes.data(), size};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the tracee
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    auto got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (got < size) {
        // Refused, or stopped at an unreadable page: ptrace's own reads may
        // still be allowed to the attached tracer, where a policy forbids
        // process_vm_readv. (Neither reads a process that made itself
        // non-dumpable, unless the tracer has CAP_SYS_PTRACE over it.)
        got += peek(pid, address + got, bytes.data() + got, size - got);
    }
    bytes.resize(got);
    return bytes;
}

bool will_restart(std::int64_t result)
{
    constexpr std::int64_t restartsys = 512;
    constexpr std::int64_t restart_restartblock = 516;
    return result <= -restartsys && result >= -restart_restartblock;
}

std::optional<std::string> pending_write(pid_t pid, int fd, std::size_t size)
{
    std::ifstream file{"/proc/" + std::to_string(pid) + "/syscall"};
    long number = -1;
    std::string fd_text;
    std::string buffer_text;
    std::string count_text;
    if (!(file >> number >> fd_text >> buffer_text >> count_text) || number != SYS_write) {
        return std::nullopt;
    }
    const auto value = [](const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); };
    if (value(fd_text) != static_cast<unsigned long long>(fd)) {
        return std::nullopt;
    }
    return read_memory(pid, value(buffer_text), std::min<std::size_t>(size, value(count_text)));
}

bool at_exit(pid_t pid)
{
    std::ifstream file{"/proc/" + std::to_string(pid) + "/syscall"};
    long number = -1;
    return file >> number && (number == SYS_exit_group || number == SYS_exit);
}

} // namespace fanout_trace
