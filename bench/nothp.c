/* nothp COMMAND [ARG...]: runs COMMAND with transparent huge pages turned off for
 * it, as on a machine where they are unavailable. The setting survives execve. */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fputs("usage: nothp COMMAND [ARG...]\n", stderr);
        return 2;
    }
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        perror("nothp: prctl");
        return 2;
    }
    execvp(argv[1], argv + 1);
    perror("nothp: execvp");
    return 127;
}
