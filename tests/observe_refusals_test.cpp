// SPDX-License-Identifier: MIT
// What --observe refuses, before the program runs, with fanout-trace's own
// status and a message that says why and what to use instead: the options
// that change a run, which a watcher cannot; a process without the
// privileges to load eBPF programs; and a machine without what the
// programs need.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observe.hpp"
#include "observe_host.hpp"
#include "program_run.hpp"
#include "trace_command.hpp"
#include "trace_status.hpp"

namespace fanout_test {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::IsEmpty;

// One refused command line. The options go in after --observe as separate arguments, so a case can
// hold a pair such as --order=random with --seed=3, while named holds just the part that the
// message must contain.
struct Together {
    const char* name;
    std::vector<std::string> options;
    const char* named; // the option the refusal names
    // Part of the reason the message must give; a case whose refusal reads differently, as
    // --lines=always does, sets its own.
    const char* why = "changes nothing";
};

// GoogleTest prints a parameter through this operator when it lists or fails a case; without it
// the struct would be shown in another form, not by its name.
std::ostream& operator<<(std::ostream& out, const Together& together)
{
    return out << together.name;
}

class ObserveWith : public testing::TestWithParam<Together> {};

// The program would print what it was given, had it run.
TEST_P(ObserveWith, IsRefusedAsABadCommandLineAndNothingRuns)
{
    // The options must stand before the fixture's path: what follows the path is the program's own
    // argument.
    std::vector<std::string> args{"--observe"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.emplace_back(fixture_path("writes_hex"));
    args.emplace_back("72616e0a");
    const RunResult run = run_tracer(args);
    ASSERT_THAT(run.problem, IsEmpty());
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.out, IsEmpty());
    // The one exit is that of fanout-trace itself; a second would belong to the traced program.
    EXPECT_EQ(run.exits.size(), 1U) << "a process of the program ran";
    EXPECT_THAT(run.err, AllOf(HasSubstr(GetParam().named), HasSubstr("--observe"), HasSubstr(GetParam().why),
                               HasSubstr("leave out")));
}

// Where a case gives two options, the refusal must name the one that changes the run: --fail and
// not --errno, --order and not --seed. The names become parts of test names, so they hold only
// letters, digits and underscores and must differ.
INSTANTIATE_TEST_SUITE_P(OptionsThatChangeARun, ObserveWith,
                         testing::Values(Together{"fail", {"--fail=first"}, "--fail"},
                                         Together{"fail_with_an_errno", {"--fail=pass=1", "--errno=ENOMEM"}, "--fail"},
                                         Together{"order", {"--order=child-first"}, "--order"},
                                         Together{"order_with_a_seed", {"--order=random", "--seed=3"}, "--order"},
                                         Together{"step", {"--step"}, "--step"},
                                         Together{"pause", {"--pause"}, "--pause"},
                                         Together{"pause_at_zombies", {"--pause=zombies"}, "--pause"},
                                         Together{"hold", {"--hold=parents"}, "--hold"},
                                         Together{"replay", {"--replay=/nonexistent/run.json"}, "--replay"},
                                         Together{"lines_always", {"--lines=always"}, "--lines=always", "stops none"}),
                         [](const auto& test) { return std::string{test.param.name}; });

// Serves as both the user id and the group id below.
constexpr uid_t nobody = 65534;

// As root, fanout-trace runs as nobody, with no capability left: an
// ordinary user, who cannot load eBPF programs.
TEST(ObserveWithoutPrivileges, IsRefusedWithWhatItNeedsAndWhatToUseInstead)
{
    LaunchOptions options;
    options.args = {"--observe", fixture_path("writes_hex"), "72616e0a"};
    options.env = {no_leak_check};
    options.exec_from_descriptor = true;
    if (::geteuid() == 0) {
        options.before_exec = [] {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. The && chain stops at the first call that fails, so errno is still that
            // call's, and it is returned in place of 0.
            return ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 ? 0 : errno;
        };
    }
    const RunResult run = run_program(fanout_trace_path(), Stdout::pipe, options);
    ASSERT_THAT(run.problem, IsEmpty());
    // A build without the observer gives that as its reason, even to a user who lacks the
    // privileges too.
    if (!fanout_trace::observe_built()) {
        EXPECT_THAT(run.err, HasSubstr("built without it"));
    } else {
        EXPECT_THAT(run.err, AllOf(HasSubstr("root"), HasSubstr("CAP_BPF and CAP_PERFMON"), HasSubstr("has neither"),
                                   HasSubstr("leave out --observe to trace with ptrace")));
    }
    EXPECT_EQ(exit_code(run), own_failure);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_EQ(run.exits.size(), 1U) << "a process of the program ran";
}

// What the machine lacks, each refused with its own reason; a machine with
// all of it is not refused.
struct Host {
    const char* name;
    fanout_trace::ObserveHost host;
    std::vector<std::string> said; // empty: not refused
};

std::ostream& operator<<(std::ostream& out, const Host& host)
{
    return out << host.name;
}

class ObserveOn : public testing::TestWithParam<Host> {};

TEST_P(ObserveOn, IsRefusedForWhatTheMachineLacks)
{
    // The machine is described by the parameter, not probed, so each case gives the same answer
    // wherever the test runs.
    const std::optional<std::string> why = fanout_trace::observe_refusal(GetParam().host);
    if (GetParam().said.empty()) {
        EXPECT_EQ(why, std::nullopt);
        return;
    }
    // Must stop the test here: the checks below dereference the optional.
    ASSERT_TRUE(why);
    for (const std::string& part : GetParam().said) {
        EXPECT_THAT(*why, HasSubstr(part));
    }
    EXPECT_THAT(*why, HasSubstr("leave out --observe"));
}

// A machine on which the observer was built, its first member being true; the last member keeps
// its default. The four bools are matched by position alone, so a swapped pair would still
// compile.
fanout_trace::ObserveHost host(bool sys_admin, bool bpf, bool perfmon, bool btf, const char* release)
{
    return fanout_trace::ObserveHost{true, sys_admin, bpf, perfmon, btf, release};
}

// The release is compared number by number: 5.17.0 is just enough, 5.16.20 is not, 6.12.9 passes
// though 12 is below 17, and 4.19.0 fails though 19 is above it. The much_too_old case also lacks
// BTF, yet its message must speak of the release. Either CAP_SYS_ADMIN alone or CAP_BPF with
// CAP_PERFMON is enough. The cases not built set every privilege, so that only the build can be
// the reason.
INSTANTIATE_TEST_SUITE_P(
    Machines, ObserveOn,
    testing::Values(
        Host{"root", host(true, true, true, true, "6.1.0-18-amd64"), {}},
        Host{"bpf_and_perfmon", host(false, true, true, true, "6.12.9"), {}},
        Host{"sys_admin_alone", host(true, false, false, true, "5.17.0"), {}},
        Host{"no_capability", host(false, false, false, true, "6.1.0"), {"root", "CAP_BPF and CAP_PERFMON", "neither"}},
        Host{"bpf_alone", host(false, true, false, true, "6.1.0"), {"has CAP_BPF but not CAP_PERFMON"}},
        Host{"perfmon_alone", host(false, false, true, true, "6.1.0"), {"has CAP_PERFMON but not CAP_BPF"}},
        Host{"no_btf", host(true, true, true, false, "6.1.0"), {"BTF", "/sys/kernel/btf/vmlinux"}},
        Host{"too_old", host(true, true, true, true, "5.16.20"), {"5.17 or later", "5.16.20"}},
        Host{"much_too_old", host(true, true, true, false, "4.19.0-27-amd64"), {"5.17 or later", "4.19.0"}},
        Host{"not_built",
             fanout_trace::ObserveHost{false, true, true, true, true, "6.1.0"},
             {"built without it", "clang, libbpf-dev and bpftool"}},
        Host{"built_for_another_machine",
             fanout_trace::ObserveHost{false, true, true, true, true, "6.1.0", false},
             {"built without it", "x86-64 alone"}}),
    [](const auto& test) { return std::string{test.param.name}; });

} // namespace
} // namespace fanout_test
