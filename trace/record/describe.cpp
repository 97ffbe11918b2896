// SPDX-License-Identifier: MIT
// The descriptions that every report shares: names, ends, branches, counts.
#include "describe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <numeric>

#include <sys/wait.h>

namespace fanout_trace {

// strerrorname_np gives null for a number that has no name, and a null must not reach std::string;
// such a number is shown as it is, as in "errno 9999", where 2 gives "ENOENT".
std::string errno_name(int error)
{
    const char* name = ::strerrorname_np(error);
    return name != nullptr ? std::string{name} : "errno " + std::to_string(error);
}

std::string signal_name(int signal)
{
    // The abbreviation comes without its prefix ("PIPE" for SIGPIPE), so "SIG" is put in front. A
    // number with no abbreviation falls back to the digits.
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string{"SIG"} + name : "signal " + std::to_string(signal);
}

// `status` is decoded only once `ended` is set. statuses_text groups processes by this text and
// picks its wording by the prefix "exit " and by the exact text "did not end", so a change to
// either has to be made there too.
std::string end_text(const Process& process)
{
    if (!process.ended) {
        return "did not end";
    }
    if (WIFEXITED(process.status)) {
        return "exit " + std::to_string(WEXITSTATUS(process.status));
    }
    if (WIFSIGNALED(process.status)) {
        return signal_name(WTERMSIG(process.status));
    }
    return "wait status " + std::to_string(process.status);
}

// Merges the children and the failed forks of a process into one list by `pass`. The entries point
// into `run` and `process`, so they hold only while both stay alive and unchanged.
std::vector<Branch> branches(const Run& run, const Process& process)
{
    std::vector<Branch> all;
    for (const pid_t key : process.children) {
        const auto child = run.processes.find(key);
        // A child key with no process in the run has nothing to point to, and is left out.
        if (child != run.processes.end()) {
            all.push_back(Branch{child->second.pass, &child->second, nullptr, key});
        }
    }
    std::transform(process.failed_forks.begin(), process.failed_forks.end(), std::back_inserter(all),
                   [](const FailedFork& failed) {
                       return Branch{failed.pass, nullptr, &failed, -1};
                   });
    // The sort has to be stable: within one pass, children stay ahead of failed forks, and each
    // group keeps its recorded order.
    std::stable_sort(all.begin(), all.end(), [](const Branch& a, const Branch& b) { return a.pass < b.pass; });
    return all;
}

// Empty where no exec failed; one failure gets a sentence of its own, and more are listed after
// their count.
std::string failed_execs_text(const Process& process)
{
    std::vector<const Exec*> failed;
    for (const Exec& exec : process.execs) {
        if (exec.error != 0) {
            failed.push_back(&exec);
        }
    }
    if (failed.empty()) {
        return "";
    }
    const auto one = [](const Exec& exec) { return c_escaped(exec.path) + " " + errno_name(exec.error); };
    if (failed.size() == 1) {
        return "exec of " + c_escaped(failed.front()->path) + " failed: " + errno_name(failed.front()->error);
    }
    // A shell's search of PATH fails once a folder: the first few say it.
    constexpr std::size_t shown = 4;
    // With six failures the text starts "6 execs failed: ", names the first four, and ends " and 2
    // more".
    std::string text = std::to_string(failed.size()) + " execs failed: ";
    for (std::size_t at = 0; at < std::min(shown, failed.size()); ++at) {
        text += (at == 0 ? "" : ", ") + one(*failed[at]);
    }
    if (failed.size() > shown) {
        text += " and " + std::to_string(failed.size() - shown) + " more";
    }
    return text;
}

// Empty where nothing was copied. With 5 lines written, 2 of them copied, from a parent with pid
// 41: "2 lines copied from 41's stdout buffer at the fork, 3 lines its own".
std::string copied_text(const Run& run, const Process& process)
{
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t all_bytes = 0;
    for (const Write& write : process.writes) {
        bytes += write.copied;
        lines += write.copied_lines;
        // A failed write has a negative result, which would turn into a huge count if cast to an
        // unsigned type; it adds nothing.
        all_bytes += write.result > 0 ? static_cast<std::size_t>(write.result) : 0;
    }
    if (bytes == 0) {
        return "";
    }
    // Both differences are unsigned, so they rely on the copied counts never exceeding the totals
    // they are taken from.
    const std::size_t own_lines = lines_written(process) - lines;
    const std::size_t own_bytes = all_bytes - bytes;
    // Lines are counted where there are some; bytes stand in for output that holds no counted
    // line, on each side separately.
    return (lines > 0 ? counted(lines, "line", "lines") : counted(bytes, "byte", "bytes")) + " copied from " +
           copied_from(run, process) + ", " +
           (own_lines > 0   ? counted(own_lines, "line", "lines") + " its own"
            : own_bytes > 0 ? counted(own_bytes, "byte", "bytes") + " its own"
                            : std::string{"none of its own"});
}

std::string copied_from(const Run& run, const Process& process)
{
    const auto parent = run.processes.find(process.parent);
    return (parent == run.processes.end() ? std::string{"its parent"} : std::to_string(parent->second.pid) + "'s") +
           " stdout buffer at the fork";
}

std::size_t lines_written(const Process& process)
{
    // The start value is a std::size_t because accumulate sums in the type of that value; a plain
    // 0 would sum in int.
    return std::accumulate(process.writes.begin(), process.writes.end(), std::size_t{0},
                           [](std::size_t lines, const Write& write) { return lines + write.lines; });
}

Totals totals(const Run& run)
{
    Totals sum;
    for (const auto& [pid, process] : run.processes) {
        ++sum.processes;
        sum.forks_made += process.children.size();
        sum.forks_failed += process.failed_forks.size();
        sum.lines += lines_written(process);
        for (const Write& write : process.writes) {
            sum.unread_bytes += write.unread;
        }
    }
    return sum;
}

std::string pid_list(const std::vector<pid_t>& pids)
{
    std::string text;
    for (const pid_t pid : pids) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(pid);
    }
    return text;
}

// Only a count of 1 takes the singular, so zero reads "0 lines".
std::string counted(std::size_t count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string{count == 1 ? one : many};
}

std::string statuses_text(const Run& run)
{
    // The map also sets the order of the joined text, which is that of the strings and not of the
    // numbers: "exit 10" comes before "exit 2".
    std::map<std::string, std::size_t> counts;
    for (const auto& [pid, process] : run.processes) {
        ++counts[end_text(process)];
    }
    // "exit 0 from 14", "SIGPIPE ended 2", "1 did not end".
    const auto ended_so = [](const std::string& text, const std::string& how_many) {
        if (text.starts_with("exit ")) {
            return text + " from " + how_many;
        }
        return text == "did not end" ? how_many + " " + text : text + " ended " + how_many;
    };
    // Where all ended alike the count is put in words: three processes with "exit 0" give "exit
    // status 0 from all 3", substr(5) dropping "exit ". A run with no process skips this and gives
    // an empty text.
    if (counts.size() == 1) {
        const auto& [text, count] = *counts.begin();
        const std::string all = count == 1 ? std::string{"the one process"} : "all " + std::to_string(count);
        return text.starts_with("exit ") ? "exit status " + text.substr(5) + " from " + all : ended_so(text, all);
    }
    std::string joined;
    for (const auto& [text, count] : counts) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += ended_so(text, std::to_string(count));
    }
    return joined;
}

std::string base_name(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace fanout_trace

namespace fanout_trace {

std::vector<Keyed> in_order_made(const Run& run)
{
    std::vector<Keyed> all;
    for (const auto& [key, process] : run.processes) {
        all.push_back(Keyed{key, &process});
    }
    // Pids can wrap, so the moment of birth orders them, and the first
    // process, born before the clock starts, comes first.
    std::stable_sort(all.begin(), all.end(), [&run](const Keyed& a, const Keyed& b) {
        // Where just one of the two is the first process, it wins whatever the times say;
        // otherwise the earlier start does, and equal starts keep the order of the keys.
        const bool a_first = a.key == run.first;
        const bool b_first = b.key == run.first;
        return a_first != b_first ? a_first : a.process->started_us < b.process->started_us;
    });
    return all;
}

std::optional<pid_t> printed_parent_pid(const Process& process)
{
    return process.printed_parent;
}

// The result is printable ASCII on one line, whatever the bytes: a UTF-8 "é" becomes \xc3\xa9.
std::string c_escaped(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        switch (c) {
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        case '\r':
            text += "\\r";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        default:
            if (c >= ' ' && c <= '~') {
                text += c;
            } else {
                // Room for the backslash, the x, two digits and the ending null. The cast through
                // unsigned char keeps it to two digits: a negative char would otherwise widen to
                // eight.
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                text += escape;
            }
        }
    }
    return text;
}

std::string order_text(const RunOrder& order)
{
    // The test is for the presence of a seed, not its value, so a seed of 0 is still shown.
    return order.policy + (order.seed ? ", seed " + std::to_string(*order.seed) : std::string{});
}

// Gives the most exact place known: file and line, else function and offset, else address in the
// program. It is empty in the two cases that call_site_text words by itself before it would call
// this.
std::string place_text(const CallSite& site)
{
    std::string text;
    if (!site.unsure.empty() || site.after_main_returned) {
        return text;
    }
    if (!site.file.empty()) {
        text = base_name(site.file);
        text += ':';
        text += std::to_string(site.line);
        if (site.column > 0) {
            text += ':';
            text += std::to_string(site.column);
        }
        return text;
    }
    char number[32];
    if (!site.function.empty()) {
        std::snprintf(number, sizeof number, "+%#llx", static_cast<unsigned long long>(site.function_offset));
        text = site.function;
        text += number;
        return text;
    }
    std::snprintf(number, sizeof number, "%#llx", static_cast<unsigned long long>(site.program_address));
    text = number;
    text += " in ";
    text += base_name(site.program);
    return text;
}

std::string call_site_text(const CallSite& site)
{
    // A call that could not be told (made through a register, to a function
    // that left no frame of its own) is named by none.
    const std::string call = site.call.empty() ? std::string{"call"} : site.call + "()";
    if (site.after_main_returned) {
        return call + " after main returned";
    }
    if (!site.unsure.empty()) {
        return "a " + call + " whose place is not known: " + site.unsure;
    }
    if (!site.file.empty()) {
        return "the " + call + " at " + place_text(site) + (site.function.empty() ? "" : " in " + site.function);
    }
    // Without a source file, place_text starts with the function or with an address, which decides
    // the word before it: "the fork() in main+0x1b", or "the fork() at 0x1139 in prog".
    return "the " + call + (site.function.empty() ? " at " : " in ") + place_text(site);
}

} // namespace fanout_trace
