// SPDX-License-Identifier: MIT
// What the kernel side of --observe hands to the reader, one record a fact,
// through the ring buffer: the layout both sides are compiled with. Every
// record starts with the same head; pids are the kernel's own (those of the
// initial pid namespace, as the tracer sees them).
#ifndef FANOUT_OBSERVED_EVENTS_H
#define FANOUT_OBSERVED_EVENTS_H

#include <linux/types.h>

enum observed_kind {
    observed_fork = 1,    // a process made a process
    observed_fork_failed, // a fork call that made none returned its errno
    observed_write,       // a call of the write kind returned; its bytes follow in observed_bytes records
    observed_bytes,       // a piece of what the last write of the thread wrote
    observed_getppid,     // a getppid returned
    observed_exec,        // a process runs a new program
    observed_end,         // a process has ended, its last thread gone
    observed_reap,        // a wait call reaped a child
    observed_io_uring,    // a process set up an io_uring, whose writes no call's return shows
    observed_aio,         // a process set up asynchronous I/O, the same
};

struct observed_head {
    __u64 at_ns; // CLOCK_MONOTONIC
    __u32 kind;
    __u32 tgid; // the process the fact is about
    __u32 tid;  // the thread that made the call, where one did
    __u32 pad;
};

struct observed_fork_record {
    struct observed_head head;
    __u32 child;
    // Where the child was made with CLONE_PARENT: the process it was born
    // a child of (its maker's parent); else 0.
    __u32 born_child_of;
};

struct observed_fork_failed_record {
    struct observed_head head;
    __s32 error;
    __u32 pad;
};

struct observed_write_record {
    struct observed_head head;
    __s64 result; // bytes written, or minus the errno
    __s32 fd;
    __u32 pad;
    // The bytes that follow in observed_bytes records: all that it wrote,
    // up to the first piece that could not be read.
    __u64 copied;
};

// The bytes of a piece: small pieces in small records, so that a burst of
// short writes does not fill the ring with room it does not use.
#define OBSERVED_SMALL_PIECE 224
#define OBSERVED_LARGE_PIECE 16384

struct observed_bytes_head {
    struct observed_head head;
    __u32 length;     // of the bytes that follow
    __u32 unreadable; // the piece could not be read: the write's bytes end before it
};

struct observed_getppid_record {
    struct observed_head head;
    __s64 result;
};

// The path of the new program, as its components from the file up to the
// root, each ended by a NUL, and whether the walk reached the root.
#define OBSERVED_PATH_BYTES 4096
#define OBSERVED_PATH_DEPTH 48

struct observed_exec_record {
    struct observed_head head;
    __u32 components;
    __u32 whole; // the walk reached the root: the path is all there
    __u32 length;
    __u32 pad;
    char path[OBSERVED_PATH_BYTES];
};

struct observed_end_record {
    struct observed_head head;
    __s32 status;     // as a wait for it receives it
    __u32 parent;     // its parent as it ended
    __u32 autoreaped; // its parent ignores SIGCHLD or set SA_NOCLDWAIT: the kernel releases it at once
    // Who its children go to: the nearest child subreaper above it that
    // lives, or its pid namespace's init; and whether that one ignores
    // SIGCHLD, so that the kernel releases its zombie children at once.
    __u32 adopter;
    __u32 adopter_releases;
    __u32 parent_ignores; // SIGCHLD, which of the two it is
};

struct observed_reap_record {
    struct observed_head head;
    // As the call returned it; 0 where it did not say (waitid with no
    // siginfo and no pid asked for), and `status` then says whether it
    // surely reaped one, having waited.
    __u32 child;
    __s32 status;     // as the call received it, where has_status
    __u32 has_status; // the call gave a place for the status, and it could be read
    __u32 pad;
};

// What the loader sets before the programs run, and reads as they do.
#define OBSERVED_RING_BYTES (32U * 1024U * 1024U)

#endif
