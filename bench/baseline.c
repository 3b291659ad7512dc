/* The lower bound for wrpjoin's job and design: each input taken in by one read
 * into a static buffer and passed on by one write, with raw system calls. It
 * checks what it must to be correct, and reports nothing. */
#include <fcntl.h>
#include <unistd.h>

enum { capacity = 7000000, trailer = 4 };

static char base[capacity];
static char appended[capacity];

int main(void)
{
    int in = open("island.wrp", O_RDONLY);
    if (in < 0)
        return 1;
    ssize_t n = read(in, base, capacity);
    close(in);
    if (n < trailer)
        return 1;
    int out = open("output.wrp", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, base, n - trailer) != n - trailer || close(out) != 0)
        return 1;

    in = open("input.ist", O_RDONLY);
    out = open("output.wrp", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (in < 0 || out < 0)
        return 1;
    n = read(in, appended, capacity);
    if (n < 0 || write(out, appended, n) != n || close(out) != 0)
        return 1;
    close(in);
    return 0;
}
