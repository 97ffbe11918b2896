// The program relies on the C library alone: a C++ runtime library or any
// other on its list of needed libraries is a dependency it must not have.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elf_file.hpp"
#include "run.hpp"

namespace fanout_test {
namespace {

using testing::ElementsAre;

TEST(Executable, NeedsTheCLibraryAndNothingElse)
{
    const ElfFacts facts = read_elf(program_path());

    EXPECT_TRUE(facts.has_interpreter);
    EXPECT_THAT(facts.needed, ElementsAre("libc.so.6"));
}

} // namespace
} // namespace fanout_test
