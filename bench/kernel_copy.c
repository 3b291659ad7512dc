/* The limit to measure against, outside wrpjoin's design: the same job done with
 * copy_file_range, page cache to page cache, with no user-space buffer at all.
 * copy_file_range refuses an O_APPEND output, so the second copy seeks to the end. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

enum { capacity = 7000000, trailer = 4 };

static int copy(int in, int out, off_t count)
{
    while (count > 0) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)count, 0);
        if (n <= 0)
            return n == 0 ? 0 : -1;
        count -= n;
    }
    return 0;
}

static off_t size_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return st.st_size < capacity ? st.st_size : capacity;
}

int main(void)
{
    int in = open("island.wrp", O_RDONLY);
    off_t n = in < 0 ? -1 : size_of(in);
    if (n < trailer)
        return 1;
    int out = open("output.wrp", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || copy(in, out, n - trailer) != 0)
        return 1;
    close(in);

    in = open("input.ist", O_RDONLY);
    n = in < 0 ? -1 : size_of(in);
    if (n < 0 || lseek(out, 0, SEEK_END) < 0 || copy(in, out, n) != 0 || close(out) != 0)
        return 1;
    close(in);
    return 0;
}
