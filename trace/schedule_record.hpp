// SPDX-License-Identifier: MIT
// The record of a run's scheduling points in the order they were passed,
// each naming its process by its place in the tree and by how many points
// it had passed before, so that a later run of the same program can be
// made to pass them in the same order; and reading that record back from a
// JSON report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace fanout_trace {

struct Run;
namespace json {
struct Value;
}

// The moments at which the order of a run's processes is decided.
enum class PointKind { fork, failed_fork, write, getppid, wait, exit, exec };

std::string_view point_name(PointKind kind);
std::optional<PointKind> point_named(std::string_view name);

// Where a process stands in the tree: the pass of the fork that made it and
// of each of its ancestors, from the first process's child down; empty for
// the first process. Two processes of a run never share one, since a child
// forks only in passes after its own.
using Place = std::vector<int>;

// What a getppid returned: the process that made it, or the adopter that
// took it once that one had ended.
enum class ParentSeen { parent, adopter };

struct SchedulePoint {
    PointKind kind = PointKind::write;
    Place place;
    int step = 0;                          // the points its process had passed before this one
    pid_t pid = -1;                        // as the run that passed it knew it, for a reader
    std::optional<ParentSeen> parent_seen; // a getppid's, once it returned
};

// The place of the process under `key`.
Place place_of(const Run& run, pid_t key);

// "[0, 2]", as the reports write a place.
std::string place_text(const Place& place);

// Counts each process's points as they are passed and records them, in
// that order, into the run.
class ScheduleLog {
public:
    explicit ScheduleLog(Run& run) : run_(run) {}

    // `key` passes a point now; returns its index in the record.
    std::size_t passed(pid_t key, PointKind kind);
    // The getppid at `index` returned.
    void getppid_returned(std::size_t index, ParentSeen seen);

    // How many points the process under `key` has passed.
    int steps_of(pid_t key) const;

private:
    Run& run_;
    std::map<pid_t, int> steps_;
};

// A recorded run that another is to follow: its program and its points.
struct RecordedSchedule {
    std::string program;
    std::vector<SchedulePoint> points;
};

// The record in a report of fanout-trace that `report` holds, or nothing
// and why not: said so that the user knows what to give instead. `source`
// names the report in that message.
std::optional<RecordedSchedule> schedule_in(const json::Value& report, const std::string& source, std::string& why);

// The same from the file at `path`: also where it cannot be read or is not
// JSON.
std::optional<RecordedSchedule> read_schedule(const std::string& path, std::string& why);

} // namespace fanout_trace
