// SPDX-License-Identifier: MIT
// The program reads no file: under the tracer, the only files any process
// opens are the dynamic loader's own, its cache and the C library.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.hpp"
#include "traced_test.hpp"

namespace fanout_test {
namespace {

using testing::IsEmpty;

bool loader_opens(const std::string& path)
{
    // The loader looks the library up in its cache first; with a library
    // path set it tries each directory of it, but always for libc.so.6.
    return path == "/etc/ld.so.cache" || std::filesystem::path{path}.filename() == "libc.so.6";
}

using OpenedFiles = TracedTest<>;

TEST_F(OpenedFiles, AreTheDynamicLoadersOwnAlone)
{
    TraceOptions options;
    // A sanitizer's runtime opens files of its own at start-up.
    options.program = release_program_path();
    const Trace trace = trace_fanout(Stdout::pipe, options);
    ASSERT_THAT(trace.problem, IsEmpty());

    EXPECT_EQ(trace.run.processes.size(), 16U);
    bool libc_opened = false;
    for (const auto& [pid, process] : trace.run.processes) {
        for (const auto& path : process.opened) {
            EXPECT_TRUE(loader_opens(path)) << "pid " << pid << " opened " << path;
            libc_opened = libc_opened || path.ends_with("libc.so.6");
        }
    }
    // The tracer sees the opens at all: the loader's come before main.
    EXPECT_TRUE(libc_opened);
}

} // namespace
} // namespace fanout_test
