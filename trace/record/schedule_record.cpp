// SPDX-License-Identifier: MIT
// The record of a run's scheduling points, and reading it back.
#include "schedule_record.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "describe.hpp"
#include "fd.hpp"
#include "run.hpp"
#if FANOUT_JSON_READER
#include "json_reader.hpp"
#endif

namespace fanout_trace {

namespace {

// Turns the scheduling points of a run into entries of its schedule, and reads such a list back
// from a JSON report. While a run is followed, `reached` counts a point and remembers its kind;
// `went_on` then appends the entry built from that count and kind, so it has to come second;
// `getppid_returned` completes the latest getppid entry of that process. Reading goes from checks
// on the file, through the JSON parse, to a check of each entry, and the first failure ends it
// with the reason in `why`.
struct PointRow {
    PointKind kind;
    std::string_view name;
};

// Searched in both directions, by kind and by name, so each name has to stay unique and each kind
// needs a row: one without a row is named "point", which `point_named` does not find. `other` is
// written as "start", the kind of an entry made before its process has reached any point.
constexpr PointRow point_rows[] = {
    {PointKind::other, "start"},
    {PointKind::fork_made, "fork"},
    {PointKind::fork_failed, "failed_fork"},
    {PointKind::write, "write"},
    {PointKind::getppid, "getppid"},
    {PointKind::wait, "wait"},
    {PointKind::wait_returned, "wait_returned"},
    {PointKind::exec, "exec"},
    {PointKind::exit, "exit"},
    {PointKind::ended, "ended"},
    {PointKind::stopped, "stopped"},
};

// What to do about a file that holds no record to follow.
constexpr std::string_view record_again =
    "record the run with fanout-trace --format=json --timeline -o FILE and replay that FILE";

#if FANOUT_JSON_READER

// `what` continues the sentence after the entry's index, which counts from 0: "is not an object"
// for the fourth entry gives `entry 3 of its "schedule" is not an object`.
std::string not_a_point(const std::string& source, std::size_t index, const std::string& what)
{
    return source + ": entry " + std::to_string(index) + " of its \"schedule\" " + what +
           ", so it is not a record that fanout-trace wrote; " + std::string{record_again};
}

// One entry of "schedule", or why it is not one.
std::optional<SchedulePoint> point_in(const json::Value& entry, const std::string& source, std::size_t index,
                                      std::string& why)
{
    if (!entry.is_object()) {
        why = not_a_point(source, index, "is not an object");
        return std::nullopt;
    }
    SchedulePoint point;
    const json::Value* kind = json::member(entry, "point");
    // The type is tested before get_ref, which throws on a value of another type. A missing
    // "point", one that is no string and an unknown name all end in the same refusal.
    const auto named =
        kind != nullptr && kind->is_string() ? point_named(kind->get_ref<const std::string&>()) : std::nullopt;
    if (!named) {
        why = not_a_point(source, index, "names no kind of point that fanout-trace knows in \"point\"");
        return std::nullopt;
    }
    point.kind = *named;
    const json::Value* place = json::member(entry, "place");
    if (place == nullptr || !place->is_array()) {
        why = not_a_point(source, index, "has no \"place\" list");
        return std::nullopt;
    }
    // An empty list passes: it is the place of the first process, which no fork of the run made.
    for (const json::Value& pass : *place) {
        const auto number = json::whole(pass);
        // The upper bound keeps the cast to int below from losing anything.
        if (!number || *number < 0 || *number > 1'000'000) {
            why = not_a_point(source, index, "has a \"place\" that is not a list of passes");
            return std::nullopt;
        }
        point.place.push_back(static_cast<int>(*number));
    }
    const json::Value* step = json::member(entry, "step");
    const auto steps = step != nullptr ? json::whole(*step) : std::nullopt;
    if (!steps || *steps < 0 || *steps > 1'000'000'000) {
        why = not_a_point(source, index, "has no \"step\" count");
        return std::nullopt;
    }
    point.step = static_cast<int>(*steps);
    // The pid is optional: where it is missing or no whole number, the entry is still taken and
    // the field keeps its default.
    if (const json::Value* pid = json::member(entry, "pid"); pid != nullptr && json::whole(*pid)) {
        point.pid = static_cast<pid_t>(*json::whole(*pid));
    }
    // Absent or not a string, this is passed over, since only getppid entries are given it; a
    // string other than the two known ones refuses the whole record.
    if (const json::Value* seen = json::member(entry, "parent_seen"); seen != nullptr && seen->is_string()) {
        const auto& text = seen->get_ref<const std::string&>();
        if (text != "parent" && text != "adopter") {
            why = not_a_point(source, index, R"(has a "parent_seen" that is neither "parent" nor "adopter")");
            return std::nullopt;
        }
        point.parent_seen = text == "parent" ? ParentSeen::parent : ParentSeen::adopter;
    }
    return point;
}

// The record in a report of fanout-trace that `report` holds, or nothing
// and why not: said so that the user knows what to give instead. `source`
// names the report in that message.
std::optional<RecordedSchedule> schedule_in(const json::Value& report, const std::string& source, std::string& why)
{
    // Tested before "schedule", so that unrelated JSON is told apart from a report that merely
    // lacks the timeline. Of "processes" only the presence matters here.
    const json::Value* program = json::member(report, "program");
    const json::Value* processes = json::member(report, "processes");
    if (program == nullptr || !program->is_string() || processes == nullptr) {
        why = source + R"( is JSON, but not a report of fanout-trace (it has no "program" and "processes"); )" +
              std::string{record_again};
        return std::nullopt;
    }
    const json::Value* schedule = json::member(report, "schedule");
    if (schedule == nullptr) {
        why = source +
              " is a report that fanout-trace wrote without --timeline, and holds no record of the order in which "
              "the processes ran; " +
              std::string{record_again};
        return std::nullopt;
    }
    if (!schedule->is_array()) {
        why = source + ": its \"schedule\" is not a list, so it is not a record that fanout-trace wrote; " +
              std::string{record_again};
        return std::nullopt;
    }
    RecordedSchedule recorded;
    recorded.program = program->get_ref<const std::string&>();
    // One bad entry refuses the whole record, with the reason that `point_in` left in `why`. An
    // empty list gives a record without points.
    for (std::size_t index = 0; index < schedule->size(); ++index) {
        auto point = point_in((*schedule)[index], source, index, why);
        if (!point) {
            return std::nullopt;
        }
        recorded.points.push_back(std::move(*point));
    }
    return recorded;
}

#endif

// A record is read within bounds, since any path may be given: another
// kind of file may never end (a device) or block for ever (a FIFO that no
// one writes), and one far larger than a run's record, or that takes long
// to read, is no record of fanout-trace's.
constexpr std::size_t most_record_bytes = std::size_t{64} << 20;
// In whole seconds, because the message prints count() followed by "s".
constexpr auto most_read_time = std::chrono::seconds(10);

std::string kind_of_file(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return S_ISSOCK(mode) ? "a socket" : "not a regular file";
}

// The whole of the file at `path`, or nothing, having said why.
std::optional<std::string> record_text(const std::string& path, std::string& why)
{
    const std::string shown = c_escaped(path);
    // Takes the error as an argument, so the value of errno is copied before building the message
    // can change it.
    const auto cannot_read = [&why, &shown](int error) {
        why = "cannot read " + shown + ": " + std::strerror(error) +
              "; give the path of a report that fanout-trace wrote with --format=json --timeline";
    };
    const auto too_large = [&why, &shown] {
        why = shown + " holds more than the " + std::to_string(most_record_bytes >> 20) +
              " MiB that a record may have; record the run again with --max-write-bytes=N, which keeps the record "
              "small, and replay that";
    };
    // Opened without waiting for a writer, so that a FIFO is refused, not
    // waited on.
    const UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat info {};
    // fstat is skipped where the open failed, so errno belongs to the call that went wrong.
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        cannot_read(errno);
        return std::nullopt;
    }
    // Asked of the open descriptor rather than the path, so what is checked is the same file that
    // is read below.
    if (!S_ISREG(info.st_mode)) {
        why = shown + " is " + kind_of_file(info.st_mode) +
              ", not a regular file; give the path of a report that fanout-trace wrote with --format=json --timeline";
        return std::nullopt;
    }
    // Refuses a large file before reading any of it. Exactly 64 MiB, 67108864 bytes, still passes.
    if (static_cast<std::uint64_t>(info.st_size) > most_record_bytes) {
        too_large();
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + most_read_time;
    std::string text;
    char buffer[65536];
    for (;;) {
        // A read may return less than the buffer holds; only 0 means the end of the file.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            cannot_read(errno);
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        // It may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > most_record_bytes) {
            too_large();
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Looked at after each piece is kept. The read that finds the end returns the text before
        // coming here.
        if (std::chrono::steady_clock::now() > deadline) {
            why = "reading " + shown + " took more than " + std::to_string(most_read_time.count()) +
                  " s; copy it to a local disk and replay the copy";
            return std::nullopt;
        }
    }
}

} // namespace

// The view points into a string literal of the table, so it stays valid for as long as the program
// runs.
std::string_view point_name(PointKind kind)
{
    const auto* row = std::find_if(std::begin(point_rows), std::end(point_rows),
                                   [kind](const PointRow& r) { return r.kind == kind; });
    return row != std::end(point_rows) ? row->name : "point";
}

// Matches the exact spelling, case included.
std::optional<PointKind> point_named(std::string_view name)
{
    const auto* row = std::find_if(std::begin(point_rows), std::end(point_rows),
                                   [name](const PointRow& r) { return r.name == name; });
    return row != std::end(point_rows) ? std::optional{row->kind} : std::nullopt;
}

// Climbs from the process to the first one through its makers, collecting the pass of each fork,
// then reverses the list so it reads from the first process down. If the first process makes a
// child in pass 2, and that child makes one in pass 0, the climb collects 0, 2 and the place is 2,
// 0. Adoption does not alter it, since `parent` stays the maker. An unknown key gives an empty
// place, as the first process does.
Place place_of(const Run& run, pid_t key)
{
    Place place;
    // Bounded by the number of processes, whatever the keys say.
    for (std::size_t hops = 0; hops <= run.processes.size(); ++hops) {
        const auto found = run.processes.find(key);
        // The first process is left out, as its pass is -1 and stands for no fork.
        if (found == run.processes.end() || key == run.first) {
            break;
        }
        place.push_back(found->second.pass);
        key = found->second.parent;
    }
    std::reverse(place.begin(), place.end());
    return place;
}

// The passes 2 and 0 give "[2, 0]", and an empty place gives "[]".
std::string place_text(const Place& place)
{
    std::string text = "[";
    for (std::size_t at = 0; at < place.size(); ++at) {
        text += (at == 0 ? "" : ", ") + std::to_string(place[at]);
    }
    return text + "]";
}

// The count starts at 0, so the first point reached is step 1. A key that the run does not hold is
// ignored and leaves no kind behind.
void ScheduleLog::reached(pid_t key, PointKind kind)
{
    if (const auto found = run_.processes.find(key); found != run_.processes.end()) {
        ++found->second.points;
        at_[key] = kind;
    }
}

// Appends one entry per call, in the order of the calls, which is what makes the schedule an order
// of the run. The remembered kind is not cleared, so a second call without a `reached` between
// them repeats the same kind and step.
void ScheduleLog::went_on(pid_t key)
{
    const auto found = run_.processes.find(key);
    if (found == run_.processes.end()) {
        return;
    }
    SchedulePoint point;
    const auto at = at_.find(key);
    point.kind = at == at_.end() ? PointKind::other : at->second;
    point.place = place_of(run_, key);
    point.step = found->second.points;
    point.pid = found->second.pid;
    if (point.kind == PointKind::getppid) {
        // Taken before the push_back, so the size is the index the new entry will get: with 5
        // entries present, it becomes number 5. An index stays right when the vector grows and
        // moves its entries, where a pointer would not.
        last_getppid_[key] = run_.schedule.size();
    }
    run_.schedule.push_back(std::move(point));
}

// The answer is known only after the entry was appended, so it is filled in afterwards. Without an
// earlier getppid entry for this key nothing happens.
void ScheduleLog::getppid_returned(pid_t key, ParentSeen seen)
{
    if (const auto index = last_getppid_.find(key);
        index != last_getppid_.end() && index->second < run_.schedule.size()) {
        run_.schedule[index->second].parent_seen = seen;
    }
}

// Wherever nothing is returned, `why` holds a message for the user. The file is read first even in
// a build without the JSON reader, so an unreadable path is reported as that.
std::optional<RecordedSchedule> read_schedule(const std::string& path, std::string& why)
{
    const auto text = record_text(path, why);
    if (!text) {
        return std::nullopt;
    }
#if FANOUT_JSON_READER
    const json::Parsed parsed = json::parse(*text);
    if (!parsed.value) {
        why = path + " is not JSON (line " + std::to_string(parsed.fault.line) + ", column " +
              std::to_string(parsed.fault.column) + ": " + parsed.fault.what + "); " + std::string{record_again};
        return std::nullopt;
    }
    return schedule_in(*parsed.value, path, why);
#else
    why = "cannot replay " + path +
          ": this fanout-trace was built without nlohmann-json, which reads the record; install nlohmann-json3-dev "
          "(apt-get install nlohmann-json3-dev) and build fanout-trace again";
    return std::nullopt;
#endif
}

} // namespace fanout_trace
