/* SPDX-License-Identifier: MIT */
/* A fork bomb: every process forks in a loop that goes on and on, and none
 * ends soon. Kept bounded here (ten passes, 1024 processes, each ending by
 * itself after a minute), so that a run by mistake without fanout-trace
 * does no lasting harm; under fanout-trace, --max-processes ends it long
 * before. */
#include <unistd.h>

int main(void)
{
    for (int i = 0; i < 10; i++) {
        fork();
    }
    sleep(60);
    return 0;
}
