// SPDX-License-Identifier: MIT
// Every order of a run, explored with dynamic partial-order reduction: after
// each run, each race (two dependent steps of two processes that nothing
// between them orders) marks the point before the first of the two, where
// a later run is to let the other process (or one that leads to its step)
// go on first. Runs are made from the top each time, with the choices up to
// that point forced, as the stateless model checkers of threaded programs
// do (Flanagan and Godefroid's algorithm, with its fallback to every
// process that could go on where the other one could not yet).
#include "explorer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "dependence.hpp"
#include "duration.hpp"
#include "forced_order.hpp"
#include "possible.hpp"
#include "system_calls.hpp"
#include "verdict_report.hpp"

namespace fanout_trace {

namespace {

using Clock = std::chrono::steady_clock;

// A point of the order on the path of the last run: what could go on, what
// did, what the runs still to come are to let go on here, and what has been.
struct Node {
    std::vector<Place> could;
    Place chosen;
    std::set<Place> backtrack;
    std::set<Place> done;
    std::string written; // the step's write, its pids as places: the same in every run through here
};

struct OneRun {
    Run run;
    std::vector<ForcedChoice> choices;
    std::optional<std::string> divergence;
    std::optional<std::string> misfit;
};

OneRun run_once(const Options& base, std::vector<Place> prefix, const SignalInbox& signals, OrderGuide guide)
{
    Options options = base;
    auto order = std::make_shared<ForcedOrder>(std::move(prefix), std::move(guide));
    options.order = order;
    options.record_schedule = true;
    OneRun one{trace(options, signals), {}, {}, {}};
    one.choices = order->choices();
    one.divergence = order->divergence();
    one.misfit = order->misfit();
    return one;
}

// The bytes of the write that step `at` made, where it went on from a write.
std::string written_at(const Run& run, const std::vector<OrderStep>& steps, std::size_t at)
{
    if (steps[at].from != PointKind::write) {
        return {};
    }
    // Its process's how-manieth write step it is.
    std::size_t index = 0;
    for (std::size_t before = 0; before < at; ++before) {
        index += steps[before].place == steps[at].place && steps[before].from == PointKind::write ? 1 : 0;
    }
    const pid_t key = run.schedule[at].pid;
    for (const auto& [each, process] : run.processes) {
        if (process.pid == key && place_of(run, each) == steps[at].place) {
            return index < process.writes.size() ? with_places(run, process.writes[index].bytes) : std::string{};
        }
    }
    return {};
}

// The step whose write ended the first line of standard output that is not
// the wanted one there, or a line past them: from it on, every order that
// shares the run's steps up to it prints the same wrong line. None where
// each line printed is the wanted one, where that line has no end yet
// (a later write could still make it right), or where the writes cannot
// be told apart by their steps.
std::optional<std::size_t> step_of_first_wrong_line(const Run& run, const std::vector<OrderStep>& steps,
                                                    const std::vector<std::string>& wanted)
{
    const RunOutcome outcome = outcome_of(run);
    const std::size_t right = lines_matched(outcome.marked, wanted);
    if (right >= outcome.lines.size()) {
        return std::nullopt;
    }
    // The write that ends the wrong line.
    std::size_t ends_seen = 0;
    for (const auto& [key, index] : standard_output_writes(run)) {
        const std::string& bytes = run.processes.at(key).writes[index].bytes;
        ends_seen += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        if (ends_seen <= right) {
            continue;
        }
        // The write is its process's index-th: its step is that process's
        // index-th write step, where each of its writes had one.
        const Place place = place_of(run, key);
        std::size_t seen = 0;
        for (std::size_t at = 0; at < steps.size(); ++at) {
            if (steps[at].place == place && steps[at].from == PointKind::write && seen++ == index) {
                return steps[at].wrote ? std::optional{at} : std::nullopt;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Where the search looks for wanted lines, the order past its prefix goes
// their way, each process by what it is about to do, in this order: the
// write that prints the next of them; an exit that no later line needs put
// off (orphans name their adopter sooner); any other step but a write; an
// exit of a process that a later line names, which must outlive the getppid
// that prints it; a write of a wrong line.
enum class Way { prints_the_next_line, ends, quiet, ends_too_soon, prints_a_wrong_line };

// Which way the process `pid`, in a stop, would take the run's output from
// `output` (its lines `so_far`).
Way way_of(const Run& run, pid_t pid, const std::string& output, const std::vector<std::string>& so_far,
           const std::vector<std::string>& wanted)
{
    const auto bytes = pending_write(pid, 1, std::size_t{1} << 16);
    if (!bytes) {
        if (!at_exit(pid)) {
            return Way::quiet;
        }
        return named_later(so_far, wanted, pid_name(run, pid)) ? Way::ends_too_soon : Way::ends;
    }
    const std::string after = output + *bytes;
    const auto complete = static_cast<std::size_t>(std::count(after.begin(), after.end(), '\n'));
    const auto lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    return complete > lines && lines_matched(marked_lines(run, after), wanted) >= complete ? Way::prints_the_next_line
                                                                                           : Way::prints_a_wrong_line;
}

OrderGuide guide_to(const std::vector<std::string>& wanted)
{
    return [&wanted](const std::vector<pid_t>& keys, const Run& run) -> std::optional<std::size_t> {
        const std::string output = standard_output(run);
        const std::vector<std::string> so_far = marked_lines(run, output);
        // The first process of each way, the ways in the order preferred.
        std::array<std::optional<std::size_t>, 4> first_of;
        for (std::size_t at = 0; at < keys.size(); ++at) {
            const auto found = run.processes.find(keys[at]);
            const Way way =
                found == run.processes.end() ? Way::quiet : way_of(run, found->second.pid, output, so_far, wanted);
            if (way == Way::prints_the_next_line) {
                return at;
            }
            const auto index = static_cast<std::size_t>(way) - 1;
            if (!first_of.at(index)) {
                first_of.at(index) = at;
            }
        }
        const auto* const first =
            std::find_if(first_of.begin(), first_of.end(), [](const auto& each) { return each.has_value(); });
        return first != first_of.end() ? *first : std::nullopt;
    };
}

class Search {
public:
    Search(const Options& options, const Budget& budget, Reduction reduction,
           const std::vector<Expectation>& expectations, const SignalInbox& signals,
           const std::vector<std::string>* wanted)
        : options_(options), budget_(budget), reduction_(reduction), expectations_(expectations), signals_(signals),
          wanted_(wanted), start_(Clock::now())
    {
        found_.expectations.resize(expectations.size());
    }

    Exploration run();

private:
    bool spent() const;
    std::string why_spent() const;
    void misfit(std::string why);
    void count(const Run& run, std::size_t number);
    bool fits(const OneRun& one, std::size_t forced);
    bool ends_search(const OneRun& one);
    void extend_path(const OneRun& one, const std::vector<OrderStep>& steps, std::size_t forced);
    void add_races(const std::vector<OrderStep>& steps);
    void add_races_until(const std::vector<OrderStep>& steps, std::size_t last);
    void add_races_of(const Run& run, const std::vector<OrderStep>& steps);
    // It looks for wanted lines, and goes their way.
    bool guided() const { return wanted_ != nullptr && reduction_ == Reduction::partial_order; }
    void add_race(const HappensBefore& order, const std::vector<OrderStep>& steps, std::size_t first,
                  std::size_t second);
    std::optional<std::vector<Place>> next_prefix();

    const Options& options_;
    const Budget& budget_;
    Reduction reduction_;
    const std::vector<Expectation>& expectations_;
    const SignalInbox& signals_;
    const std::vector<std::string>* wanted_;
    Clock::time_point start_;
    Exploration found_;
    std::vector<Node> path_;
    std::map<std::string, std::size_t> outcome_index_;
    bool signalled_ = false; // a misfit for a signal between processes is said
};

bool Search::spent() const
{
    return (budget_.runs && found_.runs >= *budget_.runs) || (budget_.time && Clock::now() - start_ >= *budget_.time);
}

std::string Search::why_spent() const
{
    return budget_.runs && found_.runs >= *budget_.runs
               ? "it stopped at its budget of " + std::to_string(*budget_.runs) + " runs"
               : "it stopped when its time ran out";
}

void Search::misfit(std::string why)
{
    if (std::find(found_.misfits.begin(), found_.misfits.end(), why) == found_.misfits.end()) {
        found_.misfits.push_back(std::move(why));
    }
}

void Search::count(const Run& run, std::size_t number)
{
    RunOutcome outcome = outcome_of(run);
    const auto [at, added] = outcome_index_.try_emplace(outcome.key, found_.outcomes.size());
    if (added) {
        found_.outcomes.push_back({std::move(outcome), 0, number, run, {}});
    }
    ++found_.outcomes[at->second].count;
    if (wanted_ != nullptr && !found_.printed && prints_exactly(found_.outcomes[at->second].outcome, *wanted_)) {
        found_.printed = at->second;
    }
    const std::vector<Verdict> verdicts = judge(expectations_, run);
    for (std::size_t at_e = 0; at_e < verdicts.size(); ++at_e) {
        if (!verdicts[at_e].met) {
            ExpectationInEveryRun& tally = found_.expectations[at_e];
            if (tally.broken++ == 0) {
                tally.first_broken = run;
                tally.why = verdicts[at_e].detail;
            }
        }
    }
}

// Whether the run kept to the choices it was given, and to what the run it
// came from did up to there, so that the search can go on from it; and,
// said once each, whatever makes the program not fit an exploration, which
// is then never complete.
bool Search::fits(const OneRun& one, std::size_t forced)
{
    const Run& traced = one.run;
    std::string number = "run ";
    number += std::to_string(found_.runs);
    if (traced.outcome != Outcome::ended) {
        misfit(number + " did not end by itself: " + traced.problem);
    }
    for (const auto& note : traced.notes) {
        std::string why = number;
        why += " could not keep to one process at a time: ";
        why += note;
        misfit(std::move(why));
    }
    if (one.misfit) {
        misfit(*one.misfit);
    }
    // The order chooses when each process goes on, not when a signal sent
    // to it arrives: between its sending and its handling, or the end it
    // brings, the target runs as far as its order lets it, and what it did
    // by then differs in ways no step of the order records.
    for (const auto& [key, process] : traced.processes) {
        if (!signalled_ && !process.signalled.empty()) {
            signalled_ = true;
            misfit(number + ": the process at " + place_text(place_of(traced, key)) + " (" +
                   std::to_string(process.pid) + ") signalled another with " + process.signalled.front() +
                   ", and when a signal arrives is not a choice of the order");
        }
    }
    if (one.divergence) {
        misfit(number + " left the order it was given: " + *one.divergence +
               "; the program does what no order explains (its input, the clock, random numbers)");
        return false;
    }
    if (one.choices.size() != traced.schedule.size()) {
        misfit(number + ": the record of its order and the choices made do not agree");
        return false;
    }
    const std::size_t common = std::min(forced, path_.size());
    for (std::size_t at = 0; at < common; ++at) {
        if (one.choices[at].could != path_[at].could) {
            misfit(number + " left the order it was given: at its point " + std::to_string(at + 1) +
                   " other processes could go on than in the run it came from, in the same order up to there; the "
                   "program does what no order explains (its input, the clock, random numbers)");
            return false;
        }
    }
    return true;
}

void Search::add_races(const std::vector<OrderStep>& steps)
{
    if (reduction_ == Reduction::none) {
        for (Node& node : path_) {
            node.backtrack.insert(node.could.begin(), node.could.end());
        }
        return;
    }
    // Who adopts whom is asked for only by expectations (no-orphans,
    // reaped); an outcome shows it only through a getppid.
    const HappensBefore order{steps, !expectations_.empty()};
    for (std::size_t second = 1; second < steps.size(); ++second) {
        for (std::size_t first = 0; first < second; ++first) {
            if (order.race(first, second)) {
                add_race(order, steps, first, second);
            }
        }
    }
}

// Where the search looks for wanted lines, a run is followed only up to
// the step that printed a wrong line: no order that shares those steps
// can print the wanted ones, so what came after them is not explored. The
// races are those of the steps up to it, and of each of them with the
// step that each other process would have made next, since those steps
// were never made in this order; and the wrong line's step ends every
// order through it, so that each process that could go on there is tried
// in its place.
void Search::add_races_until(const std::vector<OrderStep>& steps, std::size_t last)
{
    const bool adoptions = !expectations_.empty();
    std::vector<OrderStep> made(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    {
        const HappensBefore order{made, adoptions};
        for (std::size_t second = 1; second < made.size(); ++second) {
            for (std::size_t first = 0; first < second; ++first) {
                if (order.race(first, second)) {
                    add_race(order, made, first, second);
                }
            }
        }
    }
    // The processes there by then: those that made a step, or could have.
    std::set<Place> there;
    for (std::size_t at = 0; at <= last; ++at) {
        there.insert(steps[at].place);
        there.insert(path_[at].could.begin(), path_[at].could.end());
    }
    std::set<Place> pending;
    for (std::size_t at = last + 1; at < steps.size(); ++at) {
        if (!there.contains(steps[at].place) || !pending.insert(steps[at].place).second) {
            continue;
        }
        made.push_back(steps[at]);
        const HappensBefore order{made, adoptions};
        for (std::size_t first = 0; first <= last; ++first) {
            if (order.race(first, last + 1)) {
                add_race(order, made, first, last + 1);
            }
        }
        made.pop_back();
    }
    Node& wrong = path_[last];
    wrong.backtrack.insert(wrong.could.begin(), wrong.could.end());
}

void Search::add_races_of(const Run& run, const std::vector<OrderStep>& steps)
{
    const auto wrong = guided() ? step_of_first_wrong_line(run, steps, *wanted_) : std::nullopt;
    if (wrong) {
        add_races_until(steps, *wrong);
    } else {
        add_races(steps);
    }
}

// A race of two steps: the choice before the first is to let the second's
// process go on there in a later run, or the process of a step that happens
// before the second; where none of them could go on there, every process
// that could.
void Search::add_race(const HappensBefore& order, const std::vector<OrderStep>& steps, std::size_t first,
                      std::size_t second)
{
    Node& node = path_[first];
    std::vector<Place> leads{steps[second].place};
    for (std::size_t between = first + 1; between < second; ++between) {
        if (order.before(between, second)) {
            leads.push_back(steps[between].place);
        }
    }
    std::vector<Place> could;
    std::copy_if(leads.begin(), leads.end(), std::back_inserter(could), [&node](const Place& place) {
        return std::find(node.could.begin(), node.could.end(), place) != node.could.end();
    });
    if (could.empty()) {
        node.backtrack.insert(node.could.begin(), node.could.end());
    } else if (std::none_of(could.begin(), could.end(),
                            [&node](const Place& place) { return node.backtrack.contains(place); })) {
        node.backtrack.insert(could.front());
    }
}

std::optional<std::vector<Place>> Search::next_prefix()
{
    while (!path_.empty()) {
        Node& node = path_.back();
        const auto open = std::find_if(node.backtrack.begin(), node.backtrack.end(),
                                       [&](const Place& place) { return !node.done.contains(place); });
        if (open != node.backtrack.end()) {
            node.chosen = *open;
            node.done.insert(*open);
            std::vector<Place> prefix;
            std::transform(path_.begin(), path_.end(), std::back_inserter(prefix),
                           [](const Node& each) { return each.chosen; });
            return prefix;
        }
        path_.pop_back();
    }
    return std::nullopt;
}

// Whether the run ends the search: a signal to the tracer, or a program
// that cannot be run.
bool Search::ends_search(const OneRun& one)
{
    if (one.run.outcome == Outcome::stopped_by_signal) {
        found_.stop_signal = one.run.stop_signal;
        found_.stopped = "a signal stopped it";
        return true;
    }
    if (one.run.outcome == Outcome::cannot_start || one.run.outcome == Outcome::cannot_run) {
        found_.stopped = "the program could not be run: " + one.run.problem;
        return true;
    }
    return false;
}

// A new point of the path: what could go on, and what did.
Node new_node(const OneRun& one, const std::vector<OrderStep>& steps, std::size_t at)
{
    const ForcedChoice& choice = one.choices[at];
    Node node;
    node.could = choice.could;
    node.chosen = choice.could[choice.chosen];
    node.backtrack.insert(node.chosen);
    node.done.insert(node.chosen);
    node.written = written_at(one.run, steps, at);
    return node;
}

// The choices up to the last forced one are those of the path; the rest
// are new points of it.
void Search::extend_path(const OneRun& one, const std::vector<OrderStep>& steps, std::size_t forced)
{
    for (std::size_t at = forced == 0 ? 0 : forced - 1; at < one.choices.size(); ++at) {
        if (at < path_.size()) {
            path_[at].written = written_at(one.run, steps, at);
        } else {
            path_.push_back(new_node(one, steps, at));
        }
    }
    for (std::size_t at = 0; at + 1 < forced; ++at) {
        if (written_at(one.run, steps, at) != path_[at].written) {
            misfit("run " + std::to_string(found_.runs) +
                   " wrote other bytes than the run it came from, in the same order up to there; the program does "
                   "what no order explains (its input, the clock, random numbers)");
            return;
        }
    }
}

Exploration Search::run()
{
    std::vector<Place> prefix;
    std::optional<std::string> first_key;
    for (;;) {
        if (spent()) {
            found_.stopped = why_spent();
            break;
        }
        const OneRun one = run_once(options_, prefix, signals_, guided() ? guide_to(*wanted_) : OrderGuide{});
        ++found_.runs;
        if (found_.runs == 1) {
            found_.first = one.run;
        }
        if (ends_search(one)) {
            break;
        }
        count(one.run, found_.runs);
        if (found_.printed) {
            found_.stopped = "it stopped at the first run that printed the lines looked for";
            break;
        }
        const std::vector<OrderStep> steps = steps_of(one.run, one.choices);
        if (fits(one, prefix.size()) && !steps.empty()) {
            extend_path(one, steps, prefix.size());
            add_races_of(one.run, steps);
        } else if (prefix.empty()) {
            break; // nothing to explore from: the first run is all there is
        }
        if (found_.runs == 1) {
            // The first order again: a program that prints the clock, a
            // random number or its input prints another outcome in it.
            first_key = found_.outcomes.front().outcome.key;
            continue;
        }
        if (found_.runs == 2 && first_key && outcome_of(one.run).key != *first_key) {
            misfit("two runs in one order printed different outcomes: the program does what no order explains (its "
                   "input, the clock, random numbers)");
        }
        auto next = next_prefix();
        if (!next) {
            found_.complete = found_.misfits.empty();
            break;
        }
        prefix = std::move(*next);
    }
    found_.took = Clock::now() - start_;
    return std::move(found_);
}

} // namespace

std::optional<Budget> parse_budget(std::string_view text)
{
    Budget budget;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty()) {
            return std::nullopt;
        }
        std::size_t runs = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), runs);
        if (error == std::errc{} && end == part.data() + part.size() && runs > 0 && !budget.runs) {
            budget.runs = runs;
            continue;
        }
        const bool unit = !part.empty() && std::string_view{"smhd"}.find(part.back()) != std::string_view::npos;
        const auto span = unit ? parse_duration(part) : std::nullopt;
        if (!span || span->count() <= 0 || budget.time) {
            return std::nullopt;
        }
        budget.time = span;
    }
    if (!budget.runs && !budget.time) {
        return std::nullopt;
    }
    return budget;
}

Exploration explore(const Options& options, const Budget& budget, Reduction reduction,
                    const std::vector<Expectation>& expectations, const SignalInbox& signals,
                    const std::vector<std::string>* wanted)
{
    Search search{options, budget, reduction, expectations, signals, wanted};
    return search.run();
}

} // namespace fanout_trace
