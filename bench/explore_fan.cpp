// SPDX-License-Identifier: MIT
// A fan of as many processes as its argument says (the first and its
// children), each child printing one line and none waiting: the program
// whose orders the benchmark explores at 2, 4, 8 and 16 processes.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv)
{
    const int processes = argc > 1 ? std::atoi(argv[1]) : 2;
    for (int child = 1; child < processes; ++child) {
        if (fork() == 0) {
            std::printf("child %d\n", child);
            return 0;
        }
    }
    return 0;
}
