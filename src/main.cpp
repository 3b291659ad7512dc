// wrpjoin: writes output.wrp as island.wrp less its 4-byte trailer, followed by input.ist.

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <optional>

#ifdef __linux__
#include <sys/mman.h>
#endif
#ifdef _WIN32
#include <filesystem>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr std::streamsize staging_capacity = 7'000'000;
constexpr std::streamsize trailer_size = 4;

constexpr const char* base_name = "island.wrp";
constexpr const char* appended_name = "input.ist";
constexpr const char* output_name = "output.wrp";

using Buffer = std::array<char, staging_capacity>;

// A 4 KiB page of a buffer is faulted in and zeroed on first touch, inside the read,
// and that is most of a large job's time. On Linux the buffers start on 2 MiB
// boundaries, so the whole 2 MiB pages that an input will fill can be huge pages
// instead: one fault each, not 512. The advice follows the size, because a huge page
// is zeroed whole and a small input would pay for all of it; the rest of the buffer
// is advised against huge pages for the kernels that would use them unasked.
// in_avail() asks the open file how much is left without moving the stream. The
// read never depends on any of this, so a failed size check or madvise changes
// nothing but the speed.
#ifdef __linux__
// 2 MiB is the usual huge page: that of x86-64, of i386 with PAE, of arm64 with 4 KiB
// pages, of armhf, whose kernels have transparent huge pages only with LPAE, and of
// riscv64 with Sv39 or Sv48. Elsewhere it differs: 4 MiB on i386 without PAE, 1 MiB
// on s390x, 16 MiB on ppc64el with the hash MMU (2 MiB with radix), 32 and 512 MiB
// on arm64 with 16 and 64 KiB pages. A 2 MiB-aligned range is page-aligned on every
// one of them, so the advice is always valid: a larger huge page is at worst unused,
// and on s390x each 2 MiB is two whole huge pages.
constexpr std::size_t huge_page = 2U << 20U;

void advise_huge_pages(Buffer& buffer, std::ifstream& in)
{
    const auto size =
        static_cast<std::size_t>(std::clamp<std::streamsize>(in.rdbuf()->in_avail(), 0, staging_capacity));
    const std::size_t whole = size / huge_page * huge_page;
    if (whole > 0)
        ::madvise(buffer.data(), whole, MADV_HUGEPAGE);
    ::madvise(buffer.data() + whole, buffer.size() - whole, MADV_NOHUGEPAGE);
}
#else
constexpr std::size_t huge_page = alignof(Buffer);

void advise_huge_pages(Buffer& /*buffer*/, std::ifstream& /*in*/) { }
#endif

// AddressSanitizer puts no guard zone round a global aligned past 64 bytes, so its
// build keeps the natural alignment and can still catch an overrun of a buffer.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t buffer_alignment = alignof(Buffer);
#else
constexpr std::size_t buffer_alignment = huge_page;
#endif

// Static, so the data never touches the heap and untouched pages cost nothing.
alignas(buffer_alignment) Buffer base_buffer;
alignas(buffer_alignment) Buffer append_buffer;

// A line that names a limit takes its number from the constant, so that the two agree;
// the compiler checks each format against its arguments.
#ifdef __MINGW32__
#define WRPJOIN_PRINTF_LIKE __attribute__((format(gnu_printf, 1, 2)))
#else
#define WRPJOIN_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#endif
WRPJOIN_PRINTF_LIKE bool fail(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
    return false;
}

bool cant_open(const char* name)
{
    return fail("Can't open input file \"%s\"\n", name);
}

// With descriptor 0, 1 or 2 closed, a file opened later would take its number, and
// a message meant for standard error would land in output.wrp. open() always takes
// the lowest free number, so each gap is filled in turn, with the root directory:
// every read and write on it fails, and so does a run that needs the closed stream
// through /dev/stdin or /dev/stdout, which reach a directory. /dev/null is not used,
// since in a broken root it can be a regular file, or a link to one. O_PATH needs no
// permission on "/". A gap that nothing can fill ends the run before any file is
// touched; when that gap is standard error, no line about it could be seen.
//
// A reader that has gone makes a write fail with EPIPE, as a full disk makes it fail
// with ENOSPC, so a broken pipe ends the run with status 1 like any failed write
// rather than by a signal.
#ifndef _WIN32
#ifdef O_PATH
constexpr int filler_flags = O_PATH | O_DIRECTORY;
#else
constexpr int filler_flags = O_RDONLY | O_DIRECTORY;
#endif

bool prepare_standard_streams()
{
    std::signal(SIGPIPE, SIG_IGN);
    constexpr std::array<const char*, 2> streams = {"input", "output"};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/", filler_flags) < 0) {
            if (fd != STDERR_FILENO)
                fail("Can't open \"/\" in place of closed standard %s\n", streams.at(fd));
            return false;
        }
    }
    return true;
}
#else
bool prepare_standard_streams()
{
    return true;
}
#endif

// One read request fills the buffer; a byte still waiting after a full buffer means
// the file would be cut. A failed read sets badbit, which end of file never does.
std::optional<std::streamsize> stage(std::ifstream& in, Buffer& buffer, const char* name)
{
    advise_huge_pages(buffer, in);
    in.read(buffer.data(), staging_capacity);
    const std::streamsize count = in.gcount();
    const bool more = count == staging_capacity && in.peek() != std::ifstream::traits_type::eof();
    if (in.bad()) {
        fail("Can't read input file \"%s\"\n", name);
        return std::nullopt;
    }
    if (more) {
        fail("Input file \"%s\" is larger than %lld bytes\n", name, static_cast<long long>(staging_capacity));
        return std::nullopt;
    }
    return count;
}

// Truncating an output.wrp that is an input, reached by a link or any other path,
// would destroy that input. Only a file can be lost: a name that leads to no file
// (none there, a path through a non-directory, a loop of links, a name too long) is
// no other file, and an output.wrp that leads to none is left to its own open, which
// creates it or fails. A name that may lead to a file that cannot be examined stops
// the run, for the same reason as a match.
enum class Lookup { file, no_file, unknown };
enum class Identity { same, distinct, unknown };
// Whether output.wrp is a pipe, and what of the run's holds it.
enum class Hold { no_pipe, writer, reader, none };

#ifndef _WIN32
// The file system's own numbers say which file a name leads to, for every kind of
// file: pipes and devices as much as regular files.
struct Found {
    Lookup lookup = Lookup::file;
    struct stat info { };
};

Found look_up(const char* name)
{
    Found found;
    if (::stat(name, &found.info) != 0)
        found.lookup = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG ? Lookup::no_file
                                                                                                      : Lookup::unknown;
    return found;
}

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

Identity identity(const char* name, const Found& output)
{
    const Found input = look_up(name);
    if (input.lookup != Lookup::file)
        return input.lookup == Lookup::no_file ? Identity::distinct : Identity::unknown;
    return same_file(input.info, output.info) ? Identity::same : Identity::distinct;
}

bool is_pipe(const Found& found)
{
    return found.lookup == Lookup::file && S_ISFIFO(found.info.st_mode);
}

// output.wrp is opened twice, and a pipe's reader sees end of file once no writer
// holds it: between the two opens, it can take the base file for the whole result.
// A standard stream open write-only keeps a writer on the pipe throughout, so the
// pipeline through a link to /dev/stdout is safe. A stream open for reading, read-only
// or read-write, makes the run a reader itself: the reopen then finds a reader at once
// even when the real one has gone, and the rest of the result is lost in the pipe.
// A stream whose access mode cannot be read may be either, and no other pipe has a
// writer that stays.
Hold pipe_hold(const Found& output)
{
    if (!is_pipe(output))
        return Hold::no_pipe;
    bool writer = false;
    bool unknown = false;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat stream { };
        if (::fstat(fd, &stream) != 0 || !same_file(stream, output.info))
            continue;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0)
            unknown = true;
        else if ((flags & O_ACCMODE) == O_WRONLY)
            writer = true;
        else
            return Hold::reader;
    }
    return writer && !unknown ? Hold::writer : Hold::none;
}

// Reopening a pipe to write waits for a reader, and the reader that took the base
// file less its trailer may have gone for good; one that came later would get only
// the rest. The run holds a read end of its own across the reopen, so that it returns
// at once, and lets go of it before any write: with no reader left, the write fails.
// A pipe that cannot be opened to read is reopened as any file is.
std::ofstream reopen_output(const Found& output)
{
    const int reader = is_pipe(output) ? ::open(output_name, O_RDONLY | O_NONBLOCK) : -1;
    std::ofstream stream(output_name, std::ios::binary | std::ios::app);
    if (reader >= 0)
        ::close(reader); // a read end that was never read holds nothing to lose
    return stream;
}
#else
bool leads_nowhere(const std::error_code& error)
{
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::too_many_symbolic_link_levels || error == std::errc::filename_too_long;
}

struct Found {
    Lookup lookup = Lookup::file;
};

Found look_up(const char* name)
{
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::status(name, error)))
        return {};
    return {error && !leads_nowhere(error) ? Lookup::unknown : Lookup::no_file};
}

// Only a handle shows which file a name is, and Wine opens the file for it, which a
// user may not do to a file that is only theirs to write.
bool examinable(const char* name)
{
    const HANDLE handle = ::CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(handle);
    return true;
}

// equivalent() answers "distinct", with no error, where it has a handle for one name
// and not the other: that is a file it cannot examine, not another file.
Identity identity(const char* name, const Found& /*output*/)
{
    const Found input = look_up(name);
    if (input.lookup != Lookup::file)
        return input.lookup == Lookup::no_file ? Identity::distinct : Identity::unknown;
    std::error_code error;
    if (std::filesystem::equivalent(name, output_name, error))
        return Identity::same;
    return error || !examinable(name) || !examinable(output_name) ? Identity::unknown : Identity::distinct;
}

// A Windows program reaches no standard stream by name, so any pipe as output.wrp
// would be opened twice (see the POSIX pipe_hold). Wine gives a Unix named pipe no
// status, so the name is asked for its handle's type, which needs no access to it
// and does not wait for a reader.
Hold pipe_hold(const Found& /*output*/)
{
    const HANDLE handle =
        ::CreateFileA(output_name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Hold::no_pipe;
    const bool pipe = ::GetFileType(handle) == FILE_TYPE_PIPE;
    ::CloseHandle(handle);
    return pipe ? Hold::none : Hold::no_pipe;
}

bool is_pipe(const Found& /*output*/)
{
    return false;
}

std::ofstream reopen_output(const Found& /*output*/)
{
    return std::ofstream(output_name, std::ios::binary | std::ios::app);
}
#endif

// output.wrp is looked at first, and once: with no file there, nothing is compared.
template <std::size_t count>
bool distinct_from_output(const Found& output, const std::array<const char*, count>& inputs)
{
    if (output.lookup == Lookup::no_file)
        return true;
    for (const char* name : inputs) {
        switch (output.lookup == Lookup::unknown ? Identity::unknown : identity(name, output)) {
        case Identity::same:
            return fail("Input file \"%s\" is the same file as \"output.wrp\"\n", name);
        case Identity::unknown:
            return fail("Can't tell whether input file \"%s\" is the same file as \"output.wrp\"\n", name);
        case Identity::distinct:
            break;
        }
    }
    return true;
}

// close() flushes, so a full disk that only shows up there still fails the stream.
bool deliver(std::ofstream& out, const Buffer& buffer, std::streamsize count)
{
    out.write(buffer.data(), count);
    out.close();
    return !out.fail();
}

// An open or a read of output.wrp's own pipe as the base file would wait for ever,
// so that input is refused before it is opened.
bool copy_phase(const Found& output_found)
{
    if (is_pipe(output_found) && !distinct_from_output(output_found, std::array {base_name}))
        return false;
    std::ifstream base(base_name, std::ios::binary);
    if (!base.is_open())
        return cant_open(base_name);
    // Everything about the base file is checked before output.wrp is truncated.
    const auto count = stage(base, base_buffer, base_name);
    if (!count)
        return false;
    if (*count < trailer_size)
        return fail("Input file \"%s\" is shorter than its %lld-byte trailer\n", base_name,
            static_cast<long long>(trailer_size));
    switch (pipe_hold(output_found)) {
    case Hold::none:
        return fail("Output file \"%s\" is a named pipe\n", output_name);
    case Hold::reader:
        return fail("Output file \"%s\" is a pipe that the run has open for reading\n", output_name);
    case Hold::no_pipe:
    case Hold::writer:
        break;
    }
    if (!distinct_from_output(output_found, std::array {base_name, appended_name}))
        return false;

    std::ofstream output(output_name, std::ios::binary | std::ios::trunc);
    if (!output.is_open())
        return cant_open(output_name);
    return deliver(output, base_buffer, *count - trailer_size);
}

bool append_phase(const Found& output_found)
{
    std::ifstream appended(appended_name, std::ios::binary);
    std::ofstream output = reopen_output(output_found);
    if (!output.is_open())
        return cant_open(output_name);
    if (!appended.is_open())
        return cant_open(appended_name);
    // The copy phase may have created input.ist itself, through a link that led
    // nowhere before it ran.
    if (!distinct_from_output(look_up(output_name), std::array {appended_name}))
        return false;
    const auto count = stage(appended, append_buffer, appended_name);
    if (!count)
        return false;
    return deliver(output, append_buffer, *count);
}

// output.wrp is looked up once, before any input is opened.
bool join()
{
    const Found output = look_up(output_name);
    return copy_phase(output) && append_phase(output);
}

} // namespace

int main()
{
    return prepare_standard_streams() && join() ? 0 : 1;
}
