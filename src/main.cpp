// wrpjoin: writes output.wrp as island.wrp less its 4-byte trailer, followed by input.ist.

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>

#ifdef __linux__
#include <sys/mman.h>
#endif
#ifdef _WIN32
#include <filesystem>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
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

bool fail(const char* format, const char* name)
{
    std::fprintf(stderr, format, name);
    std::fflush(stderr);
    return false;
}

bool cant_open(const char* name)
{
    return fail("Can't open input file \"%s\"\n", name);
}

// With descriptor 0, 1 or 2 closed, a file opened later would take its number, and
// a message meant for standard error would land in output.wrp. open() always takes
// the lowest free number, so each gap is filled in turn: with /dev/null, or where a
// root has none, with the root directory, which no write can reach a file through.
// A gap that nothing can fill ends the run before any file is touched.
//
// A reader that has gone makes a write fail with EPIPE, as a full disk makes it fail
// with ENOSPC, so a broken pipe ends the run with status 1 like any failed write
// rather than by a signal.
#ifndef _WIN32
bool prepare_standard_streams()
{
    std::signal(SIGPIPE, SIG_IGN);
    constexpr std::array<const char*, 3> streams = {"input", "output", "error"};
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0 && ::open("/", O_RDONLY | O_DIRECTORY) < 0)
            return fail("Can't open \"/dev/null\" in place of closed standard %s\n", streams.at(fd));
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
        fail("Input file \"%s\" is larger than 7000000 bytes\n", name);
        return std::nullopt;
    }
    return count;
}

// Truncating an output.wrp that is an input, reached by a link or any other path,
// would destroy that input. A check that cannot be made stops the run for the same
// reason. A name that does not exist (yet) is no other file.
enum class Identity { same, distinct, unknown };

#ifndef _WIN32
// The file system's own numbers say which file a name leads to, for every kind of
// file: pipes and devices as much as regular files.
Identity identity(const char* name, const char* other)
{
    struct stat a { };
    struct stat b { };
    const auto missing = [] { return errno == ENOENT || errno == ENOTDIR; };
    if (::stat(name, &a) != 0)
        return missing() ? Identity::distinct : Identity::unknown;
    if (::stat(other, &b) != 0)
        return missing() ? Identity::distinct : Identity::unknown;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? Identity::same : Identity::distinct;
}
#else
Identity identity(const char* name, const char* other)
{
    std::error_code error;
    if (std::filesystem::equivalent(name, other, error))
        return Identity::same;
    return error && error != std::errc::no_such_file_or_directory ? Identity::unknown : Identity::distinct;
}
#endif

bool distinct_from_output(const char* name)
{
    switch (identity(name, output_name)) {
    case Identity::same:
        return fail("Input file \"%s\" is the same file as \"output.wrp\"\n", name);
    case Identity::unknown:
        return fail("Can't tell whether input file \"%s\" is the same file as \"output.wrp\"\n", name);
    case Identity::distinct:
        break;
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

bool copy_phase()
{
    std::ifstream base(base_name, std::ios::binary);
    if (!base.is_open())
        return cant_open(base_name);
    // Everything about the base file is checked before output.wrp is truncated.
    const auto count = stage(base, base_buffer, base_name);
    if (!count)
        return false;
    if (*count < trailer_size)
        return fail("Input file \"%s\" is shorter than its 4-byte trailer\n", base_name);
    if (!distinct_from_output(base_name) || !distinct_from_output(appended_name))
        return false;

    std::ofstream output(output_name, std::ios::binary | std::ios::trunc);
    if (!output.is_open())
        return cant_open(output_name);
    return deliver(output, base_buffer, *count - trailer_size);
}

bool append_phase()
{
    std::ifstream appended(appended_name, std::ios::binary);
    std::ofstream output(output_name, std::ios::binary | std::ios::app);
    if (!output.is_open())
        return cant_open(output_name);
    if (!appended.is_open())
        return cant_open(appended_name);
    // The copy phase may have created input.ist itself, through a link that led
    // nowhere before it ran.
    if (!distinct_from_output(appended_name))
        return false;
    const auto count = stage(appended, append_buffer, appended_name);
    if (!count)
        return false;
    return deliver(output, append_buffer, *count);
}

} // namespace

int main()
{
    return prepare_standard_streams() && copy_phase() && append_phase() ? 0 : 1;
}
