/*
 * With every fork made, && and || grow this to five processes.
 */
#include <unistd.h>

int main(void)
{
    (void)(fork() && fork() || fork());
    return 0;
}
