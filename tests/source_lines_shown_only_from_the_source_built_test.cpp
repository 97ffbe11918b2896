// SPDX-License-Identifier: MIT
// The text of a call's source line is shown only where the file is the one
// the program was built from, as far as the tracer can tell: a source that
// has changed since, one named from a folder the program does not name, one
// too short for the line or one that cannot be read shows no line, and says
// why, for a wrong line would send a learner to the wrong call.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "source_lines.hpp"
#include "temp_dir.hpp"

namespace fanout_test {
namespace {

using testing::HasSubstr;

enum class Source {
    older,     // written before the program was built
    newer,     // changed since the program was built
    relative,  // named from the folder the program was built in
    missing,   // not there
    directory, // not a file
};

struct Asked {
    const char* name;
    Source source;
    int line;
    bool shown;
    const char* says; // the line's text, or part of why it is not shown
};

std::ostream& operator<<(std::ostream& out, const Asked& asked)
{
    return out << asked.name;
}

// Sets the time the file at `path` was last changed, to the second.
void changed_at(const std::string& path, time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ASourceLine : public testing::TestWithParam<Asked> {};

TEST_P(ASourceLine, IsShownOnlyFromTheFileTheProgramWasBuiltFrom)
{
    const Asked& asked = GetParam();
    const TempDir dir;
    const std::string program = dir / "prog";
    std::string source = dir / "prog.c";
    std::ofstream{program} << "a program\n";
    changed_at(program, 2'000'000'000);
    if (asked.source == Source::directory) {
        ASSERT_TRUE(std::filesystem::create_directory(source));
    } else if (asked.source != Source::missing) {
        std::ofstream{source} << "int main(void)\n{\n    return fork();\n}\n";
        changed_at(source, asked.source == Source::newer ? 2'000'000'001 : 1'999'999'999);
    }
    if (asked.source == Source::relative) {
        source = "prog.c";
    }

    fanout_trace::SourceLines lines;
    const auto found = lines.line_of(source, asked.line, program);
    EXPECT_EQ(found.shown, asked.shown) << found.text;
    if (asked.shown) {
        EXPECT_EQ(found.text, asked.says);
    } else {
        EXPECT_THAT(found.text, HasSubstr(asked.says));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ASourceLine,
    testing::Values(Asked{"a_line", Source::older, 3, true, "    return fork();"},
                    Asked{"the_first_line", Source::older, 1, true, "int main(void)"},
                    Asked{"the_last_line", Source::older, 4, true, "}"},
                    Asked{"a_line_past_the_end", Source::older, 5, false, "it has fewer lines than the program names"},
                    Asked{"no_line", Source::older, 0, false, "it has fewer lines than the program names"},
                    Asked{"a_source_changed_since_the_build", Source::newer, 3, false,
                          "it has changed since prog was built from it, so its lines may not be the program's"},
                    Asked{"a_source_named_from_the_build_folder", Source::relative, 3, false,
                          "the program names it from the folder it was built in"},
                    Asked{"a_missing_source", Source::missing, 3, false,
                          "it cannot be read here (No such file or directory)"},
                    Asked{"a_folder", Source::directory, 3, false, "it is not a source file"}),
    [](const testing::TestParamInfo<Asked>& asked) { return std::string{asked.param.name}; });

} // namespace
} // namespace fanout_test
