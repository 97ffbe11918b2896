// SPDX-License-Identifier: MIT
// A fan of as many processes as its argument says (the first and its
// children), each child printing one line and none waiting: the program
// whose orders the benchmark explores at 2, 4, 8 and 16 processes.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv)
{
    const long processes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2;
    for (long child = 1; child < processes; ++child) {
        if (fork() == 0) {
            std::printf("child %ld\n", child);
            return 0;
        }
    }
    return 0;
}
