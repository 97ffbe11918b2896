// SPDX-License-Identifier: MIT
#include "observer.hpp"

#include <sys/prctl.h>

#include "observe.hpp"
#include "observe_host.hpp"
#include "program_run.hpp"

namespace fanout_test {

// Runs the program through the tracing library's observe call and gives the result the same Trace
// form as a ptrace run. The options are built as for a traced run and copied over field by field,
// so both kinds of run start alike. Output is read back only after observe has returned.
std::string observe_unavailable_reason()
{
    return fanout_trace::observe_refusal().value_or("");
}

bool observe_is_for_this_machine()
{
    return fanout_trace::this_host().machine_watched;
}

Trace observe_fanout(Stdout kind, const TraceOptions& options)
{
    Trace trace;
    // Refused before any stream is opened or process started, so the caller gets an empty run with
    // only the problem set.
    if (options.hold != fanout_trace::Hold::nothing || options.fail_fork || options.order) {
        trace.problem = "a watched run cannot hold, fail forks or choose an order";
        return trace;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    RunStreams streams{kind, options.input};
    const fanout_trace::Options traced =
        tracer_options(options.program.empty() ? program_path() : options.program, streams.for_program());
    fanout_trace::ObserveOptions watched;
    watched.path = traced.path;
    watched.argv = traced.argv;
    watched.argv.insert(watched.argv.end(), options.args.begin(), options.args.end());
    watched.env_overrides = traced.env_overrides;
    std::copy(std::begin(traced.streams), std::end(traced.streams), std::begin(watched.streams));
    watched.own_process_group = traced.own_process_group;
    watched.bound = options.bound;

    trace.run = fanout_trace::observe(watched);
    // Must come before the drain: a write end still open here would keep a pipe from ever reaching
    // end of file.
    streams.close_program_ends();
    trace.problem = trace.run.problem;
    // A problem that observe reported itself is kept rather than replaced by this more general
    // one.
    if (trace.problem.empty() && trace.run.outcome != fanout_trace::Outcome::ended) {
        trace.problem = "the run did not end by itself";
    }
    if (!streams.drain(Deadline::in(run_bound))) {
        trace.problem += " standard output or standard error still open after the run";
    }
    trace.err = streams.err();
    trace.out = streams.out();
    return trace;
}

} // namespace fanout_test
