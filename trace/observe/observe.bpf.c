// SPDX-License-Identifier: MIT
// The kernel side of --observe: programs on the kernel's tracepoints and
// functions that see the traced program's processes fork, write, ask for
// their parent, exec, end, go to an adopter and be reaped, and hand each
// fact to the reader through a ring buffer. Nothing stops: each program
// runs in the kernel as the event happens and returns.
//
// The run's tree is followed here, from the first process's pid that the
// loader puts in `tracked`: a process is tracked because its parent was,
// never by its name, so that no other process on the machine is recorded.
// What cannot be handed over (the ring is full, the table of processes is
// full) is counted in `lost`, never dropped in silence.
#include "observed_kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "observed_events.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

// From the kernel's headers, which the program is not built against.
#define TS_COMPAT 0x0002U         // thread_info.status: a call of the i386 ABI is under way
#define SIGNAL_GROUP_EXIT 0x0004U // signal_struct.flags: the whole process is exiting
#define CLONE_THREAD 0x00010000ULL
#define SIGCHLD 17
#define SIG_IGN ((void*)1)
#define SA_NOCLDWAIT 0x00000002UL
#define WNOWAIT 0x01000000UL
#define WNOHANG 0x00000001UL
#define WEXITED 0x00000004UL
#define P_PID 1
#define CLD_EXITED 1
#define CLD_DUMPED 3

// A thread of the run, by its tid: the process it belongs to.
struct tracked {
    __u32 tgid;
    __u32 pad;
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536); // the loader sets it from the process limit
    __type(key, __u32);
    __type(value, struct tracked);
} tracked SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, OBSERVED_RING_BYTES);
} events SEC(".maps");

// The processes of the run that have not ended, and the facts that could not
// be handed over. The reader reads both as the run goes. Set by the loader:
// the processes alive at once past which the reader is woken to end the
// run; 0 for no limit.
__s64 live = 0;
__u64 lost = 0;
__s64 most_alive = 0;

static __always_inline void count_lost(void)
{
    __sync_fetch_and_add(&lost, 1);
}

// The reader is woken only where it must act: at the end of the run's last
// process, at a fork past the process limit, and when the ring fills up.
// Every other record waits in the ring, so that the reader does not run
// beside the run it watches, on the processors that the run needs.
static __always_inline __u64 wake_flags(bool must)
{
    if (must || bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) > OBSERVED_RING_BYTES / 4) {
        return BPF_RB_FORCE_WAKEUP;
    }
    return BPF_RB_NO_WAKEUP;
}

static __always_inline void fill_head(struct observed_head* head, __u32 kind, __u32 tgid, __u32 tid)
{
    head->at_ns = bpf_ktime_get_ns();
    head->kind = kind;
    head->tgid = tgid;
    head->tid = tid;
    head->pad = 0;
}

// The status that a wait for the process would receive.
static __always_inline int wait_status_of(struct task_struct* task)
{
    unsigned int flags = BPF_CORE_READ(task, signal, flags);
    return (flags & SIGNAL_GROUP_EXIT) ? BPF_CORE_READ(task, signal, group_exit_code) : BPF_CORE_READ(task, exit_code);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(made, struct task_struct* parent, struct task_struct* child)
{
    __u32 parent_tid = BPF_CORE_READ(parent, pid);
    if (!bpf_map_lookup_elem(&tracked, &parent_tid)) {
        return 0;
    }
    __u32 parent_tgid = BPF_CORE_READ(parent, tgid);
    __u32 child_pid = BPF_CORE_READ(child, pid);
    __u32 child_tgid = BPF_CORE_READ(child, tgid);
    struct tracked entry = {child_tgid, 0};
    if (bpf_map_update_elem(&tracked, &child_pid, &entry, BPF_ANY) != 0) {
        count_lost();
        return 0;
    }
    if (child_tgid == parent_tgid) {
        return 0; // a thread of the same process
    }
    const __s64 alive = __sync_fetch_and_add(&live, 1) + 1;
    struct observed_fork_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    if (!record) {
        count_lost();
        return 0;
    }
    fill_head(&record->head, observed_fork, parent_tgid, parent_tid);
    record->child = child_pid;
    __u32 born_child_of = BPF_CORE_READ(child, real_parent, tgid);
    record->born_child_of = born_child_of == parent_tgid ? 0 : born_child_of;
    bpf_ringbuf_submit(record, wake_flags(most_alive > 0 && alive > most_alive));
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(program_changed, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm)
{
    __u32 tgid = BPF_CORE_READ(task, tgid);
    if (!bpf_map_lookup_elem(&tracked, &tgid)) {
        return 0;
    }
    __u32 old_tid = old_pid;
    if (old_tid != tgid) {
        // A thread called exec and took the leader's pid: its own is gone.
        bpf_map_delete_elem(&tracked, &old_tid);
    }
    struct observed_exec_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    if (!record) {
        count_lost();
        return 0;
    }
    fill_head(&record->head, observed_exec, tgid, tgid);
    record->components = 0;
    record->whole = 0;
    record->pad = 0;
    // The executable's path, from its dentry up through each mount to the
    // root, as /proc/PID/exe would read.
    struct dentry* dentry = BPF_CORE_READ(bprm, file, f_path.dentry);
    struct vfsmount* vfsmount = BPF_CORE_READ(bprm, file, f_path.mnt);
    struct mount* mount = (struct mount*)((char*)vfsmount - bpf_core_field_offset(struct mount, mnt));
    __u32 length = 0;
    for (int step = 0; step < OBSERVED_PATH_DEPTH; ++step) {
        struct dentry* root = BPF_CORE_READ(mount, mnt.mnt_root);
        if (dentry == root) {
            struct mount* up = BPF_CORE_READ(mount, mnt_parent);
            if (up == mount) {
                record->whole = 1;
                break;
            }
            dentry = BPF_CORE_READ(mount, mnt_mountpoint);
            mount = up;
            continue;
        }
        struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
        if (parent == dentry) {
            record->whole = 1;
            break;
        }
        const unsigned char* name = BPF_CORE_READ(dentry, d_name.name);
        barrier_var(length);
        if (length > OBSERVED_PATH_BYTES - 256) {
            break;
        }
        long n = bpf_probe_read_kernel_str(&record->path[length], 256, name);
        if (n <= 0) {
            break;
        }
        length += n;
        record->components += 1;
        dentry = parent;
    }
    record->length = length;
    bpf_ringbuf_submit(record, wake_flags(false));
    return 0;
}

// The adopter that the kernel will hand the children of `task` to as it
// ends: the nearest ancestor in its pid namespace that made itself a child
// subreaper and still has a thread that lives, else the namespace's init.
struct reaper_search {
    struct task_struct* at;
    unsigned int level;
    struct task_struct* found;
};

static long reaper_step(__u32 index, struct reaper_search* search)
{
    struct task_struct* at = search->at;
    if (!at || BPF_CORE_READ(at, pid) == 0 || BPF_CORE_READ(at, thread_pid, level) != search->level) {
        return 1;
    }
    struct signal_struct* signal = BPF_CORE_READ(at, signal);
    if (BPF_CORE_READ_BITFIELD_PROBED(signal, is_child_subreaper) && BPF_CORE_READ(signal, live.counter) > 0) {
        search->found = at;
        return 1;
    }
    search->at = BPF_CORE_READ(at, real_parent);
    return 0;
}

static __always_inline struct task_struct* reaper_of_children(struct task_struct* task)
{
    struct pid* pid = BPF_CORE_READ(task, thread_pid);
    unsigned int level = BPF_CORE_READ(pid, level);
    struct upid* own = (struct upid*)((char*)pid + bpf_core_field_offset(struct pid, numbers) +
                                      (__u64)(level & 31) * bpf_core_type_size(struct upid));
    struct task_struct* init = BPF_CORE_READ(own, ns, child_reaper);
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    if (!BPF_CORE_READ_BITFIELD_PROBED(signal, has_child_subreaper)) {
        return init;
    }
    struct reaper_search search = {BPF_CORE_READ(task, real_parent), level, 0};
    bpf_loop(1U << 16, reaper_step, &search, 0);
    return search.found ? search.found : init;
}

// Whether `parent` ignores SIGCHLD.
static __always_inline bool ignores_sigchld(struct task_struct* parent)
{
    struct sighand_struct* sighand = BPF_CORE_READ(parent, sighand);
    return parent && BPF_CORE_READ(sighand, action[SIGCHLD - 1].sa.sa_handler) == SIG_IGN;
}

// Whether the kernel releases a child of `parent` that ends with
// `exit_signal` at once, as a parent that ignores SIGCHLD or set
// SA_NOCLDWAIT asks.
static __always_inline bool releases_at_once(struct task_struct* parent, int exit_signal)
{
    if (!parent || exit_signal != SIGCHLD) {
        return false;
    }
    struct sighand_struct* sighand = BPF_CORE_READ(parent, sighand);
    unsigned long flags = BPF_CORE_READ(sighand, action[SIGCHLD - 1].sa.sa_flags);
    return ignores_sigchld(parent) || (flags & SA_NOCLDWAIT) != 0;
}

// A thread ends. Where it is the last of its process, the process has
// ended: its status is final, and its children go to an adopter.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(thread_exiting, struct task_struct* task)
{
    __u32 tid = BPF_CORE_READ(task, pid);
    __u32 tgid = BPF_CORE_READ(task, tgid);
    if (!bpf_map_lookup_elem(&tracked, &tid)) {
        return 0;
    }
    if (tid != tgid) {
        bpf_map_delete_elem(&tracked, &tid);
    }
    if (BPF_CORE_READ(task, signal, live.counter) != 0) {
        return 0; // another thread of it lives on
    }
    // Threads that end at once may each find none left: the one that takes
    // the process out of the table tells its end.
    if (bpf_map_delete_elem(&tracked, &tgid) != 0) {
        return 0;
    }
    // The end is counted before its record is in the ring, so that the
    // last one wakes the reader; the reader waits for the ends it has not
    // read yet.
    struct observed_end_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    const bool last = __sync_fetch_and_add(&live, -1) == 1;
    if (!record) {
        count_lost();
        return 0;
    }
    fill_head(&record->head, observed_end, tgid, tid);
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    struct task_struct* parent = BPF_CORE_READ(leader, real_parent);
    struct task_struct* adopter = reaper_of_children(task);
    record->status = wait_status_of(leader);
    record->parent = BPF_CORE_READ(parent, tgid);
    record->autoreaped = releases_at_once(parent, BPF_CORE_READ(leader, exit_signal));
    record->parent_ignores = ignores_sigchld(parent);
    record->adopter = adopter ? BPF_CORE_READ(adopter, tgid) : 0;
    record->adopter_releases = releases_at_once(adopter, SIGCHLD);
    bpf_ringbuf_submit(record, wake_flags(last));
    return 0;
}

// The system calls whose returns are facts of the run, by ABI.
struct calls {
    long fork, vfork, clone, clone3;
    // Each call that puts bytes on a descriptor: from memory, from another
    // descriptor, or onto a socket.
    long write, writev, pwrite64, pwritev, pwritev2, vmsplice, sendto, sendmsg, sendmmsg;
    long sendfile, sendfile64, copy_file_range, splice, tee; // sendfile64 only where the ABI has it
    long io_uring_setup, io_setup;                           // the ways to write that no call's return shows
    long getppid;
    long waitpid, wait4, waitid; // waitpid only where the ABI has it
};

static const struct calls own_calls = {57,  58, 56, 435, 1,   20,  18,  296, 328, 278, 44, 46,
                                       307, 40, -1, 326, 275, 276, 425, 206, 110, -1,  61, 247};
static const struct calls i386_calls = {2,   190, 120, 435, 4,   146, 181, 334, 347, 316, 369, 370,
                                        345, 187, 239, 377, 313, 315, 425, 245, 64,  7,   114, 284};

// Where a call of the write kind takes the bytes it writes from.
enum shape {
    from_buffer,   // one buffer: write, pwrite64, sendto
    from_vector,   // an iovec array: writev, pwritev, pwritev2, vmsplice
    from_message,  // a struct msghdr's iovec array: sendmsg
    from_messages, // each of the struct mmsghdr that sendmmsg sent
    from_elsewhere // another descriptor, whose bytes the kernel side cannot read
};

// A call's arguments, from the registers of the ABI it came through, as
// wide as that ABI's are.
static __always_inline __u64 argument(struct pt_regs* regs, int index, bool i386)
{
    if (i386) {
        unsigned long value = index == 0   ? BPF_CORE_READ(regs, bx)
                              : index == 1 ? BPF_CORE_READ(regs, cx)
                              : index == 2 ? BPF_CORE_READ(regs, dx)
                                           : BPF_CORE_READ(regs, si);
        return (__u32)value;
    }
    return index == 0   ? BPF_CORE_READ(regs, di)
           : index == 1 ? BPF_CORE_READ(regs, si)
           : index == 2 ? BPF_CORE_READ(regs, dx)
                        : BPF_CORE_READ(regs, r10);
}

static __always_inline void fork_failed(__u32 tgid, __u32 tid, long error)
{
    struct observed_fork_failed_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    if (!record) {
        count_lost();
        return;
    }
    fill_head(&record->head, observed_fork_failed, tgid, tid);
    record->error = error;
    record->pad = 0;
    bpf_ringbuf_submit(record, wake_flags(false));
}

static __always_inline void reaped(__u32 tgid, __u32 tid, __u32 child, int status, bool has_status)
{
    struct observed_reap_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    if (!record) {
        count_lost();
        return;
    }
    fill_head(&record->head, observed_reap, tgid, tid);
    record->child = child;
    record->status = status;
    record->has_status = has_status;
    record->pad = 0;
    bpf_ringbuf_submit(record, wake_flags(false));
}

// What a wait call that returned collected: a child's end, unless it found
// none, reported a stop or a continue, or (waitid with WNOWAIT) only looked.
static __always_inline void waited(struct pt_regs* regs, long nr, long result, __u32 tgid, __u32 tid, bool i386,
                                   const struct calls* calls)
{
    if (nr == calls->waitid) {
        __u64 info = argument(regs, 2, i386);
        const __u64 options = argument(regs, 3, i386);
        if (result != 0 || (options & WNOWAIT) != 0) {
            return;
        }
        if (info == 0) {
            // No siginfo to say whom it reaped, if any: the child it asked
            // for, or one of its zombies (0), surely so where it waited.
            if ((options & WEXITED) != 0) {
                const bool named = argument(regs, 0, i386) == P_PID;
                reaped(tgid, tid, named ? argument(regs, 1, i386) : 0, (options & WNOHANG) == 0, false);
            }
            return;
        }
        // siginfo_t: si_signo, si_errno, si_code, then si_pid, si_uid and
        // si_status after padding to the union's alignment.
        int code = 0;
        int fields[3] = {};
        if (bpf_probe_read_user(&code, sizeof code, (const void*)(info + 8)) != 0 ||
            bpf_probe_read_user(fields, sizeof fields, (const void*)(info + (i386 ? 12 : 16))) != 0 || fields[0] <= 0 ||
            code < CLD_EXITED || code > CLD_DUMPED) {
            return;
        }
        int status =
            code == CLD_EXITED ? (fields[2] & 0xff) << 8 : (fields[2] & 0x7f) | (code == CLD_DUMPED ? 0x80 : 0);
        reaped(tgid, tid, fields[0], status, true);
        return;
    }
    if (result <= 0) {
        return;
    }
    __u64 place = argument(regs, 1, i386);
    int status = 0;
    bool has_status = place != 0 && bpf_probe_read_user(&status, sizeof status, (const void*)place) == 0;
    // A stop (low byte 0x7f) or a continue (0xffff): the child lives on.
    if (has_status && ((status & 0xff) == 0x7f || status == 0xffff)) {
        return;
    }
    reaped(tgid, tid, result, status, has_status);
}

// Where the copy of a write's bytes stands, from one piece to the next.
struct copy {
    __u64 address;    // of the next byte to copy
    __u64 in_buffer;  // bytes left to copy from this buffer
    __u64 left;       // bytes written not yet copied
    __u64 vector;     // the next iovec of a vector call, or 0
    __u64 vectors;    // how many are left
    __u64 in_message; // bytes left of the message being copied (all that is left where there are none)
    __u64 message;    // the next struct mmsghdr of sendmmsg
    __u64 messages;   // how many are left
    __u32 tgid;
    __u32 tid;
    __u32 i386;
    __u32 pad;
};

// struct mmsghdr on x86-64: a struct msghdr, whose iovec array and its
// length are its third and fourth words, then the bytes sent.
#define MMSGHDR_BYTES 64
#define MSGHDR_IOV 16
#define MMSGHDR_LENGTH 56
#define MOST_MESSAGES 1024

static __always_inline void unreadable(struct copy* copy)
{
    struct observed_bytes_head* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    if (!record) {
        count_lost();
    } else {
        fill_head(&record->head, observed_bytes, copy->tgid, copy->tid);
        record->length = 0;
        record->unreadable = 1;
        bpf_ringbuf_submit(record, wake_flags(false));
    }
    copy->left = 0;
}

// One piece of at most `room` bytes, in a record with that room.
#define COPY_PIECE(copy, room)                                                                                         \
    ({                                                                                                                 \
        __u64 n = (copy)->in_buffer < (room) ? (copy)->in_buffer : (room);                                             \
        struct piece {                                                                                                 \
            struct observed_bytes_head head;                                                                           \
            char bytes[room];                                                                                          \
        }* record = bpf_ringbuf_reserve(&events, sizeof(struct piece), 0);                                             \
        if (!record) {                                                                                                 \
            count_lost();                                                                                              \
            (copy)->left = 0;                                                                                          \
        } else {                                                                                                       \
            fill_head(&record->head.head, observed_bytes, (copy)->tgid, (copy)->tid);                                  \
            barrier_var(n);                                                                                            \
            if (n > (room)) {                                                                                          \
                n = (room);                                                                                            \
            }                                                                                                          \
            if (bpf_probe_read_user(record->bytes, n, (const void*)(copy)->address) != 0) {                            \
                record->head.length = 0;                                                                               \
                record->head.unreadable = 1;                                                                           \
                (copy)->left = 0;                                                                                      \
            } else {                                                                                                   \
                record->head.length = n;                                                                               \
                record->head.unreadable = 0;                                                                           \
                (copy)->address += n;                                                                                  \
                (copy)->in_buffer -= n;                                                                                \
                (copy)->in_message -= n;                                                                               \
                (copy)->left -= n;                                                                                     \
            }                                                                                                          \
            bpf_ringbuf_submit(record, wake_flags(false));                                                             \
        }                                                                                                              \
    })

static long copy_step(__u32 index, struct copy* copy)
{
    if (copy->left == 0) {
        return 1;
    }
    if (copy->in_buffer == 0 && (copy->vectors == 0 || copy->in_message == 0)) {
        // The next message of sendmmsg, if any is left.
        if (copy->messages == 0) {
            return 1;
        }
        __u64 words[2];
        __u32 length = 0;
        if (bpf_probe_read_user(words, sizeof words, (const void*)(copy->message + MSGHDR_IOV)) != 0 ||
            bpf_probe_read_user(&length, sizeof length, (const void*)(copy->message + MMSGHDR_LENGTH)) != 0) {
            unreadable(copy);
            return 1;
        }
        copy->message += MMSGHDR_BYTES;
        copy->messages -= 1;
        copy->vector = words[0];
        copy->vectors = words[1];
        copy->in_message = length < copy->left ? length : copy->left;
        return 0;
    }
    if (copy->in_buffer == 0) {
        __u64 base = 0;
        __u64 size = 0;
        if (copy->i386) {
            __u32 pair[2];
            if (bpf_probe_read_user(pair, sizeof pair, (const void*)copy->vector) != 0) {
                unreadable(copy);
                return 1;
            }
            base = pair[0];
            size = pair[1];
            copy->vector += sizeof pair;
        } else {
            __u64 pair[2];
            if (bpf_probe_read_user(pair, sizeof pair, (const void*)copy->vector) != 0) {
                unreadable(copy);
                return 1;
            }
            base = pair[0];
            size = pair[1];
            copy->vector += sizeof pair;
        }
        copy->vectors -= 1;
        copy->address = base;
        copy->in_buffer = size < copy->in_message ? size : copy->in_message;
        return 0;
    }
    if (copy->in_buffer <= OBSERVED_SMALL_PIECE) {
        COPY_PIECE(copy, OBSERVED_SMALL_PIECE);
    } else {
        COPY_PIECE(copy, OBSERVED_LARGE_PIECE);
    }
    return 0;
}

// The bytes that sendmmsg sent: those of each message it sent, as it
// returns how many it sent.
struct sent {
    __u64 message;
    __u64 bytes;
};

static long add_message(__u32 index, struct sent* sent)
{
    __u32 length = 0;
    if (bpf_probe_read_user(&length, sizeof length, (const void*)(sent->message + MMSGHDR_LENGTH)) != 0) {
        return 1;
    }
    sent->bytes += length;
    sent->message += MMSGHDR_BYTES;
    return 0;
}

static __always_inline void wrote(struct pt_regs* regs, long result, __u32 tgid, __u32 tid, bool i386, enum shape shape,
                                  int fd)
{
    struct copy copy = {};
    if (shape == from_messages && result > 0) {
        // Its messages, as many as it sent.
        struct sent sent = {argument(regs, 1, i386), 0};
        bpf_loop(result < MOST_MESSAGES ? result : MOST_MESSAGES, add_message, &sent, 0);
        copy.message = sent.message - (result < MOST_MESSAGES ? result : MOST_MESSAGES) * MMSGHDR_BYTES;
        copy.messages = result < MOST_MESSAGES ? result : MOST_MESSAGES;
        result = sent.bytes;
    }
    struct observed_write_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
    if (!record) {
        count_lost();
        return;
    }
    // The i386 ABI's messages are laid out otherwise, and not read.
    const bool readable = shape != from_elsewhere && !(i386 && (shape == from_message || shape == from_messages));
    fill_head(&record->head, observed_write, tgid, tid);
    record->result = result;
    record->fd = fd;
    record->pad = 0;
    const __u64 copied = result > 0 && readable ? result : 0;
    record->copied = copied;
    bpf_ringbuf_submit(record, wake_flags(false));
    if (copied == 0) {
        return;
    }
    copy.left = result;
    copy.in_message = result;
    copy.tgid = tgid;
    copy.tid = tid;
    copy.i386 = i386;
    if (shape == from_vector) {
        copy.vector = argument(regs, 1, i386);
        copy.vectors = argument(regs, 2, i386);
    } else if (shape == from_message) {
        __u64 words[2];
        if (bpf_probe_read_user(words, sizeof words, (const void*)(argument(regs, 1, i386) + MSGHDR_IOV)) != 0) {
            unreadable(&copy);
            return;
        }
        copy.vector = words[0];
        copy.vectors = words[1];
    } else if (shape == from_buffer) {
        copy.address = argument(regs, 1, i386);
        copy.in_buffer = result;
    }
    // A piece a turn, and a turn for each buffer and each message.
    __u64 turns = (__u64)result / OBSERVED_SMALL_PIECE + 2 * copy.vectors + 2 * copy.messages + 2;
    if (shape == from_messages) {
        turns += 2 * MOST_MESSAGES;
    }
    bpf_loop(turns > (1U << 23) ? (1U << 23) : turns, copy_step, &copy, 0);
}

// A call of the write kind, by the shape of what it writes from and the
// descriptor it writes on; -1 for no such call.
static __always_inline int write_kind(long nr, const struct calls* calls, enum shape* shape)
{
    if (nr == calls->write || nr == calls->pwrite64 || nr == calls->sendto) {
        *shape = from_buffer;
    } else if (nr == calls->writev || nr == calls->pwritev || nr == calls->pwritev2 || nr == calls->vmsplice) {
        *shape = from_vector;
    } else if (nr == calls->sendmsg) {
        *shape = from_message;
    } else if (nr == calls->sendmmsg) {
        *shape = from_messages;
    } else if (nr == calls->copy_file_range || nr == calls->splice) {
        *shape = from_elsewhere;
        return 2;
    } else if (nr == calls->tee) {
        *shape = from_elsewhere;
        return 1;
    } else if (nr == calls->sendfile || nr == calls->sendfile64) {
        *shape = from_elsewhere;
    } else {
        return -1;
    }
    return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(call_returned, struct pt_regs* regs, long result)
{
    __u64 ids = bpf_get_current_pid_tgid();
    __u32 tid = (__u32)ids;
    __u32 tgid = ids >> 32;
    if (!bpf_map_lookup_elem(&tracked, &tid)) {
        return 0;
    }
    // Interrupted by a signal: the kernel runs the call again, and the
    // program never sees this return.
    if (result <= -512 && result >= -516) {
        return 0;
    }
    struct task_struct* task = bpf_get_current_task_btf();
    bool i386 = (BPF_CORE_READ(task, thread_info.status) & TS_COMPAT) != 0;
    const struct calls* calls = i386 ? &i386_calls : &own_calls;
    long nr = BPF_CORE_READ(regs, orig_ax);
    // No call: the return of a signal handler (rt_sigreturn) puts back the
    // registers of the call it interrupted, the call's number as -1, which
    // an ABI's missing calls (-1 in its table) must not match: the return
    // of a wait4 the handler interrupted would be taken for a sendfile64.
    if (nr < 0) {
        return 0;
    }
    enum shape shape = from_buffer;
    const int fd_argument = write_kind(nr, calls, &shape);
    if (fd_argument >= 0) {
        wrote(regs, result, tgid, tid, i386, shape, (int)argument(regs, fd_argument, i386));
    } else if ((nr == calls->io_uring_setup || nr == calls->io_setup) && result >= 0) {
        struct observed_head* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
        if (!record) {
            count_lost();
            return 0;
        }
        fill_head(record, nr == calls->io_uring_setup ? observed_io_uring : observed_aio, tgid, tid);
        bpf_ringbuf_submit(record, wake_flags(false));
    } else if (nr == calls->getppid) {
        struct observed_getppid_record* record = bpf_ringbuf_reserve(&events, sizeof *record, 0);
        if (!record) {
            count_lost();
            return 0;
        }
        fill_head(&record->head, observed_getppid, tgid, tid);
        record->result = result;
        bpf_ringbuf_submit(record, wake_flags(false));
    } else if (nr == calls->wait4 || nr == calls->waitid || nr == calls->waitpid) {
        waited(regs, nr, result, tgid, tid, i386, calls);
    } else if (result < 0 && (nr == calls->fork || nr == calls->vfork)) {
        fork_failed(tgid, tid, -result);
    } else if (result < 0 && (nr == calls->clone || nr == calls->clone3)) {
        __u64 flags = argument(regs, 0, i386);
        if (nr == calls->clone3 && bpf_probe_read_user(&flags, sizeof flags, (const void*)flags) != 0) {
            flags = 0; // unread: taken for a process, as clone3 makes one unless told otherwise
        }
        if ((flags & CLONE_THREAD) == 0) {
            fork_failed(tgid, tid, -result);
        }
    }
    return 0;
}
