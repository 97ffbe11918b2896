// SPDX-License-Identifier: MIT
// The record of the order in which a run's processes went on from their
// scheduling points, each named by its place in the tree and by the points
// it had reached, so that a later run of the same program can be made to
// go on in the same order; and reading that record back from a JSON report.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "point_kind.hpp"

namespace fanout_trace {

struct Run;

// A point's name in the record; a new process's start, which is no point
// it reached, is "start".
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
    PointKind kind = PointKind::other; // the point it went on from; `other` where it started
    Place place;
    int step = 0;                          // the points its process had reached by then
    pid_t pid = -1;                        // as the run knew it, for a reader
    std::optional<ParentSeen> parent_seen; // a getppid's, once it returned
};

// The place of the process under `key`.
Place place_of(const Run& run, pid_t key);

// "[0, 2]", as the reports write a place.
std::string place_text(const Place& place);

// Records, in the order it happens, each process that goes on from a
// scheduling point: which, from which point, and the count of points it had
// reached by then, so that a later run can let the same processes go on in
// the same order.
class ScheduleLog {
public:
    explicit ScheduleLog(Run& run) : run_(run) {}

    // The process under `key` has reached a point (neither `other` nor its
    // end), counted in its Process::points.
    void reached(pid_t key, PointKind kind);
    // It goes on from the last point it reached, or starts.
    void went_on(pid_t key);
    // Its getppid, the last point it went on from, returned.
    void getppid_returned(pid_t key, ParentSeen seen);

private:
    Run& run_;
    std::map<pid_t, PointKind> at_;             // the point each process is at
    std::map<pid_t, std::size_t> last_getppid_; // by process: its getppid's index in the record
};

// A recorded run that another is to follow: its program and its points.
struct RecordedSchedule {
    std::string program;
    std::vector<SchedulePoint> points;
};

// The record in the report of fanout-trace at `path`, or nothing and why
// not: that the file cannot be read, is not JSON, or is JSON but no such
// report, said so that the user knows what to give instead. Where the
// tracer was built without nlohmann-json, which reads it, it says that.
std::optional<RecordedSchedule> read_schedule(const std::string& path, std::string& why);

} // namespace fanout_trace
