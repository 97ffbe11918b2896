// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fanout_test {

// The fanout-trace beside the program under test, as the build gives it.
const std::string& fanout_trace_path();

// A fixture program of the tests, by its target's name.
std::string fixture_path(const std::string& name);

// What a JSON report says of one process.
struct ReportedProcess {
    pid_t pid = -1;
    pid_t parent = -1;
    int pass = -1;
    std::optional<pid_t> printed_parent_pid;
    std::optional<pid_t> adopted_by;
    std::optional<pid_t> born_child_of; // made with CLONE_PARENT
    std::optional<int> exit_code;
    std::string signal; // empty for none
    std::string program;
    std::vector<pid_t> children;
    std::vector<std::pair<int, std::string>> failed_forks; // pass, errno name
    struct Write {
        int fd;
        long long result;                 // bytes written, or minus the errno
        std::string text;                 // the string, as UTF-8
        std::optional<std::string> exact; // the bytes of the base64 member
        std::size_t copied;               // its first bytes that the fork copied from the parent's buffer
    };
    std::vector<Write> writes;
    // Each exec call, in order: the path it named, and the errno name of
    // one that failed (empty for one that ran).
    struct Exec {
        long long at_us;
        std::string error;
        std::string path;
    };
    std::vector<Exec> execs;
    std::size_t buffered_at_fork = 0; // bytes in its stdout buffer when it was made, where the tracer read some
    // Who reaped it, where it was reaped: a pid, or none for an adopter
    // outside the run; and what the reaper's wait received.
    struct Reaped {
        std::optional<pid_t> by;
        bool by_adopter = false;
        long long at_us = 0;
        std::optional<int> exit_code;
        std::string signal; // empty for none
    };
    std::optional<Reaped> reaped;
    // Where the call that made it was made, where the run looked for it;
    // what the report gives as null is empty or 0.
    struct MadeAt {
        std::string call;
        std::string file;
        int line = 0;
        int column = 0;
        std::string function;
        long long function_offset = 0;
        std::string return_address; // as the report writes it, "0x…"
        std::string program_address;
        std::string unsure;
    };
    std::optional<MadeAt> made_at;
};

struct ReportedEvent {
    std::string kind; // fork, failed_fork, exec, write, exit, adoption, reap
    long long at_us = 0;
    pid_t pid = -1;
    pid_t other = -1; // the child a fork made, the adopter, or the reaper (-1 for an adopter)
    // An exit's: its code, or the name of the signal that ended it; a
    // reap's: what the reaper's wait received.
    std::optional<int> exit_code;
    std::string signal;
    // A write's: the call's result, and the exact bytes where base64 has them.
    std::optional<long long> result;
    std::optional<std::string> exact;
    int pass = -1;            // of a fork, made or failed
    std::string error;        // of a failed fork or exec
    std::string path;         // of an exec
    std::size_t copied = 0;   // of a write: its bytes copied at the fork
    std::size_t buffered = 0; // of a fork: the bytes the child's stdout buffer got
};

// One expectation of --expect, as the JSON report judged it.
struct ReportedExpectation {
    std::string asked;
    bool met = false;
    std::string detail;
    std::string expected_tree; // in parentheses, for a shape; else empty
    std::string actual_tree;
};

struct JsonReport {
    pid_t first = -1;
    pid_t tracer = -1;
    bool complete = false;
    std::string problem; // empty for none
    // Where the process limit ended the run: the processes alive, and the
    // forks under way.
    std::optional<std::size_t> live_at_limit;
    std::optional<std::size_t> forks_under_way_at_limit;
    std::map<pid_t, ReportedProcess> processes;
    std::vector<pid_t> order;          // as the report lists them
    std::vector<ReportedEvent> events; // the timeline, in its order
    std::vector<std::string> notes;    // what the tracer changed, and why
    std::vector<ReportedExpectation> expectations;
};

// Runs fanout-trace with these arguments, fanout's output into a pipe.
struct RunResult;
RunResult run_tracer(const std::vector<std::string>& args);

// The exit of `pid` among a run's, as waitpid gave it; -1 if it did not end.
int wait_status_of(const RunResult& run, pid_t pid);

// The exit status of the run's first process, or -1 where a signal ended it
// or it did not end.
int exit_code(const RunResult& run);

// Why the JSON reports cannot be read back here (no python3), or empty.
std::string json_parser_missing();

// Reads a JSON report of fanout-trace with an independent parser (Python's),
// which refuses what RFC 8259 does not allow; on a refusal, returns nothing
// and says why.
std::optional<JsonReport> read_json_report(const std::string& path, std::string& why);

} // namespace fanout_test
