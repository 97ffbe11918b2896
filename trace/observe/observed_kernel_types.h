// SPDX-License-Identifier: MIT
// The kernel's types, as far as the kernel side of --observe reads them:
// only the members it uses, each relocated at load time against the running
// kernel's own BTF (CO-RE), so that the program is built without the build
// machine's kernel and loads on any kernel whose BTF has these members.
#ifndef FANOUT_OBSERVED_KERNEL_TYPES_H
#define FANOUT_OBSERVED_KERNEL_TYPES_H

#include <linux/bpf.h>
#include <linux/types.h>

#define CORE_RELOCATED __attribute__((preserve_access_index))

typedef _Bool bool;
#define true 1
#define false 0
typedef int pid_t;

struct pt_regs {
    unsigned long bx;
    unsigned long cx;
    unsigned long dx;
    unsigned long si;
    unsigned long di;
    unsigned long bp;
    unsigned long ax;
    unsigned long r8;
    unsigned long r9;
    unsigned long r10;
    unsigned long orig_ax;
} CORE_RELOCATED;

struct thread_info {
    __u32 status;
} CORE_RELOCATED;

typedef struct {
    int counter;
} atomic_t;

struct signal_struct {
    atomic_t live;
    unsigned int flags;
    int group_exit_code;
    // One bit each in older kernels, a bool each in newer: read through
    // the bitfield relocation, which fits either.
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
} CORE_RELOCATED;

struct sigaction {
    void* sa_handler;
    unsigned long sa_flags;
} CORE_RELOCATED;

struct k_sigaction {
    struct sigaction sa;
} CORE_RELOCATED;

struct sighand_struct {
    struct k_sigaction action[64];
} CORE_RELOCATED;

struct pid_namespace {
    struct task_struct* child_reaper;
} CORE_RELOCATED;

struct upid {
    int nr;
    struct pid_namespace* ns;
} CORE_RELOCATED;

struct pid {
    unsigned int level;
    struct upid numbers[];
} CORE_RELOCATED;

struct task_struct {
    struct thread_info thread_info;
    int exit_state;
    int exit_code;
    int exit_signal;
    pid_t pid;
    pid_t tgid;
    struct task_struct* real_parent;
    struct task_struct* group_leader;
    struct pid* thread_pid;
    struct signal_struct* signal;
    struct sighand_struct* sighand;
} CORE_RELOCATED;

struct qstr {
    const unsigned char* name;
} CORE_RELOCATED;

struct dentry {
    struct dentry* d_parent;
    struct qstr d_name;
} CORE_RELOCATED;

struct vfsmount {
    struct dentry* mnt_root;
} CORE_RELOCATED;

struct mount {
    struct mount* mnt_parent;
    struct dentry* mnt_mountpoint;
    struct vfsmount mnt;
} CORE_RELOCATED;

struct path {
    struct vfsmount* mnt;
    struct dentry* dentry;
} CORE_RELOCATED;

struct file {
    struct path f_path;
} CORE_RELOCATED;

struct linux_binprm {
    struct file* file;
} CORE_RELOCATED;

#endif
