// SPDX-License-Identifier: MIT
// The tree, DOT and JSON reports are functions of a run alone, so each one
// is checked here word for word against a run made by hand, whose every
// line the manual page says how to write: the true parent beside the
// printed one where an orphan was adopted, a leaf for each failed fork
// wherever it falls among its siblings, the program a child ran, bytes that
// are not UTF-8, a process that did not end, both drawings of the tree, and
// the summary line's counts. The expected texts are written out in full, so
// that a mistake in how the reports walk the tree cannot hide behind a check
// that walks it the same way.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand_built_run.hpp"
#include "report.hpp"

namespace fanout_test {
namespace {

using fanout_trace::Run;

// The seven texts that one run can be checked against. The tree comes in two drawings, each with
// or without a timeline, JSON comes with or without one too, and DOT has a single form. A case
// lists the kinds it wants; written() turns a kind into a text and name_of() turns it into part of
// a test name. A new kind needs a place in both switches: neither has a default, and in written()
// a kind left out would yield an empty text.
enum class Report { tree_ascii, tree_utf8, tree_ascii_timeline, tree_utf8_timeline, dot, json, json_timeline };

// Each name matches its enumerator. It ends the name of a test, as in failed_forks_dot, and tells
// in a failure message which report differed. It must hold only letters, digits and underscores,
// and no two kinds may share one, because gtest refuses other characters and takes two tests of
// the same name for duplicates.
std::string name_of(Report report)
{
    // There is no default, so that a compiler which warns about unhandled enumerators can point
    // out a kind that was added and not named here.
    switch (report) {
    case Report::tree_ascii:
        return "tree_ascii";
    case Report::tree_utf8:
        return "tree_utf8";
    case Report::tree_ascii_timeline:
        return "tree_ascii_timeline";
    case Report::tree_utf8_timeline:
        return "tree_utf8_timeline";
    case Report::dot:
        return "dot";
    case Report::json:
        return "json";
    case Report::json_timeline:
        return "json_timeline";
    }
    // Not reached for the seven enumerators. It covers a value cast from outside them, since
    // running off the end of a function that returns a string is undefined behaviour.
    return "report";
}

// Returns the text of one report of one run. The writers are handed a string stream, so the text
// is caught in memory, with no traced program and no file on disk. The run is taken by const
// reference: the reports of a case are all written from the same Run, and none may leave it
// changed for the next.
std::string written(const Run& run, Report report)
{
    // A fresh stream for each call, so that the text holds this report alone and no formatting
    // state is carried over from an earlier one.
    std::ostringstream out;
    // Kinds that differ only in a flag share one call, and the flag is worked out from the kind at
    // the call itself.
    switch (report) {
    case Report::tree_ascii:
    case Report::tree_utf8:
    case Report::tree_ascii_timeline:
    case Report::tree_utf8_timeline:
        // The first flag asks for the UTF-8 drawing, the second for the timeline: tree_ascii gives
        // false, false and tree_utf8_timeline gives true, true. The first changes the branches, |-
        // and `- against ├─ and └─, and the unit in the timeline's heading, us against µs. The
        // second puts the timeline between the tree and the summary line, with a blank line on
        // either side of it.
        fanout_trace::write_tree(out, run, report == Report::tree_utf8 || report == Report::tree_utf8_timeline,
                                 report == Report::tree_ascii_timeline || report == Report::tree_utf8_timeline);
        break;
    case Report::dot:
        // DOT takes no flag: its nodes and edges carry pids, ends, passes and places but no times,
        // so there is no second form to choose.
        fanout_trace::write_dot(out, run);
        break;
    case Report::json:
    case Report::json_timeline:
        // The flag adds two keys at the end: timeline, the events of all processes in one list by
        // time, and schedule, the steps given by point(). There a process is named by its place,
        // the passes that lead to it from the first process: in orphan_and_its_adopter 102 is at
        // [0, 1], since 101 was made in pass 0 and 102 by 101 in pass 1. The step counts the
        // points of that process. A run built without points still gets the key, with an empty
        // list.
        fanout_trace::write_json(out, run, report == Report::json_timeline);
        break;
    }
    // The string is a copy, so it outlives the stream, which ends with this function.
    return out.str();
}

// fanout-trace is 99 and the first process 100 in every run below.

// A chain: 100 ends before its child 101, which prints the adopter, 1, as
// its parent; 101's child 102 prints its parent before 101 ends, so that
// its printed parent is the true one even though it too is adopted later.
Run orphan_and_its_adopter()
{
    using fanout_trace::ParentSeen;
    using fanout_trace::PointKind;
    // A fork is given as parent, pass, child and time, so 100 makes 101 in pass 0 at 10 us and 101
    // makes 102 in pass 1 at 30 us. 101 writes parent 1 at 40 us, after its adoption at 20, so the
    // tree names both the printed parent and the adopter, and DOT draws a dashed edge to 1. 102
    // wrote 101 at 35 us, its true parent, so its adoption at 50 us stays out of the tree and
    // shows in the timeline and in JSON.
    return HandBuiltRun{99, 100, "/home/ada/chain"}
        .point(100, PointKind::getppid, ParentSeen::parent)
        .point(100, PointKind::write)
        .write(100, 1, "100 parent_pid: 99\n", 5)
        .point(100, PointKind::fork_made)
        .fork(100, 0, 101, 10)
        .point(101, PointKind::other)
        .point(100, PointKind::exit)
        .exit(100, 0, 20)
        .adopted(101, 1, 20)
        .point(101, PointKind::fork_made)
        .fork(101, 1, 102, 30)
        .point(102, PointKind::other)
        .point(102, PointKind::getppid, ParentSeen::parent)
        .point(102, PointKind::write)
        .write(102, 1, "102 parent_pid: 101\n", 35)
        .point(101, PointKind::getppid, ParentSeen::adopter)
        .point(101, PointKind::write)
        .write(101, 1, "101 parent_pid: 1\n", 40)
        .point(101, PointKind::exit)
        .exit(101, 0, 50)
        .adopted(102, 1, 50)
        .point(102, PointKind::exit)
        .exit(102, 0, 60)
        .run();
}

// Failed forks between children, two under one process, as the last branch
// below a child that has siblings after it, below the last child, and as
// the first process's own last branch.
Run failed_forks()
{
    // Leaves and children must be ordered together here: under 100 come 101 from pass 0, a leaf
    // for pass 1, 102 from pass 2 and a leaf for pass 3. The last sibling gets the corner branch,
    // so it goes to the leaf of pass 3 and not to 102, the last child. That is two forks made and
    // five failed. DOT names the node of a failure by pid and pass, so pass 1 failing in two
    // processes gives two nodes, f100_1 and f101_1. Nothing is written, so no printed parent
    // appears.
    return HandBuiltRun{99, 100, "/usr/bin/fanout"}
        .fork(100, 0, 101, 10)
        .failed_fork(101, 1, EAGAIN, 15)
        .failed_fork(100, 1, EAGAIN, 20)
        .failed_fork(101, 2, ENOMEM, 25)
        .fork(100, 2, 102, 30)
        .failed_fork(102, 3, EAGAIN, 35)
        .failed_fork(100, 3, EAGAIN, 40)
        .exit(101, 0, 45)
        .exit(102, 0, 50)
        .exit(100, 0, 55)
        .run();
}

// A pid that came back: 101 ends, and its child 102 makes a child that gets
// pid 101 again, which a run keyed by pid alone would take for 102's own
// parent, a cycle; the second 101 makes 103, which prints 101 as its
// parent; then 100 makes a third 101. Three processes, one pid.
Run pid_that_came_back()
{
    // The steps stand in the order in which they happen, since one that names 101 means the
    // process that has the pid at that moment: exit(101, 0, 30) ends the first, exit(101, 0, 50)
    // the second and exit(101, 7, 80) the third. Each ends before the fork that hands its pid out
    // again. JSON tells them apart as pid_use 1, 2 and 3; in DOT the first two have node ids of
    // their own under the label 101, while the third is p101. Of six processes, five end with 0
    // and one with 7.
    return HandBuiltRun{99, 100, "/home/ada/loop"}
        .fork(100, 0, 101, 10)
        .fork(101, 1, 102, 20)
        .exit(101, 0, 30)
        .adopted(102, 1, 30)
        .fork(102, 2, 101, 40)
        .write(101, 1, "101 parent_pid: 102\n", 45)
        .fork(101, 3, 103, 46)
        .write(103, 1, "103 parent_pid: 101\n", 47)
        .exit(103, 0, 48)
        .exit(101, 0, 50)
        .exit(102, 0, 60)
        .fork(100, 1, 101, 70)
        .exit(101, 7, 80)
        .exit(100, 0, 90)
        .run();
}

// A shell whose first child runs echo and whose second stays the shell.
Run child_that_ran_another_program()
{
    // The exec changes the program of 101 alone. The tree then says that it ran echo, the last
    // part of the path, DOT puts echo in the node's label, and JSON gives the whole path and an
    // execs list. 102 has no such step, so the tree and DOT leave its program out, while JSON
    // still gives /bin/sh, the one it was made with. The second argument of exit() is the status:
    // 102 and 100 end with 1 and 101 with 0, which the summary gives as exit 0 from 1, exit 1 from
    // 2.
    return HandBuiltRun{99, 100, "/bin/sh"}
        .fork(100, 0, 101, 10)
        .exec(101, "/usr/bin/echo", 15)
        .write(101, 1, "hi\n", 20)
        .exit(101, 0, 30)
        .fork(100, 1, 102, 40)
        .exit(102, 1, 50)
        .exit(100, 1, 60)
        .run();
}

// A child made before its parent ran another program: it runs the program
// it was made with, and did not run another one itself.
Run child_made_before_its_parent_ran_another_program()
{
    // The order of the fork at 20 us and the exec at 25 us is the whole point. 102 was made while
    // 101 still ran fanout, so that is its program; comparing it with the program its parent has
    // at the end, true, would make it look as if 102 had run something else. With the exec put
    // before the fork, 102 would start out in true and the case would show nothing. 102 ends at 30
    // us, before its parent does at 40, so no adoption has to be added.
    return HandBuiltRun{99, 100, "/usr/bin/fanout"}
        .fork(100, 0, 101, 10)
        .fork(101, 1, 102, 20)
        .exec(101, "/usr/bin/true", 25)
        .exit(102, 0, 30)
        .exit(101, 0, 40)
        .exit(100, 0, 50)
        .run();
}

// Writes of 11, 1 and 3 bytes that are not UTF-8 (base64 with one, two and
// no '='): a stray byte in a line with a control character, a lone byte,
// and a sequence cut short; then a well-formed line and a failed write.
Run writes_that_are_not_utf8()
{
    // Each hex escape ends at a character that is no hex digit; a letter from a to f right after
    // one would be taken into it. The first text has 11 bytes, where \xc3\xa9 is a valid é and
    // \xff is not UTF-8. JSON keeps the é, puts U+FFFD for the stray byte and adds base64, which
    // the line ok does not get. The timeline escapes both, in either drawing. The failed write has
    // an empty text and the result -32, EPIPE negated. Three writes hold a line feed, hence 3
    // lines written.
    return HandBuiltRun{99, 100, "/home/ada/bytes"}
        .write(100, 1, "caf\xc3\xa9 \xff \x01\t\n", 10)
        .write(100, 2, "\xfe", 20)
        .write(100, 1, "\xe2\x82\n", 30)
        .write(100, 1, "ok\n", 40)
        .failed_write(100, 1, EPIPE, 50)
        .exit(100, 0, 60)
        .run();
}

// A start line left in 100's stdout buffer at both its forks. 101 fails
// to exec, and writes nothing but its copy of the line as it ends, which
// names no parent of its own; 102 writes its copy and a line of its own,
// then fails two execs and runs true; 100 writes the line and its own.
Run buffer_copied_and_execs_that_failed()
{
    // This is 27 bytes with its line feed. The steps below pass start.size() and not the number,
    // so the count of copied bytes follows the text if it is edited; the expected reports have 27
    // written out and would have to be changed by hand.
    const std::string start = "|START| 100 parent_pid: 99\n";
    // What buffered() gives is the child's copy of the stdout buffer at the fork; the last
    // argument of write() is how many leading bytes came from it. 101 writes 27 bytes, all copied,
    // so no line is its own. 102 writes 27 + 20 = 47 bytes, one line copied and one its own, and
    // its printed parent comes from the latter. 100 passes no count, as its 27 + 11 = 38 bytes are
    // all its own. That makes 1 + 2 + 2 = 5 lines. 102 writes before it runs true, since a
    // successful exec discards the buffer.
    return HandBuiltRun{99, 100, "/home/ada/noflush"}
        .fork(100, 0, 101, 10)
        .buffered(101, start)
        .failed_exec(101, "/no/such/program", ENOENT, 15)
        .write(101, 1, start, 20, start.size())
        .exit(101, 0, 25)
        .fork(100, 1, 102, 30)
        .buffered(102, start)
        .write(102, 1, start + "102 parent_pid: 100\n", 31, start.size())
        .failed_exec(102, "/a/prog", ENOENT, 32)
        .failed_exec(102, "/", EACCES, 33)
        .exec(102, "/usr/bin/true", 34)
        .exit(102, 0, 45)
        .write(100, 1, start + "FINISH 100\n", 50)
        .exit(100, 0, 55)
        .run();
}

// A run ended when its bound ran out, with a child whose end never came.
Run process_that_did_not_end()
{
    // The second argument of killed() is a signal where that of exit() is a status. 101 has
    // neither step, so it shows as did not end, with ended_us, exit_code and signal all null in
    // JSON. It has no adopted() step either, and no adoption is reported, although its parent
    // ended: that is not worked out from the parent's end. ended_early() makes the run not
    // complete, and its text goes unchanged to the end of the summary line and into JSON's
    // problem. The numbers in that text are part of it.
    return HandBuiltRun{99, 100, "/usr/bin/fanout"}
        .fork(100, 0, 101, 10)
        .killed(100, SIGKILL, 20)
        .ended_early(fanout_trace::Outcome::bound_ran_out,
                     "the time limit ran out before the run was over: 2 processes seen, 1 ended, 0 held at their exit")
        .run();
}

// fanout with three passes: each process made in pass k makes one child in
// each later pass.
Run binomial_tree_of_three_passes()
{
    // A named builder rather than one chain of calls, because the ends are added by a loop.
    HandBuiltRun run{99, 100, "/usr/bin/fanout"};
    // Pass 0 has one fork, pass 1 two and pass 2 four, so the number of processes goes 1, 2, 4, 8,
    // with 7 forks. 100 has a child from each of the three passes, 101 from two, 102 and 103 from
    // one, and 104 to 107 have none. The tree goes down before it goes on: 107, made last, is
    // drawn under 103 and ahead of 105, 102 and 104. With last children at three depths it also
    // shows which bars run on beside the deeper lines and which stop.
    run.fork(100, 0, 101, 10)
        .fork(100, 1, 102, 20)
        .fork(101, 1, 103, 21)
        .fork(100, 2, 104, 30)
        .fork(101, 2, 105, 31)
        .fork(102, 2, 106, 32)
        .fork(103, 2, 107, 33);
    // From the last pid down, because a parent has a lower pid than its children here: each
    // process ends before its parent does, so none is orphaned and no adopted() step is needed.
    for (pid_t pid = 107; pid >= 100; --pid) {
        // 147 - pid gives 40 us for 107 and 47 us for 100, so the times rise as the loop runs, and
        // all of them lie after the last fork at 33 us.
        run.exit(pid, 0, 147 - pid);
    }
    // The Run is taken from the builder after the loop, so that it holds the end of each process.
    return run.run();
}

// Zombies and their reapers: 103 is reaped by its parent's wait; 101 by
// its parent's later on; 102 is still a zombie when its parent 100 ends,
// and goes to the adopter, which reaps it; fanout-trace reaps 100, which
// the tree need not say. 104 never ended, and 105 ended but was never seen
// reaped: neither says who reaped it.
Run zombies_and_their_reapers()
{
    // A reap is given as process, reaper, wait status and time. 103 ended at 30 us and is reaped
    // at 40, so the tree says after 10 us; for 101 it is 65 - 50 = 15. The reaper -1 means the
    // adopter, with no pid given: JSON has reaped_by null and reaped_by_adopter true. W_EXITCODE
    // packs an exit code and a signal as wait() reports them, and SIGTERM is read back from it for
    // 101. At 70 us the timeline puts the reap of 100 ahead of that of 102, though they are added
    // the other way round.
    return HandBuiltRun{99, 100, "/usr/bin/fanout"}
        .fork(100, 0, 101, 10)
        .fork(100, 1, 102, 20)
        .fork(101, 1, 103, 21)
        .fork(101, 2, 104, 22)
        .fork(104, 3, 105, 23)
        .exit(103, 0, 30)
        .reaped(103, 101, W_EXITCODE(0, 0), 40)
        .exit(102, 0, 45)
        .killed(101, SIGTERM, 50)
        .adopted(104, 1, 50)
        .reaped(101, 100, W_EXITCODE(0, SIGTERM), 65)
        .exit(105, 0, 66)
        .exit(100, 0, 70)
        .reaped(102, -1, W_EXITCODE(0, 0), 70)
        .reaped(100, 99, W_EXITCODE(0, 0), 70)
        .ended_early(fanout_trace::Outcome::bound_ran_out, "the time limit ran out")
        .run();
}

// The calls of `fork() && fork() || fork()` on a line indented with a tab,
// the leaf of a failed fork, a write from a function and one that exit made
// after main returned: each report names each place, and the tree marks the
// calls under their line, the tab kept as the terminal shows it.
fanout_trace::CallSite site_at(int line, int column, const std::string& function = "main",
                               const std::string& call = "fork")
{
    // Fills in a place with all its parts known. The default arguments suit a fork in main; the
    // write from another function passes its own two names. The column is that of the first letter
    // of the call, counted from 1, with a tab as one column.
    fanout_trace::CallSite site;
    // The bare name: the reports add the brackets, as in made by the fork().
    site.call = call;
    // A place with a file and line is shown without its program; the stripped one in
    // calls_without_lines() does show it, as 0x1149 in plain.
    site.program = "/work/andor";
    site.return_address = 0x55d0c0de1000 + static_cast<std::uint64_t>(line * 16 + column);
    site.program_address = 0x1000 + static_cast<std::uint64_t>(line * 16 + column);
    // The tree and the timeline put the function after the position, as in andor.c:5:9 in main.
    // DOT leaves it off where there is a line and writes fork() at andor.c:5:9.
    site.function = function;
    // The column serves as the offset too. It appears in JSON, as function_offset 9 for column 9,
    // while the other reports leave it out, because the place has a file and a line.
    site.function_offset = static_cast<std::uint64_t>(column);
    // JSON gives this path whole; the tree, the timeline and DOT cut it to andor.c. The
    // source_line() steps of the run give the same path, which ties the text of a line to the
    // calls made on it.
    site.file = "/work/andor.c";
    site.line = line;
    site.column = column;
    return site;
}

// A step that has a place is followed by the call that adds it: made_at() names the child that the
// fork made, failed_at() the process whose fork failed, and written_at() the process that wrote.
// The place of a fork thus goes with the child, and JSON puts it in the child's entry as made_at,
// while the place of a failed fork goes into the caller's failed_forks.
Run calls_with_their_places()
{
    // The place of a write that belongs to no line: output still in a stdio buffer is flushed by
    // exit() once main is over. No file, line, function or address is set, and JSON gives null for
    // each of them.
    fanout_trace::CallSite after_main;
    after_main.call = "exit";
    // The words by exit() after main returned rest on this flag. JSON gives it as a key that the
    // other places in these texts do not have.
    after_main.after_main_returned = true;
    return HandBuiltRun{99, 100, "/work/andor"}
        .fork(100, 0, 101, 10)
        .made_at(101, site_at(5, 9))
        .fork(100, 1, 102, 20)
        .made_at(102, site_at(5, 19))
        .failed_fork(100, 2, EAGAIN, 25)
        .failed_at(100, site_at(6, 5))
        .fork(101, 1, 103, 30)
        .made_at(103, site_at(5, 29))
        .write(103, 1, "hi\n", 35)
        .written_at(103, site_at(11, 5, "say", "printf"))
        .exit(103, 0, 40)
        .exit(101, 0, 45)
        .write(102, 1, "bye\n", 50)
        .written_at(102, after_main)
        .exit(102, 0, 55)
        .exit(100, 0, 60)
        .source_line("/work/andor.c", 5, "\t(void)(fork() && fork() || fork());")
        .source_line("/work/andor.c", 6, "\tfork();")
        .source_line("/work/andor.c", 11, "\tprintf(\"hi\\n\");")
        .run();
}

// The forms of the places of a program without lines: the function and
// offset of one with symbols, the address of a stripped one, and a place
// not known; and a source file whose lines are not shown.
Run calls_without_lines()
{
    // Has a function but no file or line, so the reports give the place as main+0x39, the function
    // and the offset into it in hexadecimal. This run has no source_line() step, so the tree has
    // no marked lines of source either.
    fanout_trace::CallSite named;
    named.call = "fork";
    named.program = "/work/plain";
    named.return_address = 0x55d0c0de1149;
    // The stripped place below is shown by this address, as 0x1149 in plain, and not by the one in
    // memory, which appears in neither report checked for this run.
    named.program_address = 0x1149;
    named.function = "main";
    // Given on its own and printed as it stands. It fits the address: a main that begins at 0x1149
    // - 0x39 = 0x1110 would have this call's return there.
    named.function_offset = 0x39;
    // A copy with the symbol taken away. The addresses stay the same, so the change from main+0x39
    // to 0x1149 in plain comes from the missing function and from nothing else.
    fanout_trace::CallSite stripped = named;
    // An empty name means that no function is known. The offset is cleared with it, as it counts
    // from the start of a function and means nothing alone.
    stripped.function.clear();
    stripped.function_offset = 0;
    // A place that cannot be told for certain. It has no address, function or line, just the call,
    // the program and the reason. The article changes with it: a clone() here, but the fork()
    // where the place is known.
    fanout_trace::CallSite unsure;
    unsure.call = "clone";
    unsure.program = "/work/plain";
    // The language joins the two literals into one string. The tree and the timeline give the
    // reason in full after the words whose place is not known, once for each of them; DOT says no
    // more than clone(), place not known.
    unsure.unsure = "its stack cannot be followed with certainty past clone(), which has no table that tells how to "
                    "unwind it there";
    // Made by site_at(), so its line and column are known; what will be missing is the text of
    // that line.
    fanout_trace::CallSite changed = site_at(7, 5);
    // A file that no other place in this run has, so the note about lines not shown falls on this
    // one alone. The position itself is still reported, as changed.c:7:5.
    changed.file = "/work/changed.c";
    // One process makes four children in passes 0 to 3, one for each form of place, so that the
    // forms stand side by side as siblings in one tree. source_not_shown() gives the file and the
    // reason, and the tree makes one note of them where the marked lines would stand: the file's
    // short name, the words its lines are not shown, and the reason as given. The children end
    // before 100 does, so no adoption adds to their lines.
    return HandBuiltRun{99, 100, "/work/plain"}
        .fork(100, 0, 101, 10)
        .made_at(101, named)
        .fork(100, 1, 102, 20)
        .made_at(102, stripped)
        .fork(100, 2, 103, 30)
        .made_at(103, unsure)
        .fork(100, 3, 104, 40)
        .made_at(104, changed)
        .exit(101, 0, 50)
        .exit(102, 0, 51)
        .exit(103, 0, 52)
        .exit(104, 0, 53)
        .exit(100, 0, 60)
        .source_not_shown("/work/changed.c", "it has changed since plain was built from it, so its lines may not be "
                                             "the program's; build it again to see them")
        .run();
}

// One kind of report and the whole text it must have. The texts are raw strings, so a \n inside
// one is a backslash and an n, as the report itself prints it, while real line breaks are the ones
// seen in the source. A text starts right after the opening bracket and ends with a line feed,
// because the closing bracket stands at the start of a line of its own.
struct Expected {
    Report report;
    // Compared as a whole, so spaces, the order of keys and the last line feed all count.
    std::string text;
};

// A run with the reports to check for it. A case need not list all seven kinds: the small ones for
// the summary line have tree_ascii alone, and orphan_and_its_adopter has them all. Within a case a
// kind may be listed once at most, or two tests would get the same name.
struct Case {
    // The first part of the test's name, so it follows the same rule as the names from name_of():
    // letters, digits and underscores, and not the name of another case.
    const char* name;
    // Held by value and built once, with the table. The tests do no more than read it, so they can
    // run in any order or one at a time.
    Run run;
    // This order is the order of the tests that rows() makes. The vector must not change
    // afterwards, since each Row keeps the address of one of its elements.
    std::vector<Expected> reports;
};

// Where a text below holds "�", that is U+FFFD, as the report writes it.
const std::vector<Case>& cases()
{
    // Built on the first call and kept until the program ends, which the Rows rely on: they hold
    // addresses into this table, and being const it cannot change under them. The small cases pin
    // down the wording of the summary line: 1 process against 2 processes, from the one process
    // where there is one, exit status 3 from all 2 where all ended alike, and in a mixed run first
    // the signals, then the processes that did not end, then the exit statuses.
    static const std::vector<Case> all{
        {"orphan_and_its_adopter",
         orphan_and_its_adopter(),
         {{Report::tree_ascii, R"(100 chain, printed parent 99 (fanout-trace), exit 0
`- 101 pass 0, printed parent 1, adopted by 1 when 100 ended, exit 0
   `- 102 pass 1, printed parent 101, exit 0
3 processes, 2 forks made, 0 failed, 3 lines written; exit status 0 from all 3
)"},
          {Report::tree_utf8, R"(100 chain, printed parent 99 (fanout-trace), exit 0
└─ 101 pass 0, printed parent 1, adopted by 1 when 100 ended, exit 0
   └─ 102 pass 1, printed parent 101, exit 0
3 processes, 2 forks made, 0 failed, 3 lines written; exit status 0 from all 3
)"},
          {Report::tree_ascii_timeline, R"(100 chain, printed parent 99 (fanout-trace), exit 0
`- 101 pass 0, printed parent 1, adopted by 1 when 100 ended, exit 0
   `- 102 pass 1, printed parent 101, exit 0

timeline, in us from the start:
       5  100 wrote on fd 1: "100 parent_pid: 99\n"
      10  100 fork, pass 0: made 101
      20  100 ended: exit 0
      20  101 adopted by 1
      30  101 fork, pass 1: made 102
      35  102 wrote on fd 1: "102 parent_pid: 101\n"
      40  101 wrote on fd 1: "101 parent_pid: 1\n"
      50  101 ended: exit 0
      50  102 adopted by 1
      60  102 ended: exit 0

3 processes, 2 forks made, 0 failed, 3 lines written; exit status 0 from all 3
)"},
          {Report::tree_utf8_timeline, R"(100 chain, printed parent 99 (fanout-trace), exit 0
└─ 101 pass 0, printed parent 1, adopted by 1 when 100 ended, exit 0
   └─ 102 pass 1, printed parent 101, exit 0

timeline, in µs from the start:
       5  100 wrote on fd 1: "100 parent_pid: 99\n"
      10  100 fork, pass 0: made 101
      20  100 ended: exit 0
      20  101 adopted by 1
      30  101 fork, pass 1: made 102
      35  102 wrote on fd 1: "102 parent_pid: 101\n"
      40  101 wrote on fd 1: "101 parent_pid: 1\n"
      50  101 ended: exit 0
      50  102 adopted by 1
      60  102 ended: exit 0

3 processes, 2 forks made, 0 failed, 3 lines written; exit status 0 from all 3
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "chain" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nchain\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\nexit 0"];
  "p101" -> "p1" [style=dashed, constraint=false, color=gray40, fontcolor=gray40, label="printed parent"];
  "p102" [label="102\nexit 0"];
  "p100" -> "p101" [label="pass 0"];
  "p101" -> "p102" [label="pass 1"];
  "p1" [label="1\nadopter", shape=ellipse];
}
)"},
          {Report::json, R"({
  "program": "/home/ada/chain",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/home/ada/chain",
     "children": [101],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "100 parent_pid: 99\n", "result": 19, "at_us": 5}],
     "printed_parent_pid": 99, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 20,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/home/ada/chain",
     "children": [102],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "101 parent_pid: 1\n", "result": 18, "at_us": 40}],
     "printed_parent_pid": 1, "adopted_by": 1,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 50,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 101, "pass": 1,
     "program": "/home/ada/chain",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "102 parent_pid: 101\n", "result": 20, "at_us": 35}],
     "printed_parent_pid": 101, "adopted_by": 1,
     "exit_code": 0, "signal": null,
     "started_us": 30, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ]
}
)"},
          {Report::json_timeline, R"({
  "program": "/home/ada/chain",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/home/ada/chain",
     "children": [101],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "100 parent_pid: 99\n", "result": 19, "at_us": 5}],
     "printed_parent_pid": 99, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 20,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/home/ada/chain",
     "children": [102],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "101 parent_pid: 1\n", "result": 18, "at_us": 40}],
     "printed_parent_pid": 1, "adopted_by": 1,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 50,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 101, "pass": 1,
     "program": "/home/ada/chain",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "102 parent_pid: 101\n", "result": 20, "at_us": 35}],
     "printed_parent_pid": 101, "adopted_by": 1,
     "exit_code": 0, "signal": null,
     "started_us": 30, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 5, "pid": 100, "event": "write", "fd": 1, "text": "100 parent_pid: 99\n", "result": 19},
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101},
    {"at_us": 20, "pid": 100, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 20, "pid": 101, "event": "adoption", "adopted_by": 1},
    {"at_us": 30, "pid": 101, "event": "fork", "pass": 1, "child": 102},
    {"at_us": 35, "pid": 102, "event": "write", "fd": 1, "text": "102 parent_pid: 101\n", "result": 20},
    {"at_us": 40, "pid": 101, "event": "write", "fd": 1, "text": "101 parent_pid: 1\n", "result": 18},
    {"at_us": 50, "pid": 101, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 50, "pid": 102, "event": "adoption", "adopted_by": 1},
    {"at_us": 60, "pid": 102, "event": "exit", "exit_code": 0, "signal": null}
  ],
  "schedule": [
    {"point": "getppid", "place": [], "step": 1, "pid": 100, "parent_seen": "parent"},
    {"point": "write", "place": [], "step": 2, "pid": 100},
    {"point": "fork", "place": [], "step": 3, "pid": 100},
    {"point": "start", "place": [0], "step": 0, "pid": 101},
    {"point": "exit", "place": [], "step": 4, "pid": 100},
    {"point": "fork", "place": [0], "step": 1, "pid": 101},
    {"point": "start", "place": [0, 1], "step": 0, "pid": 102},
    {"point": "getppid", "place": [0, 1], "step": 1, "pid": 102, "parent_seen": "parent"},
    {"point": "write", "place": [0, 1], "step": 2, "pid": 102},
    {"point": "getppid", "place": [0], "step": 2, "pid": 101, "parent_seen": "adopter"},
    {"point": "write", "place": [0], "step": 3, "pid": 101},
    {"point": "exit", "place": [0], "step": 4, "pid": 101},
    {"point": "exit", "place": [0, 1], "step": 3, "pid": 102}
  ]
}
)"}}},

        {"failed_forks",
         failed_forks(),
         {{Report::tree_ascii, R"(100 fanout, exit 0
|- 101 pass 0, exit 0
|  |- not made: pass 1, EAGAIN
|  `- not made: pass 2, ENOMEM
|- not made: pass 1, EAGAIN
|- 102 pass 2, exit 0
|  `- not made: pass 3, EAGAIN
`- not made: pass 3, EAGAIN
3 processes, 2 forks made, 5 failed, 0 lines written; exit status 0 from all 3
)"},
          {Report::tree_utf8, R"(100 fanout, exit 0
├─ 101 pass 0, exit 0
│  ├─ not made: pass 1, EAGAIN
│  └─ not made: pass 2, ENOMEM
├─ not made: pass 1, EAGAIN
├─ 102 pass 2, exit 0
│  └─ not made: pass 3, EAGAIN
└─ not made: pass 3, EAGAIN
3 processes, 2 forks made, 5 failed, 0 lines written; exit status 0 from all 3
)"},
          {Report::tree_ascii_timeline, R"(100 fanout, exit 0
|- 101 pass 0, exit 0
|  |- not made: pass 1, EAGAIN
|  `- not made: pass 2, ENOMEM
|- not made: pass 1, EAGAIN
|- 102 pass 2, exit 0
|  `- not made: pass 3, EAGAIN
`- not made: pass 3, EAGAIN

timeline, in us from the start:
      10  100 fork, pass 0: made 101
      15  101 fork, pass 1: not made, EAGAIN
      20  100 fork, pass 1: not made, EAGAIN
      25  101 fork, pass 2: not made, ENOMEM
      30  100 fork, pass 2: made 102
      35  102 fork, pass 3: not made, EAGAIN
      40  100 fork, pass 3: not made, EAGAIN
      45  101 ended: exit 0
      50  102 ended: exit 0
      55  100 ended: exit 0

3 processes, 2 forks made, 5 failed, 0 lines written; exit status 0 from all 3
)"},
          {Report::tree_utf8_timeline, R"(100 fanout, exit 0
├─ 101 pass 0, exit 0
│  ├─ not made: pass 1, EAGAIN
│  └─ not made: pass 2, ENOMEM
├─ not made: pass 1, EAGAIN
├─ 102 pass 2, exit 0
│  └─ not made: pass 3, EAGAIN
└─ not made: pass 3, EAGAIN

timeline, in µs from the start:
      10  100 fork, pass 0: made 101
      15  101 fork, pass 1: not made, EAGAIN
      20  100 fork, pass 1: not made, EAGAIN
      25  101 fork, pass 2: not made, ENOMEM
      30  100 fork, pass 2: made 102
      35  102 fork, pass 3: not made, EAGAIN
      40  100 fork, pass 3: not made, EAGAIN
      45  101 ended: exit 0
      50  102 ended: exit 0
      55  100 ended: exit 0

3 processes, 2 forks made, 5 failed, 0 lines written; exit status 0 from all 3
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "fanout" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nfanout\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\nexit 0"];
  "p102" [label="102\nexit 0"];
  "p100" -> "p101" [label="pass 0"];
  "f100_1" [label="not made\npass 1, EAGAIN", style=dashed];
  "p100" -> "f100_1" [style=dashed];
  "p100" -> "p102" [label="pass 2"];
  "f100_3" [label="not made\npass 3, EAGAIN", style=dashed];
  "p100" -> "f100_3" [style=dashed];
  "f101_1" [label="not made\npass 1, EAGAIN", style=dashed];
  "p101" -> "f101_1" [style=dashed];
  "f101_2" [label="not made\npass 2, ENOMEM", style=dashed];
  "p101" -> "f101_2" [style=dashed];
  "f102_3" [label="not made\npass 3, EAGAIN", style=dashed];
  "p102" -> "f102_3" [style=dashed];
}
)"},
          {Report::json, R"({
  "program": "/usr/bin/fanout",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/usr/bin/fanout",
     "children": [101, 102],
     "failed_forks": [{"pass": 1, "errno": "EAGAIN", "at_us": 20}, {"pass": 3, "errno": "EAGAIN", "at_us": 40}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 55,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [{"pass": 1, "errno": "EAGAIN", "at_us": 15}, {"pass": 2, "errno": "ENOMEM", "at_us": 25}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 45,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 100, "pass": 2,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [{"pass": 3, "errno": "EAGAIN", "at_us": 35}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 30, "ended_us": 50,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ]
}
)"},
          {Report::json_timeline, R"({
  "program": "/usr/bin/fanout",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/usr/bin/fanout",
     "children": [101, 102],
     "failed_forks": [{"pass": 1, "errno": "EAGAIN", "at_us": 20}, {"pass": 3, "errno": "EAGAIN", "at_us": 40}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 55,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [{"pass": 1, "errno": "EAGAIN", "at_us": 15}, {"pass": 2, "errno": "ENOMEM", "at_us": 25}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 45,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 100, "pass": 2,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [{"pass": 3, "errno": "EAGAIN", "at_us": 35}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 30, "ended_us": 50,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101},
    {"at_us": 15, "pid": 101, "event": "failed_fork", "pass": 1, "errno": "EAGAIN"},
    {"at_us": 20, "pid": 100, "event": "failed_fork", "pass": 1, "errno": "EAGAIN"},
    {"at_us": 25, "pid": 101, "event": "failed_fork", "pass": 2, "errno": "ENOMEM"},
    {"at_us": 30, "pid": 100, "event": "fork", "pass": 2, "child": 102},
    {"at_us": 35, "pid": 102, "event": "failed_fork", "pass": 3, "errno": "EAGAIN"},
    {"at_us": 40, "pid": 100, "event": "failed_fork", "pass": 3, "errno": "EAGAIN"},
    {"at_us": 45, "pid": 101, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 50, "pid": 102, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 55, "pid": 100, "event": "exit", "exit_code": 0, "signal": null}
  ],
  "schedule": []
}
)"}}},

        {"child_made_before_its_parent_ran_another_program",
         child_made_before_its_parent_ran_another_program(),
         {{Report::tree_ascii, R"(100 fanout, exit 0
`- 101 pass 0, ran true, exit 0
   `- 102 pass 1, exit 0
3 processes, 2 forks made, 0 failed, 0 lines written; exit status 0 from all 3
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "fanout" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nfanout\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\ntrue\nexit 0"];
  "p102" [label="102\nexit 0"];
  "p100" -> "p101" [label="pass 0"];
  "p101" -> "p102" [label="pass 1"];
}
)"}}},

        {"buffer_copied_and_execs_that_failed",
         buffer_copied_and_execs_that_failed(),
         {{Report::tree_ascii, R"(100 noflush, printed parent 99 (fanout-trace), exit 0
|- 101 pass 0, exec of /no/such/program failed: ENOENT, 1 line copied from 100's stdout buffer at the fork, none of its own, exit 0
`- 102 pass 1, ran true, 2 execs failed: /a/prog ENOENT, / EACCES, 1 line copied from 100's stdout buffer at the fork, 1 line its own, printed parent 100, exit 0
3 processes, 2 forks made, 0 failed, 5 lines written; exit status 0 from all 3
)"},
          {Report::tree_utf8_timeline, R"(100 noflush, printed parent 99 (fanout-trace), exit 0
├─ 101 pass 0, exec of /no/such/program failed: ENOENT, 1 line copied from 100's stdout buffer at the fork, none of its own, exit 0
└─ 102 pass 1, ran true, 2 execs failed: /a/prog ENOENT, / EACCES, 1 line copied from 100's stdout buffer at the fork, 1 line its own, printed parent 100, exit 0

timeline, in µs from the start:
      10  100 fork, pass 0: made 101, with a copy of the 27 bytes unwritten in its stdout buffer
      15  101 exec /no/such/program: not run, ENOENT
      20  101 wrote on fd 1: "|START| 100 parent_pid: 99\n" (all of it copied from 100's stdout buffer at the fork)
      25  101 ended: exit 0
      30  100 fork, pass 1: made 102, with a copy of the 27 bytes unwritten in its stdout buffer
      31  102 wrote on fd 1: "|START| 100 parent_pid: 99\n102 parent_pid: 100\n" (the first 27 bytes copied from 100's stdout buffer at the fork)
      32  102 exec /a/prog: not run, ENOENT
      33  102 exec /: not run, EACCES
      34  102 exec /usr/bin/true: ran it
      45  102 ended: exit 0
      50  100 wrote on fd 1: "|START| 100 parent_pid: 99\nFINISH 100\n"
      55  100 ended: exit 0

3 processes, 2 forks made, 0 failed, 5 lines written; exit status 0 from all 3
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "noflush" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nnoflush\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\nexec of /no/such/program failed: ENOENT\n1 line copied from 100's stdout buffer at the fork, none of its own\nexit 0"];
  "p102" [label="102\ntrue\n2 execs failed: /a/prog ENOENT, / EACCES\n1 line copied from 100's stdout buffer at the fork, 1 line its own\nexit 0"];
  "p100" -> "p101" [label="pass 0"];
  "p100" -> "p102" [label="pass 1"];
}
)"},
          {Report::json_timeline, R"({
  "program": "/home/ada/noflush",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/home/ada/noflush",
     "children": [101, 102],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "|START| 100 parent_pid: 99\nFINISH 100\n", "result": 38, "at_us": 50}],
     "printed_parent_pid": 99, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 55,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/home/ada/noflush",
     "children": [],
     "failed_forks": [],
     "execs": [{"path": "/no/such/program", "errno": "ENOENT", "at_us": 15}],
     "stdout_buffered_at_fork": 27,
     "writes": [{"fd": 1, "text": "|START| 100 parent_pid: 99\n", "result": 27, "copied_at_fork": 27, "at_us": 20}],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 25,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 100, "pass": 1,
     "program": "/usr/bin/true",
     "children": [],
     "failed_forks": [],
     "execs": [{"path": "/a/prog", "errno": "ENOENT", "at_us": 32}, {"path": "/", "errno": "EACCES", "at_us": 33}, {"path": "/usr/bin/true", "errno": null, "at_us": 34}],
     "stdout_buffered_at_fork": 27,
     "writes": [{"fd": 1, "text": "|START| 100 parent_pid: 99\n102 parent_pid: 100\n", "result": 47, "copied_at_fork": 27, "at_us": 31}],
     "printed_parent_pid": 100, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 30, "ended_us": 45,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101, "stdout_buffered_at_fork": 27},
    {"at_us": 15, "pid": 101, "event": "exec", "path": "/no/such/program", "errno": "ENOENT"},
    {"at_us": 20, "pid": 101, "event": "write", "fd": 1, "text": "|START| 100 parent_pid: 99\n", "result": 27, "copied_at_fork": 27},
    {"at_us": 25, "pid": 101, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 30, "pid": 100, "event": "fork", "pass": 1, "child": 102, "stdout_buffered_at_fork": 27},
    {"at_us": 31, "pid": 102, "event": "write", "fd": 1, "text": "|START| 100 parent_pid: 99\n102 parent_pid: 100\n", "result": 47, "copied_at_fork": 27},
    {"at_us": 32, "pid": 102, "event": "exec", "path": "/a/prog", "errno": "ENOENT"},
    {"at_us": 33, "pid": 102, "event": "exec", "path": "/", "errno": "EACCES"},
    {"at_us": 34, "pid": 102, "event": "exec", "path": "/usr/bin/true", "errno": null},
    {"at_us": 45, "pid": 102, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 50, "pid": 100, "event": "write", "fd": 1, "text": "|START| 100 parent_pid: 99\nFINISH 100\n", "result": 38},
    {"at_us": 55, "pid": 100, "event": "exit", "exit_code": 0, "signal": null}
  ],
  "schedule": []
}
)"}}},

        {"child_that_ran_another_program",
         child_that_ran_another_program(),
         {{Report::tree_ascii, R"(100 sh, exit 1
|- 101 pass 0, ran echo, exit 0
`- 102 pass 1, exit 1
3 processes, 2 forks made, 0 failed, 1 line written; exit 0 from 1, exit 1 from 2
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "sh" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nsh\nexit 1"];
  "p99" -> "p100";
  "p101" [label="101\necho\nexit 0"];
  "p102" [label="102\nexit 1"];
  "p100" -> "p101" [label="pass 0"];
  "p100" -> "p102" [label="pass 1"];
}
)"},
          {Report::json, R"({
  "program": "/bin/sh",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/bin/sh",
     "children": [101, 102],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 1, "signal": null,
     "started_us": 0, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/usr/bin/echo",
     "children": [],
     "failed_forks": [],
     "execs": [{"path": "/usr/bin/echo", "errno": null, "at_us": 15}],
     "writes": [{"fd": 1, "text": "hi\n", "result": 3, "at_us": 20}],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 30,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 100, "pass": 1,
     "program": "/bin/sh",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 1, "signal": null,
     "started_us": 40, "ended_us": 50,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ]
}
)"}}},

        {"writes_that_are_not_utf8",
         writes_that_are_not_utf8(),
         {{Report::tree_ascii, R"(100 bytes, exit 0
1 process, 0 forks made, 0 failed, 3 lines written; exit status 0 from the one process
)"},
          {Report::tree_ascii_timeline, R"(100 bytes, exit 0

timeline, in us from the start:
      10  100 wrote on fd 1: "caf\xc3\xa9 \xff \x01\t\n"
      20  100 wrote on fd 2: "\xfe"
      30  100 wrote on fd 1: "\xe2\x82\n"
      40  100 wrote on fd 1: "ok\n"
      50  100 wrote on fd 1: "", failed: EPIPE
      60  100 ended: exit 0

1 process, 0 forks made, 0 failed, 3 lines written; exit status 0 from the one process
)"},
          {Report::tree_utf8_timeline, R"(100 bytes, exit 0

timeline, in µs from the start:
      10  100 wrote on fd 1: "caf\xc3\xa9 \xff \x01\t\n"
      20  100 wrote on fd 2: "\xfe"
      30  100 wrote on fd 1: "\xe2\x82\n"
      40  100 wrote on fd 1: "ok\n"
      50  100 wrote on fd 1: "", failed: EPIPE
      60  100 ended: exit 0

1 process, 0 forks made, 0 failed, 3 lines written; exit status 0 from the one process
)"},
          {Report::json, R"({
  "program": "/home/ada/bytes",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/home/ada/bytes",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "café � \u0001\t\n", "base64": "Y2Fmw6kg/yABCQo=", "result": 11, "at_us": 10}, {"fd": 2, "text": "�", "base64": "/g==", "result": 1, "at_us": 20}, {"fd": 1, "text": "��\n", "base64": "4oIK", "result": 3, "at_us": 30}, {"fd": 1, "text": "ok\n", "result": 3, "at_us": 40}, {"fd": 1, "text": "", "result": -32, "at_us": 50}],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ]
}
)"},
          {Report::json_timeline, R"({
  "program": "/home/ada/bytes",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/home/ada/bytes",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "café � \u0001\t\n", "base64": "Y2Fmw6kg/yABCQo=", "result": 11, "at_us": 10}, {"fd": 2, "text": "�", "base64": "/g==", "result": 1, "at_us": 20}, {"fd": 1, "text": "��\n", "base64": "4oIK", "result": 3, "at_us": 30}, {"fd": 1, "text": "ok\n", "result": 3, "at_us": 40}, {"fd": 1, "text": "", "result": -32, "at_us": 50}],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "write", "fd": 1, "text": "café � \u0001\t\n", "base64": "Y2Fmw6kg/yABCQo=", "result": 11},
    {"at_us": 20, "pid": 100, "event": "write", "fd": 2, "text": "�", "base64": "/g==", "result": 1},
    {"at_us": 30, "pid": 100, "event": "write", "fd": 1, "text": "��\n", "base64": "4oIK", "result": 3},
    {"at_us": 40, "pid": 100, "event": "write", "fd": 1, "text": "ok\n", "result": 3},
    {"at_us": 50, "pid": 100, "event": "write", "fd": 1, "text": "", "result": -32},
    {"at_us": 60, "pid": 100, "event": "exit", "exit_code": 0, "signal": null}
  ],
  "schedule": []
}
)"}}},

        {"process_that_did_not_end",
         process_that_did_not_end(),
         {{Report::tree_ascii, R"(100 fanout, SIGKILL
`- 101 pass 0, did not end
2 processes, 1 fork made, 0 failed, 0 lines written; SIGKILL ended 1, 1 did not end; not complete: the time limit ran out before the run was over: 2 processes seen, 1 ended, 0 held at their exit
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "fanout" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nfanout\nSIGKILL"];
  "p99" -> "p100";
  "p101" [label="101\ndid not end"];
  "p100" -> "p101" [label="pass 0"];
}
)"},
          {Report::json, R"({
  "program": "/usr/bin/fanout",
  "tracer": 99,
  "first": 100,
  "complete": false,
  "problem": "the time limit ran out before the run was over: 2 processes seen, 1 ended, 0 held at their exit",
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/usr/bin/fanout",
     "children": [101],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": null, "signal": "SIGKILL",
     "started_us": 0, "ended_us": 20,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": null, "signal": null,
     "started_us": 10, "ended_us": null,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ]
}
)"},
          {Report::json_timeline, R"({
  "program": "/usr/bin/fanout",
  "tracer": 99,
  "first": 100,
  "complete": false,
  "problem": "the time limit ran out before the run was over: 2 processes seen, 1 ended, 0 held at their exit",
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/usr/bin/fanout",
     "children": [101],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": null, "signal": "SIGKILL",
     "started_us": 0, "ended_us": 20,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": null, "signal": null,
     "started_us": 10, "ended_us": null,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101},
    {"at_us": 20, "pid": 100, "event": "exit", "exit_code": null, "signal": "SIGKILL"}
  ],
  "schedule": []
}
)"}}},

        {"binomial_tree_of_three_passes",
         binomial_tree_of_three_passes(),
         {{Report::tree_ascii, R"(100 fanout, exit 0
|- 101 pass 0, exit 0
|  |- 103 pass 1, exit 0
|  |  `- 107 pass 2, exit 0
|  `- 105 pass 2, exit 0
|- 102 pass 1, exit 0
|  `- 106 pass 2, exit 0
`- 104 pass 2, exit 0
8 processes, 7 forks made, 0 failed, 0 lines written; exit status 0 from all 8
)"},
          {Report::tree_utf8, R"(100 fanout, exit 0
├─ 101 pass 0, exit 0
│  ├─ 103 pass 1, exit 0
│  │  └─ 107 pass 2, exit 0
│  └─ 105 pass 2, exit 0
├─ 102 pass 1, exit 0
│  └─ 106 pass 2, exit 0
└─ 104 pass 2, exit 0
8 processes, 7 forks made, 0 failed, 0 lines written; exit status 0 from all 8
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "fanout" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nfanout\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\nexit 0"];
  "p102" [label="102\nexit 0"];
  "p103" [label="103\nexit 0"];
  "p104" [label="104\nexit 0"];
  "p105" [label="105\nexit 0"];
  "p106" [label="106\nexit 0"];
  "p107" [label="107\nexit 0"];
  "p100" -> "p101" [label="pass 0"];
  "p100" -> "p102" [label="pass 1"];
  "p100" -> "p104" [label="pass 2"];
  "p101" -> "p103" [label="pass 1"];
  "p101" -> "p105" [label="pass 2"];
  "p102" -> "p106" [label="pass 2"];
  "p103" -> "p107" [label="pass 2"];
}
)"}}},

        // Each of the three processes with pid 101 is one of its own, in the
        // tree, the timeline and the count, and nothing is drawn twice; 103
        // printed its true parent, the second 101, and has no dashed edge.
        {"pid_that_came_back",
         pid_that_came_back(),
         {{Report::tree_ascii_timeline, R"(100 loop, exit 0
|- 101 pass 0, exit 0
|  `- 102 pass 1, adopted by 1 when 101 ended, exit 0
|     `- 101 pass 2, printed parent 102, exit 0
|        `- 103 pass 3, printed parent 101, exit 0
`- 101 pass 1, exit 7

timeline, in us from the start:
      10  100 fork, pass 0: made 101
      20  101 fork, pass 1: made 102
      30  101 ended: exit 0
      30  102 adopted by 1
      40  102 fork, pass 2: made 101
      45  101 wrote on fd 1: "101 parent_pid: 102\n"
      46  101 fork, pass 3: made 103
      47  103 wrote on fd 1: "103 parent_pid: 101\n"
      48  103 ended: exit 0
      50  101 ended: exit 0
      60  102 ended: exit 0
      70  100 fork, pass 1: made 101
      80  101 ended: exit 7
      90  100 ended: exit 0

6 processes, 5 forks made, 0 failed, 2 lines written; exit 0 from 5, exit 7 from 1
)"},
          {Report::tree_utf8, R"(100 loop, exit 0
├─ 101 pass 0, exit 0
│  └─ 102 pass 1, adopted by 1 when 101 ended, exit 0
│     └─ 101 pass 2, printed parent 102, exit 0
│        └─ 103 pass 3, printed parent 101, exit 0
└─ 101 pass 1, exit 7
6 processes, 5 forks made, 0 failed, 2 lines written; exit 0 from 5, exit 7 from 1
)"},
          {Report::dot, R"(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "loop" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nloop\nexit 0"];
  "p99" -> "p100";
  "p1073741824" [label="101\nexit 0"];
  "p102" [label="102\nexit 0"];
  "p1073741825" [label="101\nexit 0"];
  "p103" [label="103\nexit 0"];
  "p101" [label="101\nexit 7"];
  "p100" -> "p1073741824" [label="pass 0"];
  "p100" -> "p101" [label="pass 1"];
  "p1073741824" -> "p102" [label="pass 1"];
  "p102" -> "p1073741825" [label="pass 2"];
  "p1073741825" -> "p103" [label="pass 3"];
}
)"},
          {Report::json_timeline, R"({
  "program": "/home/ada/loop",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/home/ada/loop",
     "children": [101, 101],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 90,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "pid_use": 1, "parent": 100, "pass": 0,
     "program": "/home/ada/loop",
     "children": [102],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 30,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 101, "pass": 1,
     "program": "/home/ada/loop",
     "children": [101],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": 1,
     "exit_code": 0, "signal": null,
     "started_us": 20, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "pid_use": 2, "parent": 102, "pass": 2,
     "program": "/home/ada/loop",
     "children": [103],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "101 parent_pid: 102\n", "result": 20, "at_us": 45}],
     "printed_parent_pid": 102, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 40, "ended_us": 50,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 103, "parent": 101, "pass": 3,
     "program": "/home/ada/loop",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "103 parent_pid: 101\n", "result": 20, "at_us": 47}],
     "printed_parent_pid": 101, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 46, "ended_us": 48,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "pid_use": 3, "parent": 100, "pass": 1,
     "program": "/home/ada/loop",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 7, "signal": null,
     "started_us": 70, "ended_us": 80,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101},
    {"at_us": 20, "pid": 101, "event": "fork", "pass": 1, "child": 102},
    {"at_us": 30, "pid": 101, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 30, "pid": 102, "event": "adoption", "adopted_by": 1},
    {"at_us": 40, "pid": 102, "event": "fork", "pass": 2, "child": 101},
    {"at_us": 45, "pid": 101, "event": "write", "fd": 1, "text": "101 parent_pid: 102\n", "result": 20},
    {"at_us": 46, "pid": 101, "event": "fork", "pass": 3, "child": 103},
    {"at_us": 47, "pid": 103, "event": "write", "fd": 1, "text": "103 parent_pid: 101\n", "result": 20},
    {"at_us": 48, "pid": 103, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 50, "pid": 101, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 60, "pid": 102, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 70, "pid": 100, "event": "fork", "pass": 1, "child": 101},
    {"at_us": 80, "pid": 101, "event": "exit", "exit_code": 7, "signal": null},
    {"at_us": 90, "pid": 100, "event": "exit", "exit_code": 0, "signal": null}
  ],
  "schedule": []
}
)"}}},

        // The summary line: one of each count, and the statuses of one
        // process, of all, and of a mixed run.
        {"one_process_that_wrote_one_line",
         HandBuiltRun{99, 100, "/bin/echo"}.write(100, 1, "hello\n", 5).exit(100, 0, 10).run(),
         {{Report::tree_ascii, R"(100 echo, exit 0
1 process, 0 forks made, 0 failed, 1 line written; exit status 0 from the one process
)"}}},
        {"one_fork_made_and_one_failed",
         HandBuiltRun{99, 100, "/home/ada/pipe"}
             .fork(100, 0, 101, 5)
             .failed_fork(100, 1, EAGAIN, 6)
             .write(100, 1, "a\nb\n", 7)
             .killed(101, SIGPIPE, 8)
             .exit(100, 3, 9)
             .run(),
         {{Report::tree_ascii, R"(100 pipe, exit 3
|- 101 pass 0, SIGPIPE
`- not made: pass 1, EAGAIN
2 processes, 1 fork made, 1 failed, 2 lines written; SIGPIPE ended 1, exit 3 from 1
)"}}},
        {"a_signal_that_ended_the_one_process",
         HandBuiltRun{99, 100, "/bin/sh"}.killed(100, SIGTERM, 5).run(),
         {{Report::tree_ascii, R"(100 sh, SIGTERM
1 process, 0 forks made, 0 failed, 0 lines written; SIGTERM ended the one process
)"}}},
        {"zombies_and_their_reapers",
         zombies_and_their_reapers(),
         {{Report::tree_ascii, R"(100 fanout, exit 0
|- 101 pass 0, SIGTERM, reaped by 100 after 15 us
|  |- 103 pass 1, exit 0, reaped by 101 after 10 us
|  `- 104 pass 2, adopted by 1 when 101 ended, did not end
|     `- 105 pass 3, exit 0
`- 102 pass 1, exit 0, reaped by its adopter
6 processes, 5 forks made, 0 failed, 0 lines written; SIGTERM ended 1, 1 did not end, exit 0 from 4; not complete: the time limit ran out
)"},
          {Report::tree_utf8_timeline, R"(100 fanout, exit 0
├─ 101 pass 0, SIGTERM, reaped by 100 after 15 µs
│  ├─ 103 pass 1, exit 0, reaped by 101 after 10 µs
│  └─ 104 pass 2, adopted by 1 when 101 ended, did not end
│     └─ 105 pass 3, exit 0
└─ 102 pass 1, exit 0, reaped by its adopter

timeline, in µs from the start:
      10  100 fork, pass 0: made 101
      20  100 fork, pass 1: made 102
      21  101 fork, pass 1: made 103
      22  101 fork, pass 2: made 104
      23  104 fork, pass 3: made 105
      30  103 ended: exit 0
      40  103 reaped by 101: exit 0
      45  102 ended: exit 0
      50  101 ended: SIGTERM
      50  104 adopted by 1
      65  101 reaped by 100: SIGTERM
      66  105 ended: exit 0
      70  100 ended: exit 0
      70  100 reaped by 99 (fanout-trace): exit 0
      70  102 reaped by its adopter: exit 0

6 processes, 5 forks made, 0 failed, 0 lines written; SIGTERM ended 1, 1 did not end, exit 0 from 4; not complete: the time limit ran out
)"},
          {Report::json_timeline, R"({
  "program": "/usr/bin/fanout",
  "tracer": 99,
  "first": 100,
  "complete": false,
  "problem": "the time limit ran out",
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/usr/bin/fanout",
     "children": [101, 102],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 70,
     "reaped_by": 99, "reaped_by_adopter": false, "reaped_at_us": 70, "reaped_exit_code": 0, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "program": "/usr/bin/fanout",
     "children": [103, 104],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": null, "signal": "SIGTERM",
     "started_us": 10, "ended_us": 50,
     "reaped_by": 100, "reaped_by_adopter": false, "reaped_at_us": 65, "reaped_exit_code": null, "reaped_signal": "SIGTERM"},
    {"pid": 102, "parent": 100, "pass": 1,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 20, "ended_us": 45,
     "reaped_by": null, "reaped_by_adopter": true, "reaped_at_us": 70, "reaped_exit_code": 0, "reaped_signal": null},
    {"pid": 103, "parent": 101, "pass": 1,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 21, "ended_us": 30,
     "reaped_by": 101, "reaped_by_adopter": false, "reaped_at_us": 40, "reaped_exit_code": 0, "reaped_signal": null},
    {"pid": 104, "parent": 101, "pass": 2,
     "program": "/usr/bin/fanout",
     "children": [105],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": 1,
     "exit_code": null, "signal": null,
     "started_us": 22, "ended_us": null,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 105, "parent": 104, "pass": 3,
     "program": "/usr/bin/fanout",
     "children": [],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 23, "ended_us": 66,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101},
    {"at_us": 20, "pid": 100, "event": "fork", "pass": 1, "child": 102},
    {"at_us": 21, "pid": 101, "event": "fork", "pass": 1, "child": 103},
    {"at_us": 22, "pid": 101, "event": "fork", "pass": 2, "child": 104},
    {"at_us": 23, "pid": 104, "event": "fork", "pass": 3, "child": 105},
    {"at_us": 30, "pid": 103, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 40, "pid": 103, "event": "reap", "reaped_by": 101, "reaped_by_adopter": false, "reaped_at_us": 40, "reaped_exit_code": 0, "reaped_signal": null},
    {"at_us": 45, "pid": 102, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 50, "pid": 101, "event": "exit", "exit_code": null, "signal": "SIGTERM"},
    {"at_us": 50, "pid": 104, "event": "adoption", "adopted_by": 1},
    {"at_us": 65, "pid": 101, "event": "reap", "reaped_by": 100, "reaped_by_adopter": false, "reaped_at_us": 65, "reaped_exit_code": null, "reaped_signal": "SIGTERM"},
    {"at_us": 66, "pid": 105, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 70, "pid": 100, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 70, "pid": 100, "event": "reap", "reaped_by": 99, "reaped_by_adopter": false, "reaped_at_us": 70, "reaped_exit_code": 0, "reaped_signal": null},
    {"at_us": 70, "pid": 102, "event": "reap", "reaped_by": null, "reaped_by_adopter": true, "reaped_at_us": 70, "reaped_exit_code": 0, "reaped_signal": null}
  ],
  "schedule": []
}
)"}}},
        {"calls_with_their_places",
         calls_with_their_places(),
         {{Report::tree_utf8_timeline, R"x(100 andor, exit 0
├─ 101 pass 0, made by the fork() at andor.c:5:9 in main, exit 0
│  └─ 103 pass 1, made by the fork() at andor.c:5:29 in main, exit 0
├─ 102 pass 1, made by the fork() at andor.c:5:19 in main, exit 0
└─ not made: pass 2, EAGAIN, by the fork() at andor.c:6:5 in main

andor.c, the calls that made processes marked:
    5 |         (void)(fork() && fork() || fork());
      |                ^         ^         ^

timeline, in µs from the start:
      10  100 fork, pass 0: made 101 by the fork() at andor.c:5:9 in main
      20  100 fork, pass 1: made 102 by the fork() at andor.c:5:19 in main
      25  100 fork, pass 2: not made, EAGAIN, by the fork() at andor.c:6:5 in main
      30  101 fork, pass 1: made 103 by the fork() at andor.c:5:29 in main
      35  103 wrote on fd 1: "hi\n", by the printf() at andor.c:11:5 in say
      40  103 ended: exit 0
      45  101 ended: exit 0
      50  102 wrote on fd 1: "bye\n", by exit() after main returned
      55  102 ended: exit 0
      60  100 ended: exit 0

4 processes, 3 forks made, 1 failed, 2 lines written; exit status 0 from all 4
)x"},
          {Report::tree_ascii, R"x(100 andor, exit 0
|- 101 pass 0, made by the fork() at andor.c:5:9 in main, exit 0
|  `- 103 pass 1, made by the fork() at andor.c:5:29 in main, exit 0
|- 102 pass 1, made by the fork() at andor.c:5:19 in main, exit 0
`- not made: pass 2, EAGAIN, by the fork() at andor.c:6:5 in main

andor.c, the calls that made processes marked:
    5 |         (void)(fork() && fork() || fork());
      |                ^         ^         ^
4 processes, 3 forks made, 1 failed, 2 lines written; exit status 0 from all 4
)x"},
          {Report::dot, R"x(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "andor" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nandor\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\nexit 0"];
  "p102" [label="102\nexit 0"];
  "p103" [label="103\nexit 0"];
  "p100" -> "p101" [label="pass 0\nfork() at andor.c:5:9"];
  "p100" -> "p102" [label="pass 1\nfork() at andor.c:5:19"];
  "f100_2" [label="not made\npass 2, EAGAIN\nfork() at andor.c:6:5", style=dashed];
  "p100" -> "f100_2" [style=dashed];
  "p101" -> "p103" [label="pass 1\nfork() at andor.c:5:29"];
}
)x"},
          {Report::json_timeline, R"x({
  "program": "/work/andor",
  "tracer": 99,
  "first": 100,
  "complete": true,
  "problem": null,
  "live_at_limit": null, "forks_under_way_at_limit": null,
  "processes": [
    {"pid": 100, "parent": 99, "pass": -1,
     "program": "/work/andor",
     "children": [101, 102],
     "failed_forks": [{"pass": 2, "errno": "EAGAIN", "at_us": 25, "made_at": {"call": "fork", "file": "/work/andor.c", "line": 6, "column": 5, "function": "main", "function_offset": 5, "return_address": "0x55d0c0de1065", "program_address": "0x1065", "unsure": null}}],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 0, "ended_us": 60,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 101, "parent": 100, "pass": 0,
     "made_at": {"call": "fork", "file": "/work/andor.c", "line": 5, "column": 9, "function": "main", "function_offset": 9, "return_address": "0x55d0c0de1059", "program_address": "0x1059", "unsure": null},
     "program": "/work/andor",
     "children": [103],
     "failed_forks": [],
     "writes": [],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 10, "ended_us": 45,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 102, "parent": 100, "pass": 1,
     "made_at": {"call": "fork", "file": "/work/andor.c", "line": 5, "column": 19, "function": "main", "function_offset": 19, "return_address": "0x55d0c0de1063", "program_address": "0x1063", "unsure": null},
     "program": "/work/andor",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "bye\n", "result": 4, "written_at": {"call": "exit", "file": null, "line": null, "column": null, "function": null, "function_offset": null, "return_address": null, "program_address": null, "unsure": null, "after_main_returned": true}, "at_us": 50}],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 20, "ended_us": 55,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null},
    {"pid": 103, "parent": 101, "pass": 1,
     "made_at": {"call": "fork", "file": "/work/andor.c", "line": 5, "column": 29, "function": "main", "function_offset": 29, "return_address": "0x55d0c0de106d", "program_address": "0x106d", "unsure": null},
     "program": "/work/andor",
     "children": [],
     "failed_forks": [],
     "writes": [{"fd": 1, "text": "hi\n", "result": 3, "written_at": {"call": "printf", "file": "/work/andor.c", "line": 11, "column": 5, "function": "say", "function_offset": 5, "return_address": "0x55d0c0de10b5", "program_address": "0x10b5", "unsure": null}, "at_us": 35}],
     "printed_parent_pid": null, "adopted_by": null,
     "exit_code": 0, "signal": null,
     "started_us": 30, "ended_us": 40,
     "reaped_by": null, "reaped_by_adopter": false, "reaped_at_us": null, "reaped_exit_code": null, "reaped_signal": null}
  ],
  "source_lines": [
    {"file": "/work/andor.c", "line": 5, "text": "\t(void)(fork() && fork() || fork());"},
    {"file": "/work/andor.c", "line": 6, "text": "\tfork();"},
    {"file": "/work/andor.c", "line": 11, "text": "\tprintf(\"hi\\n\");"}
  ],
  "sources_not_shown": [],
  "timeline": [
    {"at_us": 10, "pid": 100, "event": "fork", "pass": 0, "child": 101, "made_at": {"call": "fork", "file": "/work/andor.c", "line": 5, "column": 9, "function": "main", "function_offset": 9, "return_address": "0x55d0c0de1059", "program_address": "0x1059", "unsure": null}},
    {"at_us": 20, "pid": 100, "event": "fork", "pass": 1, "child": 102, "made_at": {"call": "fork", "file": "/work/andor.c", "line": 5, "column": 19, "function": "main", "function_offset": 19, "return_address": "0x55d0c0de1063", "program_address": "0x1063", "unsure": null}},
    {"at_us": 25, "pid": 100, "event": "failed_fork", "pass": 2, "errno": "EAGAIN", "made_at": {"call": "fork", "file": "/work/andor.c", "line": 6, "column": 5, "function": "main", "function_offset": 5, "return_address": "0x55d0c0de1065", "program_address": "0x1065", "unsure": null}},
    {"at_us": 30, "pid": 101, "event": "fork", "pass": 1, "child": 103, "made_at": {"call": "fork", "file": "/work/andor.c", "line": 5, "column": 29, "function": "main", "function_offset": 29, "return_address": "0x55d0c0de106d", "program_address": "0x106d", "unsure": null}},
    {"at_us": 35, "pid": 103, "event": "write", "fd": 1, "text": "hi\n", "result": 3, "written_at": {"call": "printf", "file": "/work/andor.c", "line": 11, "column": 5, "function": "say", "function_offset": 5, "return_address": "0x55d0c0de10b5", "program_address": "0x10b5", "unsure": null}},
    {"at_us": 40, "pid": 103, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 45, "pid": 101, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 50, "pid": 102, "event": "write", "fd": 1, "text": "bye\n", "result": 4, "written_at": {"call": "exit", "file": null, "line": null, "column": null, "function": null, "function_offset": null, "return_address": null, "program_address": null, "unsure": null, "after_main_returned": true}},
    {"at_us": 55, "pid": 102, "event": "exit", "exit_code": 0, "signal": null},
    {"at_us": 60, "pid": 100, "event": "exit", "exit_code": 0, "signal": null}
  ],
  "schedule": []
}
)x"}}},
        {"calls_without_lines",
         calls_without_lines(),
         {{Report::tree_utf8_timeline, R"x(100 plain, exit 0
├─ 101 pass 0, made by the fork() in main+0x39, exit 0
├─ 102 pass 1, made by the fork() at 0x1149 in plain, exit 0
├─ 103 pass 2, made by a clone() whose place is not known: its stack cannot be followed with certainty past clone(), which has no table that tells how to unwind it there, exit 0
└─ 104 pass 3, made by the fork() at changed.c:7:5 in main, exit 0

changed.c: its lines are not shown: it has changed since plain was built from it, so its lines may not be the program's; build it again to see them

timeline, in µs from the start:
      10  100 fork, pass 0: made 101 by the fork() in main+0x39
      20  100 fork, pass 1: made 102 by the fork() at 0x1149 in plain
      30  100 fork, pass 2: made 103 by a clone() whose place is not known: its stack cannot be followed with certainty past clone(), which has no table that tells how to unwind it there
      40  100 fork, pass 3: made 104 by the fork() at changed.c:7:5 in main
      50  101 ended: exit 0
      51  102 ended: exit 0
      52  103 ended: exit 0
      53  104 ended: exit 0
      60  100 ended: exit 0

5 processes, 4 forks made, 0 failed, 0 lines written; exit status 0 from all 5
)x"},
          {Report::dot, R"x(// The true tree of a traced run: solid edges from the process whose fork made each
// one, dashed ones to the process that a finish line named instead.
digraph "plain" {
  ordering=out;
  node [shape=box, fontname="monospace"];
  edge [fontname="monospace", fontsize=10];
  "p99" [label="fanout-trace\n99", shape=ellipse];
  "p100" [label="100\nplain\nexit 0"];
  "p99" -> "p100";
  "p101" [label="101\nexit 0"];
  "p102" [label="102\nexit 0"];
  "p103" [label="103\nexit 0"];
  "p104" [label="104\nexit 0"];
  "p100" -> "p101" [label="pass 0\nfork() in main+0x39"];
  "p100" -> "p102" [label="pass 1\nfork() at 0x1149 in plain"];
  "p100" -> "p103" [label="pass 2\nclone(), place not known"];
  "p100" -> "p104" [label="pass 3\nfork() at changed.c:7:5"];
}
)x"}}},
        {"the_same_status_from_all",
         HandBuiltRun{99, 100, "/bin/sh"}.fork(100, 0, 101, 5).exit(101, 3, 6).exit(100, 3, 7).run(),
         {{Report::tree_ascii, R"(100 sh, exit 3
`- 101 pass 0, exit 3
2 processes, 1 fork made, 0 failed, 0 lines written; exit status 3 from all 2
)"}}},
    };
    // Handed out by reference. A Row made from a copy would point into a vector that is gone once
    // the caller has finished with it.
    return all;
}

// One test: a case and one of its reports. It holds pointers and not the values, because gtest
// copies its parameters and a Case holds a whole run and long texts. The Row owns neither target;
// both live in the table of cases() and outlast the tests. A Row made by hand has to point into
// something that lives as long.
struct Row {
    // The whole case, as a test needs its run and its name too, and neither can be reached from
    // the Expected.
    const Case* of;
    // An element of of->reports. A pair taken from two different cases would check one run against
    // the text of another.
    const Expected* expected;
};

// Flattens the table: a case with seven reports, such as failed_forks, gives seven Rows, and
// one_process_that_wrote_one_line gives one. Each report is thus a test by itself, which can fail
// or be picked by name without the others. gtest asks for these rows when it registers the tests,
// before it runs them, and the runs of the table are built by then.
std::vector<Row> rows()
{
    std::vector<Row> all;
    // The reference matters: with a copy, &each would be the address of a loop variable that is
    // gone at the next turn.
    for (const Case& each : cases()) {
        // Appends to the rows of the cases before it, so the tests keep the order of the table. A
        // case whose list of reports is empty would add no row and go unchecked without a word.
        std::transform(each.reports.begin(), each.reports.end(), std::back_inserter(all),
                       [&each](const Expected& expected) {
                           // The lambda takes its argument by reference for the same reason as the
                           // loop does: the address is kept after the lambda has returned.
                           return Row{&each, &expected};
                       });
    }
    return all;
}

// So that a failure names the case and the report, not the bytes of a Row.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.of->name << ", " << name_of(row.expected->report);
}

// The fixture has no state and no set-up; it gives the suite its name and the tests their Row.
// When a test fails, gtest finds PrintTo() above because it stands in the same namespace as Row.
class AHandBuiltRun : public testing::TestWithParam<Row> {};

// One body serves each Row. A new case needs an entry in cases() and no new test code.
TEST_P(AHandBuiltRun, IsReportedInExactlyTheseWords)
{
    // The run and the kind are all that goes in, so a failure means that a writer and the expected
    // text no longer agree. For texts of several lines gtest also shows a diff by lines. A change
    // in the wording of a report has to be made in each text that holds those words, such as the
    // two comment lines at the head of each DOT text.
    EXPECT_EQ(written(GetParam().of->run, GetParam().expected->report), GetParam().expected->text);
}

// Names each test after its case and kind, for instance failed_forks_dot. The first part is made a
// std::string because a character pointer and a literal cannot be joined with +. Without this
// function the tests would have numbers for names, and these would shift whenever a case was put
// in before them.
INSTANTIATE_TEST_SUITE_P(Reports, AHandBuiltRun, testing::ValuesIn(rows()), [](const auto& test) {
    return std::string{test.param.of->name} + "_" + name_of(test.param.expected->report);
});

} // namespace
} // namespace fanout_test
