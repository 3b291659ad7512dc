// Each row sets up a scratch directory, runs wrpjoin once and checks its exit status,
// both standard streams and the exact bytes of output.wrp.
#include "harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace wrpjoin_test {
namespace {

using namespace std::string_literals;

// What output.wrp must hold afterwards.
enum class Output {
    joined, // the base file less its trailer, then the appended file
    copied, // the base file less its trailer alone
    untouched, // as it was before the run: absent, an old output, or an input it is linked to
    up_to_limit, // the first bytes of the joined result, as many as the file size limit allows
    // output.wrp leads to standard output, a pipe: the joined result must come out
    // there, as far as the harness read it, and output.wrp itself is never read
    piped,
};

// Lines of a trace: a call of one of CALLS, on FILE as strace -y names its descriptor
// where one is given, that returned more than 0 where BYTES is set; COUNT of them.
struct TracedCalls {
    std::set<std::string> calls;
    std::string file;
    bool bytes = false;
    std::size_t count = 0;

    [[nodiscard]] bool matches(const std::string& line) const
    {
        const std::size_t open = line.find('(');
        if (open == std::string::npos || !calls.contains(line.substr(0, open)))
            return false;
        const std::size_t named = line.find('>', open);
        if (!file.empty() && (named == std::string::npos || !line.substr(0, named).ends_with("/" + file)))
            return false;
        const std::size_t result = line.rfind(") = ");
        return !bytes ||
            (result != std::string::npos && line.compare(result + 4, 1, "0") != 0 && line[result + 4] != '-');
    }
};

struct Case {
    std::string name;
    std::optional<std::string> base;
    std::optional<std::string> appended;
    std::optional<std::string> old_output;
    int status = 0;
    std::string message;
    Output output = Output::joined;
    std::vector<std::string> directories; // names made as directories instead
    // Directories made first, with a fresh tmpfs on each; the files made in them must
    // share one inode number, or the row would show nothing.
    std::vector<std::string> tmpfs;
    std::map<std::string, std::string> files; // other fixtures, e.g. link targets: name -> bytes
    std::map<std::string, std::string> symlinks; // name -> target
    std::map<std::string, std::string> hard_links; // name -> the file it becomes a second name of
    std::map<std::string, mode_t> modes; // set last, and still so afterwards; "." is the directory
    std::map<std::string, std::uintmax_t> sparse; // name -> size: a file that is all hole, costing no disk
    std::optional<mode_t> output_mode; // of output.wrp afterwards
    Launch launch;
    // A program the row runs besides wrpjoin, e.g. its wrapper: where it is missing, the
    // row fails and says what to install.
    std::string needs_tool;
    // A device or kernel file the row reads: where it is missing, the row skips and says why.
    std::string needs_path;
    std::string traced; // what the row's strace must have written to "trace" in the scratch directory
    // What the reader of a named pipe output.wrp must get, where that is not the
    // output: standard error leads into the pipe too.
    std::optional<std::string> fifo;
    // The scratch directory and every file made in it belong to this uid and gid, a
    // user's directory that root runs in; output.wrp must then belong to the caller.
    std::optional<uid_t> owner;
    // How many lines of the row's strace -y "trace" are calls of each kind.
    std::vector<TracedCalls> trace_counts;
    // The line where a Windows program cannot examine what a POSIX one can.
    std::optional<std::string> windows_message;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// A line's write to standard error as strace shows it, quotes and newline escaped.
std::string traced_line(const std::string& line)
{
    std::string shown;
    for (const char ch : line) {
        if (ch == '"' || ch == '\\' || ch == '\n')
            shown += '\\';
        shown += ch == '\n' ? 'n' : ch;
    }
    return "write(2, \"" + shown + "\", " + std::to_string(line.size()) + ")";
}

std::string joined_result(const Case& c)
{
    std::string result = c.base.value_or("");
    result.resize(result.size() >= 4 ? result.size() - 4 : 0);
    return result + c.appended.value_or("");
}

std::optional<std::string> expected_output(const Case& c, const std::optional<std::string>& before)
{
    switch (c.output) {
    case Output::joined:
        return joined_result(c);
    case Output::copied:
        return joined_result(c).substr(0, c.base->size() - 4);
    case Output::untouched:
        return before;
    case Output::up_to_limit:
        return joined_result(c).substr(0, c.launch.file_size_limit.value());
    case Output::piped:
        return joined_result(c).substr(0, c.launch.output_pipe.value());
    }
    return std::nullopt;
}

// A missing device or kernel file is most often a root that lacks the file system it
// lives on (a chroot or container without /sys or /proc mounted), not a kernel without it.
std::string why_missing(const std::filesystem::path& path)
{
    const std::filesystem::path top = path.root_path() / *std::next(path.begin());
    std::error_code error;
    if (std::filesystem::is_empty(top, error) || error)
        return path.string() + " is missing: nothing is mounted on " + top.string() + " here";
    if (path.string().starts_with("/sys/kernel/mm/transparent_hugepage/"))
        return path.string() + " is missing: " + top.string() +
            " is mounted, but this kernel has no transparent huge pages";
    return path.string() + " is missing: " + top.string() + " here has no such file";
}

bool is_utf8(const std::string& name)
{
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const std::size_t length = byte < 0x80 ? 1
            : (byte >> 5) == 0x6               ? 2
            : (byte >> 4) == 0xe               ? 3
            : (byte >> 3) == 0x1e              ? 4
                                               : 0;
        if (length == 0 || i + length > name.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(name[i + k]) >> 6) != 0x2)
                return false;
        i += length;
    }
    return true;
}

// What the row's set-up asks of the file system that holds TMPDIR.
std::vector<Holds> needs_of(const Case& c)
{
    std::vector<Holds> needs;
    if (c.launch.output_fifo != FifoReader::none)
        needs.push_back(Holds::named_pipe);
    if (c.launch.output_socket)
        needs.push_back(Holds::socket);
    if (!c.modes.empty() || c.output_mode)
        needs.push_back(Holds::modes);
    if (c.launch.unprivileged)
        needs.push_back(Holds::owner);
    if (!c.symlinks.empty())
        needs.push_back(Holds::symlink);
    if (!c.hard_links.empty())
        needs.push_back(Holds::hard_link);
    if (!c.sparse.empty())
        needs.push_back(Holds::sparse_file);
    std::vector<std::string> names = c.directories;
    for (const auto* table : {&c.files, &c.symlinks, &c.hard_links})
        for (const auto& [name, ignored] : *table)
            names.push_back(name);
    for (const auto& [name, ignored] : c.modes)
        names.push_back(name);
    if (!std::all_of(names.begin(), names.end(), is_utf8))
        needs.push_back(Holds::non_utf8_name);
    return needs;
}

class Join : public ::testing::TestWithParam<Case> { };

TEST_P(Join, LeavesExactlyTheExpectedResult)
{
    const Case& c = GetParam();
    if (!c.needs_path.empty() && !std::filesystem::exists(c.needs_path))
        GTEST_SKIP() << why_missing(c.needs_path);
    if (!c.needs_tool.empty() && !find_tool(c.needs_tool))
        FAIL() << c.needs_tool << " is needed by this row and is not installed (Debian: apt-get install "
               << c.needs_tool << ")";
    if (!c.traced.empty() && !find_tool("strace"))
        FAIL() << "strace is needed by this row and is not installed (Debian: apt-get install strace)";

    if (c.launch.without_dev_null)
        if (const auto why = dev_cannot_be_hidden())
            GTEST_SKIP() << *why;

    if (!c.tmpfs.empty())
        if (const auto why = tmpfs_cannot_be_mounted())
            GTEST_SKIP() << *why;
    if (const auto why = cannot_launch(c.launch))
        GTEST_SKIP() << *why;
    if (const auto why = tmpdir_cannot_hold(needs_of(c)))
        GTEST_SKIP() << *why;

    if (c.owner && ::geteuid() != 0)
        GTEST_SKIP() << "giving the files to another user needs root, and the suite runs as uid " << ::geteuid();

    Scratch scratch;
    std::optional<Tmpfs> mounts;
    if (!c.tmpfs.empty())
        mounts.emplace(scratch, c.tmpfs);
    std::set<ino_t> inode_numbers;
    for (const auto& [name, bytes] : c.files) {
        scratch.write(name, bytes);
        struct stat info { };
        if (!c.tmpfs.empty() && ::stat((scratch / name).c_str(), &info) == 0)
            inode_numbers.insert(info.st_ino);
    }
    if (inode_numbers.size() > 1)
        GTEST_SKIP() << "this kernel gives the first files of two fresh tmpfs mounts different inode numbers";
    // An input given as a symbolic link is the link's target, not a fixture.
    if (c.base && !c.symlinks.contains("island.wrp"))
        scratch.write("island.wrp", *c.base);
    if (c.appended && !c.symlinks.contains("input.ist"))
        scratch.write("input.ist", *c.appended);
    if (c.old_output)
        scratch.write("output.wrp", *c.old_output);
    for (const auto& name : c.directories)
        std::filesystem::create_directory(scratch / name);
    for (const auto& [name, target] : c.symlinks)
        std::filesystem::create_symlink(target, scratch / name);
    // A named pipe output.wrp is made before the links to it, and the run's reader
    // opens it.
    if (c.launch.output_fifo != FifoReader::none && ::mkfifo((scratch / "output.wrp").c_str(), 0600) != 0)
        FAIL() << "mkfifo output.wrp: " << std::strerror(errno);
    for (const auto& [name, target] : c.hard_links) {
        std::filesystem::remove(scratch / name);
        std::filesystem::create_hard_link(scratch / target, scratch / name);
    }
    for (const auto& [name, size] : c.sparse) {
        scratch.write(name, "");
        std::filesystem::resize_file(scratch / name, size);
    }
    // A name that leads to a device is read by the program, not by the test, which would
    // find its own standard streams there.
    const auto fixture = [&](const std::string& name) {
        const auto link = c.symlinks.find(name);
        return link == c.symlinks.end() || !link->second.starts_with("/dev/");
    };
    // A file larger than any result, such as a sparse one left as it was, is not read in.
    const auto output_now = [&]() -> std::optional<std::string> {
        std::error_code error;
        if (!fixture("output.wrp") || std::filesystem::is_fifo(scratch / "output.wrp", error))
            return std::nullopt;
        if (const auto size = std::filesystem::file_size(scratch / "output.wrp", error); !error && size > 2 * capacity)
            return "[a file of " + std::to_string(size) + " bytes]";
        return scratch.read("output.wrp");
    };
    const auto before = c.output == Output::untouched ? output_now() : std::nullopt;
    if (c.owner) {
        const auto give = [&](const std::filesystem::path& path) {
            ASSERT_EQ(::lchown(path.c_str(), *c.owner, *c.owner), 0) << path;
        };
        give(scratch.dir());
        for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.dir()))
            give(entry.path());
    }
    for (const auto& [name, mode] : c.modes)
        std::filesystem::permissions(scratch / name, static_cast<std::filesystem::perms>(mode));

    const Result result = scratch.run(c.launch);

    // Modes are checked, then opened up again, so that the files can be read back and
    // removed by a suite that does not run as root.
    const auto mode_of = [&](const std::string& name) {
        struct stat info { };
        return ::lstat((scratch / name).c_str(), &info) == 0 ? std::optional<mode_t>(info.st_mode & 07777)
                                                             : std::nullopt;
    };
    auto modes = c.modes;
    if (c.output_mode)
        modes["output.wrp"] = *c.output_mode;
    for (const auto& [name, mode] : modes) {
        EXPECT_EQ(mode_of(name), mode) << name;
        std::filesystem::permissions(scratch / name, std::filesystem::perms::owner_all);
    }

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, console_crlf() ? c.windows_message.value_or(c.message) : c.message);
    if (c.output == Output::piped) {
        EXPECT_TRUE(same_bytes(result.out, expected_output(c, before))) << "on standard output";
    } else if (c.launch.output_fifo != FifoReader::none) {
        // What a named pipe holds afterwards is what its reader got.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(same_bytes(result.fifo, c.fifo.value_or(expected_output(c, before).value_or(""))))
            << "read from the named pipe output.wrp";
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(same_bytes(output_now(), expected_output(c, before)));
    }
    if (!c.traced.empty()) {
        const std::string trace = scratch.read("trace").value_or("");
        EXPECT_NE(trace.find(c.traced), std::string::npos) << "the trace lacks \"" << c.traced << "\":\n" << trace;
    }
    if (!c.trace_counts.empty()) {
        const std::string trace = scratch.read("trace").value_or("");
        for (const TracedCalls& calls : c.trace_counts) {
            std::istringstream lines(trace);
            std::size_t found = 0;
            for (std::string line; std::getline(lines, line);)
                found += calls.matches(line) ? 1 : 0;
            std::string names;
            for (const std::string& name : calls.calls)
                names += (names.empty() ? "" : " or ") + name;
            EXPECT_EQ(found, calls.count) << "calls of " << names << " on "
                                          << (calls.file.empty() ? "any file" : calls.file) << " in the trace:\n"
                                          << trace;
        }
    }
    if (c.owner) {
        struct stat info { };
        EXPECT_EQ(::lstat((scratch / "output.wrp").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid()) << "output.wrp belongs to another user than the one who ran the program";
    }
    for (const auto& name : c.directories)
        EXPECT_TRUE(std::filesystem::is_directory(scratch / name)) << name;
    // A link is written through, never replaced.
    for (const auto& [name, target] : c.symlinks)
        EXPECT_TRUE(std::filesystem::is_symlink(scratch / name)) << name;
    // The inputs are only ever read, and so is every other fixture but one that
    // output.wrp leads to.
    const auto output_link = c.symlinks.find("output.wrp");
    for (const auto& [name, bytes] : c.files)
        if (output_link == c.symlinks.end() || output_link->second != name) {
            EXPECT_TRUE(same_bytes(scratch.read(name), bytes)) << name << " changed";
        }
    if (c.base && fixture("island.wrp")) {
        EXPECT_TRUE(same_bytes(scratch.read("island.wrp"), c.base)) << "island.wrp changed";
    }
    if (c.appended && fixture("input.ist")) {
        EXPECT_TRUE(same_bytes(scratch.read("input.ist"), c.appended)) << "input.ist changed";
    }
}

// output.wrp is an ordinary file with the mode any tool's new file gets: 0666 less the umask.
TEST(Created, OutputIsAnOrdinaryFileOfMode0666LessTheUmask)
{
    if (const auto why = tmpdir_cannot_hold({Holds::modes}))
        GTEST_SKIP() << *why;
    for (const mode_t mask : {022, 077, 0}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Scratch scratch;
        scratch.write("island.wrp", "baseTRLR");
        scratch.write("input.ist", "appended");
        const mode_t previous = ::umask(mask);
        const Result result = scratch.run();
        ::umask(previous);
        ASSERT_EQ(result.status, 0) << result.err;
        struct stat info { };
        ASSERT_EQ(::lstat((scratch / "output.wrp").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    }
}

std::string name_of(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// A table with rows of another's after its own.
std::vector<Case> joined(std::vector<Case> cases, const std::vector<Case>& more)
{
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// Runs everywhere the program ships, Windows included: sizes around the trailer and
// the capacity, bytes that text mode would rewrite, and the open failures.
std::vector<Case> portable_cases()
{
    const std::string small = pattern(1000, 1);
    const std::string text = "\r\n\x1a\0\n\r\x1a\r\r\n\n\0END"s;
    return {
        {.name = "small_pair", .base = small, .appended = pattern(1000, 2)},
        {.name = "pair_past_stream_buffer", .base = pattern(100'000, 3), .appended = pattern(100'000, 4)},
        {.name = "base_of_exactly_4_bytes", .base = "TRLR", .appended = small},
        // The copy phase writes nothing, but must still empty the old result.
        {.name = "base_of_exactly_4_bytes_old_output_replaced",
            .base = "TRLR",
            .appended = "tail",
            .old_output = "old result"},
        {.name = "base_of_5_bytes", .base = "xTRLR", .appended = small},
        {.name = "base_at_capacity", .base = pattern(capacity, 5), .appended = small},
        {.name = "appended_at_capacity", .base = small, .appended = pattern(capacity, 6)},
        {.name = "both_at_capacity", .base = pattern(capacity, 7), .appended = pattern(capacity, 8)},
        {.name = "empty_appended", .base = small, .appended = ""},
        {.name = "only_trailer_and_empty_appended", .base = "TRLR", .appended = ""},
        {.name = "longer_old_output_replaced", .base = "abcTRLR", .appended = "de", .old_output = pattern(50'000, 9)},
        {.name = "cr_lf_nul_and_ctrl_z_kept", .base = text + "\r\n\x1a\0"s, .appended = text},
        {.name = "arguments_ignored",
            .base = small,
            .appended = small,
            .launch = {.args = {"island.wrp", "--help", "-o", "elsewhere.wrp"}}},
        // What a user types first, alone: each still joins, and prints nothing.
        {.name = "lone_help_ignored", .base = small, .appended = small, .launch = {.args = {"--help"}}},
        {.name = "lone_version_ignored", .base = small, .appended = small, .launch = {.args = {"--version"}}},
        {.name = "lone_h_ignored", .base = small, .appended = small, .launch = {.args = {"-h"}}},

        {.name = "base_missing", .appended = small, .status = 1, .message = base_open, .output = Output::untouched},
        {.name = "base_missing_old_output_kept",
            .appended = small,
            .old_output = small,
            .status = 1,
            .message = base_open,
            .output = Output::untouched},
        {.name = "appended_missing", .base = small, .status = 1, .message = appended_open, .output = Output::copied},
        {.name = "appended_missing_old_output_replaced",
            .base = small,
            .old_output = pattern(5000, 10),
            .status = 1,
            .message = appended_open,
            .output = Output::copied},
        {.name = "both_inputs_missing", .status = 1, .message = base_open, .output = Output::untouched},
        {.name = "output_is_a_directory",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .directories = {"output.wrp"}},
        {.name = "empty_base",
            .base = "",
            .appended = small,
            .old_output = small,
            .status = 1,
            .message = base_short,
            .output = Output::untouched},
        {.name = "base_of_3_bytes",
            .base = "TRL",
            .appended = small,
            .status = 1,
            .message = base_short,
            .output = Output::untouched},
        {.name = "base_of_1_byte_no_output_made",
            .base = "T",
            .appended = small,
            .status = 1,
            .message = base_short,
            .output = Output::untouched},
        // The base file is judged before output.wrp is compared with it.
        {.name = "base_of_3_bytes_hard_linked_as_output",
            .base = "TRL",
            .appended = small,
            .status = 1,
            .message = base_short,
            .output = Output::untouched,
            .hard_links = {{"output.wrp", "island.wrp"}}},
        {.name = "base_past_capacity",
            .base = pattern(capacity + 1, 11),
            .appended = small,
            .old_output = small,
            .status = 1,
            .message = base_large,
            .output = Output::untouched},
        {.name = "appended_past_capacity",
            .base = small,
            .appended = pattern(capacity + 1, 12),
            .status = 1,
            .message = appended_large,
            .output = Output::copied},

        // Truncating output.wrp would destroy the input it is another name of.
        {.name = "output_hard_link_to_base",
            .base = small,
            .appended = pattern(1000, 24),
            .status = 1,
            .message = base_same,
            .output = Output::untouched,
            .hard_links = {{"output.wrp", "island.wrp"}}},
        {.name = "output_hard_link_to_appended",
            .base = small,
            .appended = pattern(1000, 25),
            .status = 1,
            .message = appended_same,
            .output = Output::untouched,
            .hard_links = {{"output.wrp", "input.ist"}}},
        {.name = "all_three_one_file",
            .base = small,
            .appended = small,
            .status = 1,
            .message = base_same,
            .output = Output::untouched,
            .hard_links = {{"input.ist", "island.wrp"}, {"output.wrp", "island.wrp"}}},
        {.name = "inputs_one_file", .base = small, .appended = small, .hard_links = {{"input.ist", "island.wrp"}}},
        // A named pipe as output.wrp would be opened twice, and a reader that goes at
        // the first end of file would take the base file alone for the result. It is
        // refused before either open, whether its reader goes or stays.
        {.name = "output_named_pipe_reader_closes_at_end",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end}},
        {.name = "output_named_pipe_reader_stays",
            .base = pattern(100'000, 41),
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::stays}},
        // Only the run's own standard streams can hold the pipe: an unrelated pipe as
        // standard output is none of them.
        {.name = "output_named_pipe_stdout_another_pipe",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.output_pipe = to_the_end, .output_fifo = FifoReader::closes_at_end}},
        // Refused before the open that would wait for a reader for ever.
        {.name = "output_named_pipe_no_reader",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::no_reader, .time_limit = 30}},
        // The base file is judged before output.wrp is looked at, and the pipe before
        // it is compared with the inputs: each row gets the first line in that order.
        {.name = "output_named_pipe_base_missing",
            .appended = small,
            .status = 1,
            .message = base_open,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end}},
        {.name = "output_named_pipe_base_of_2_bytes",
            .base = "RL",
            .appended = small,
            .status = 1,
            .message = base_short,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end}},
        {.name = "output_named_pipe_base_past_capacity",
            .base = pattern(capacity + 1, 43),
            .appended = small,
            .status = 1,
            .message = base_large,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end}},
        {.name = "output_named_pipe_appended_linked_to_it",
            .base = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .symlinks = {{"input.ist", "output.wrp"}},
            .launch = {.output_fifo = FifoReader::closes_at_end}},
        // A device is no pipe, on Windows too: the copy goes into it, and only the
        // missing input.ist stops the run.
        {.name = "output_to_dev_null_appended_missing",
            .base = small,
            .status = 1,
            .message = appended_open,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/null"}},
            .needs_path = "/dev/null"},
        // The line stays the one scripts match, whatever language the user speaks,
        // and whether or not that locale is installed.
        {.name = "another_language_line_kept",
            .appended = small,
            .status = 1,
            .message = base_open,
            .output = Output::untouched,
            .launch = {.environment = {{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}, {"LANGUAGE", "fr"}}}},
        // A file that cannot be read need not be one that cannot be examined; where it
        // cannot, as on Windows, whose handle that shows which file a name is needs the
        // file opened, that is no sign of another file: truncating output.wrp would
        // destroy input.ist.
        {.name = "output_hard_link_to_write_only_appended",
            .base = small,
            .appended = pattern(1000, 50),
            .status = 1,
            .message = appended_same,
            .output = Output::untouched,
            .hard_links = {{"output.wrp", "input.ist"}},
            .modes = {{"input.ist", 0200}},
            .launch = {.unprivileged = true},
            .windows_message = base_unknown},
    };
}

INSTANTIATE_TEST_SUITE_P(Portable, Join, ::testing::ValuesIn(portable_cases()), name_of);

// A directory opens for reading on Linux and then fails to read. Files of the kernel's
// whose size says nothing of their content stand in for inputs that grow or shrink
// after the size check that decides the huge-page advice: the read must not care.
std::vector<Case> linux_cases()
{
    const std::string small = pattern(1000, 13);
    const std::string grows = "/proc/version"; // size 0
    const std::string shrinks = "/sys/kernel/mm/transparent_hugepage/enabled"; // size 4096
    const std::string piped = pattern(200'000, 39); // more than a pipe holds
    // 32 variables of 32 KiB, each, name and all, under the kernel's limit for one.
    std::map<std::string, std::string> padding;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "WRPJOIN_PADDING_" + std::to_string(i);
        padding[name] = std::string(32'768 - name.size() - 2, 'x');
    }
    return {
        {.name = "both_at_capacity_without_huge_pages",
            .base = pattern(capacity, 30),
            .appended = pattern(capacity, 31),
            .launch = {.huge_pages_off = true}},
        {.name = "base_larger_than_its_size",
            .base = read_file(grows),
            .appended = small,
            .symlinks = {{"island.wrp", grows}},
            .needs_path = grows},
        {.name = "appended_larger_than_its_size",
            .base = small,
            .appended = read_file(grows),
            .symlinks = {{"input.ist", grows}},
            .needs_path = grows},
        {.name = "appended_smaller_than_its_size",
            .base = small,
            .appended = read_file(shrinks),
            .symlinks = {{"input.ist", shrinks}},
            .needs_path = shrinks},
        {.name = "base_is_a_directory",
            .appended = small,
            .status = 1,
            .message = base_read,
            .output = Output::untouched,
            .directories = {"island.wrp"}},
        {.name = "appended_is_a_directory",
            .base = small,
            .status = 1,
            .message = appended_read,
            .output = Output::copied,
            .directories = {"input.ist"}},
        {.name = "output_symlink_to_base",
            .base = small,
            .appended = pattern(1000, 26),
            .status = 1,
            .message = base_same,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "island.wrp"}}},
        {.name = "output_symlink_to_appended",
            .base = small,
            .appended = pattern(1000, 27),
            .status = 1,
            .message = appended_same,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "input.ist"}}},
        // Created through the link, as a shell redirection would.
        {.name = "output_dangling_symlink",
            .base = small,
            .appended = pattern(1000, 29),
            .symlinks = {{"output.wrp", "made.wrp"}}},
        // A file with no end: it must be refused as too large, not cut.
        {.name = "base_is_dev_zero",
            .appended = small,
            .old_output = small,
            .status = 1,
            .message = base_large,
            .output = Output::untouched,
            .symlinks = {{"island.wrp", "/dev/zero"}},
            .needs_path = "/dev/zero"},
        // Files past 2 GiB, which a 32-bit build without 64-bit file offsets could not
        // even examine: an old output.wrp is replaced, an input.ist is refused, not cut.
        {.name = "old_output_of_3_GiB_replaced",
            .base = small,
            .appended = pattern(1000, 41),
            .sparse = {{"output.wrp", 3ULL << 30U}}},
        {.name = "appended_of_3_GiB_refused",
            .base = small,
            .status = 1,
            .message = appended_large,
            .output = Output::copied,
            .sparse = {{"input.ist", 3ULL << 30U}}},
        // Pipes and devices are files like any other: links to the standard streams put
        // the program in a pipeline, and only one file under both names is refused.
        {.name = "pipeline_through_standard_streams",
            .base = pattern(200'000, 37),
            .appended = piped,
            .output = Output::piped,
            .symlinks = {{"input.ist", "/dev/stdin"}, {"output.wrp", "/dev/stdout"}},
            .launch = {.input = piped, .output_pipe = to_the_end}},
        {.name = "appended_dev_null_into_pipe",
            .base = small,
            .appended = "",
            .output = Output::piped,
            .symlinks = {{"input.ist", "/dev/null"}, {"output.wrp", "/dev/stdout"}},
            .launch = {.output_pipe = to_the_end},
            .needs_path = "/dev/null"},
        // A pipe is held when one of the run's standard streams is that pipe open for
        // writing: it then has a writer from the first open to the last close. Standard
        // error counts as much as standard output, and a read-write standard input too.
        {.name = "output_to_dev_stderr_a_pipe",
            .base = "HEADTRLR",
            .appended = "tail",
            .message = "HEADtail", // standard error is where output.wrp leads
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/stderr"}},
            .launch = {.error_pipe = true}},
        {.name = "output_named_pipe_is_stdout",
            .base = pattern(100'000, 44),
            .appended = small,
            .launch = {.output_fifo = FifoReader::closes_at_end, .fifo_opened = {{1, O_WRONLY}}}},
        {.name = "output_named_pipe_is_stderr",
            .base = pattern(100'000, 45),
            .appended = small,
            .launch = {.output_fifo = FifoReader::closes_at_end, .fifo_opened = {{2, O_WRONLY}}}},
        // A writer that is no standard stream is not trusted to stay.
        {.name = "output_named_pipe_handed_down_as_descriptor_3",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end, .fifo_opened = {{3, O_WRONLY}}}},
        // A read end is no writer: the reader would get the base file alone, and the
        // rest would go into the run's own read end and be lost.
        {.name = "output_named_pipe_is_stdin_read_only",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe_read,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end, .fifo_opened = {{0, O_RDONLY}}}},
        {.name = "output_named_pipe_is_stdout_read_only",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe_read,
            .output = Output::untouched,
            .launch = {.output_fifo = FifoReader::closes_at_end, .fifo_opened = {{1, O_RDONLY}}}},
        {.name = "output_to_dev_stdin_a_pipe",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe_read,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/stdin"}},
            .launch = {.input = "x\n"}},
        // A socket is no pipe: it fails at its open, as it would for any program.
        {.name = "output_is_a_socket",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .launch = {.output_socket = true}},
        {.name = "appended_and_output_both_dev_null",
            .base = small,
            .status = 1,
            .message = appended_same,
            .output = Output::untouched,
            .symlinks = {{"input.ist", "/dev/null"}, {"output.wrp", "/dev/null"}},
            .needs_path = "/dev/null"},
        {.name = "one_device_under_both_names",
            .base = small,
            .status = 1,
            .message = appended_same,
            .output = Output::untouched,
            .symlinks = {{"input.ist", "/dev/zero"}, {"output.wrp", "input.ist"}},
            .needs_path = "/dev/zero"},
        // Names that lead to no file hold nothing that could be lost: an input of that
        // kind fails at its own open, and so does such an output.wrp, before anything
        // is created.
        {.name = "appended_link_loop",
            .base = small,
            .old_output = pattern(1000, 38),
            .status = 1,
            .message = appended_open,
            .output = Output::copied,
            .symlinks = {{"input.ist", "input.ist"}}},
        {.name = "appended_link_loop_no_output",
            .base = small,
            .status = 1,
            .message = appended_open,
            .output = Output::copied,
            .symlinks = {{"input.ist", "input.ist"}}},
        {.name = "appended_dangling_link_name_too_long",
            .base = small,
            .old_output = pattern(1000, 41),
            .status = 1,
            .message = appended_open,
            .output = Output::copied,
            .symlinks = {{"input.ist", std::string(300, 'n')}}},
        {.name = "output_link_loop",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "output.wrp"}}},
        {.name = "output_through_a_regular_file",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "island.wrp/output.wrp"}}},
        // One inode number on two devices is two files: a fresh tmpfs numbers its first
        // file 2. A base reached through a link is its target, a fixture of its own.
        {.name = "equal_inode_numbers_on_two_devices",
            .base = small,
            .appended = small,
            .tmpfs = {"one", "two"},
            .files = {{"one/base", small}, {"two/old", pattern(1000, 42)}},
            .symlinks = {{"island.wrp", "one/base"}, {"output.wrp", "two/old"}}},
        // Names that may lead to a file that cannot be examined: the run must not guess.
        // With no output.wrp nothing is compared, so an input that cannot be examined
        // fails at its own open.
        {.name = "appended_in_unsearchable_directory_no_output",
            .base = small,
            .status = 1,
            .message = appended_open,
            .output = Output::copied,
            .directories = {"locked"},
            .symlinks = {{"input.ist", "locked/input.ist"}},
            .modes = {{"locked", 0}},
            .launch = {.unprivileged = true}},
        {.name = "output_in_unsearchable_directory",
            .base = small,
            .appended = small,
            .status = 1,
            .message = base_unknown,
            .output = Output::untouched,
            .directories = {"locked"},
            .symlinks = {{"output.wrp", "locked/output.wrp"}},
            .modes = {{"locked", 0}},
            .launch = {.unprivileged = true}},

        // Links that lead nowhere until the copy phase creates output.wrp: input.ist is
        // then output.wrp, and appending it to itself would double the copy. output.wrp
        // keeps the copy phase's result.
        {.name = "appended_symlink_to_missing_output",
            .base = small,
            .status = 1,
            .message = appended_same,
            .output = Output::copied,
            .symlinks = {{"input.ist", "output.wrp"}}},
        {.name = "appended_symlink_chain_to_missing_output",
            .base = small,
            .status = 1,
            .message = appended_same,
            .output = Output::copied,
            .symlinks = {{"input.ist", "hop"}, {"hop", "output.wrp"}}},
        // The copy phase creates input.ist through output.wrp; both then hold the copy.
        {.name = "output_symlink_to_missing_appended",
            .base = small,
            .status = 1,
            .message = appended_same,
            .output = Output::copied,
            .symlinks = {{"output.wrp", "input.ist"}}},

        // Permissions, seen by a user who is not root. A stream opened for reading as well
        // as writing would fail the last two.
        {.name = "base_unreadable",
            .base = small,
            .appended = small,
            .status = 1,
            .message = base_open,
            .output = Output::untouched,
            .modes = {{"island.wrp", 0}},
            .launch = {.unprivileged = true}},
        {.name = "appended_unreadable",
            .base = small,
            .appended = small,
            .status = 1,
            .message = appended_open,
            .output = Output::copied,
            .modes = {{"input.ist", 0}},
            .launch = {.unprivileged = true}},
        {.name = "directory_not_writable",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .modes = {{".", 0555}},
            .launch = {.unprivileged = true}},
        {.name = "existing_output_write_only",
            .base = small,
            .appended = pattern(1000, 34),
            .old_output = pattern(5000, 35),
            .modes = {{"output.wrp", 0200}},
            .launch = {.unprivileged = true}},
        {.name = "new_output_write_only_by_umask",
            .base = small,
            .appended = pattern(1000, 36),
            .output_mode = 0200,
            .launch = {.unprivileged = true, .umask = 0466}},

        // What a user's shell may hand any program: a deep working directory, a large
        // environment, a directory of the user's that root runs in, whose new file is
        // root's, as any tool's would be.
        {.name = "working_directory_of_4000_bytes",
            .base = small,
            .appended = small,
            .launch = {.working_directory_length = 4000}},
        {.name = "environment_of_1_MiB", .base = small, .appended = small, .launch = {.environment = padding}},
        {.name = "root_in_a_users_directory_owns_output", .base = small, .appended = small, .owner = 65534},
    };
}

// output.wrp a named pipe that the standard streams hold as each row says, one
// descriptor or two: the whole result when only write-only streams hold it, else
// refused before it is opened. A stream that reads it, read-write too, makes the run
// a reader, and the result could be lost in the pipe with exit status 0; so every
// order of a reader with a writer is a row, and each way of meeting the pipe: a
// reader there from the start, none, one that comes after the run, and a result too
// large for the pipe to hold unread. The rows whose line only a trace can show are
// run with the fault rows, natively, since strace under an emulator would trace
// the emulator's calls.
std::vector<Case> held_pipe_cases(bool traced)
{
    const std::string small = pattern(1000, 61);
    const std::string large = pattern(200'000, 62);
    struct Hold {
        std::string name;
        std::map<int, int> opened;
        bool delivered = false;
    };
    const std::vector<Hold> holds = {
        {"stdout_write_only_stderr_write_only", {{1, O_WRONLY}, {2, O_WRONLY}}, true},
        {"stdin_write_only_stdout_write_only", {{0, O_WRONLY}, {1, O_WRONLY}}, true},
        {"stdin_write_only_stderr_write_only", {{0, O_WRONLY}, {2, O_WRONLY}}, true},
        {"stdin_read_write", {{0, O_RDWR}}},
        {"stdout_read_write", {{1, O_RDWR}}},
        {"stderr_read_write", {{2, O_RDWR}}},
        {"stdin_read_only_stdout_write_only", {{0, O_RDONLY}, {1, O_WRONLY}}},
        {"stdin_read_only_stderr_write_only", {{0, O_RDONLY}, {2, O_WRONLY}}},
        {"stdin_write_only_stdout_read_only", {{0, O_WRONLY}, {1, O_RDONLY}}},
        {"stdin_write_only_stderr_read_only", {{0, O_WRONLY}, {2, O_RDONLY}}},
        {"stdout_read_only_stderr_write_only", {{1, O_RDONLY}, {2, O_WRONLY}}},
        {"stdout_write_only_stderr_read_only", {{1, O_WRONLY}, {2, O_RDONLY}}},
        {"stdin_read_write_stdout_write_only", {{0, O_RDWR}, {1, O_WRONLY}}},
        {"stdin_write_only_stdout_read_write", {{0, O_WRONLY}, {1, O_RDWR}}},
    };
    struct Reader {
        std::string name;
        FifoReader kind;
        const std::string& base;
    };
    const std::vector<Reader> readers = {
        {"reader_from_the_start", FifoReader::closes_at_end, small},
        {"no_reader", FifoReader::no_reader, small},
        {"reader_after_the_run", FifoReader::after_run, small},
        {"no_reader_past_pipe_buffer", FifoReader::no_reader, large},
    };
    std::vector<Case> cases;
    for (const Hold& hold : holds) {
        const auto access = [&](int fd) {
            const auto found = hold.opened.find(fd);
            return found == hold.opened.end() ? -1 : found->second;
        };
        // A write end of the pipe, opened first, has to find a reader to be opened at all.
        const bool needs_reader = hold.opened.begin()->second == O_WRONLY;
        for (const Reader& reader : readers) {
            if (needs_reader && reader.kind != FifoReader::closes_at_end)
                continue;
            Case c {.name = "output_named_pipe_" + hold.name + "_" + reader.name,
                .base = reader.base,
                .appended = small,
                .launch = {.output_fifo = reader.kind, .fifo_opened = hold.opened, .time_limit = 30}};
            // The line goes where standard error leads: into the pipe when it is a
            // write end there, where only a reader from the start can see it, and
            // nowhere when it is a read end. Where it cannot be seen, the trace shows it.
            const bool line_seen =
                access(2) == -1 || (access(2) != O_RDONLY && reader.kind == FifoReader::closes_at_end);
            if (!hold.delivered) {
                c.status = 1;
                c.output = Output::untouched;
                if (access(2) == -1)
                    c.message = output_pipe_read;
                else if (line_seen)
                    c.fifo = output_pipe_read;
                else {
                    c.launch.wrapper = {"strace", "-qq", "-o", "{dir}/trace", "-s", "200", "-e", "trace=write"};
                    c.needs_tool = "strace";
                    c.traced = traced_line(output_pipe_read);
                }
            }
            if (traced == !c.traced.empty())
                cases.push_back(std::move(c));
        }
    }
    // A reader that takes the base file less its trailer and goes, while each open of
    // output.wrp is slowed so that it has gone before the append phase: the reopen must
    // not wait for a reader that never comes, and the write that finds none fails.
    if (traced) {
        for (const auto& [name, opened] : std::map<std::string, std::map<int, int>> {
                 {"stdout_write_only", {{1, O_WRONLY}}}, {"stderr_write_only", {{2, O_WRONLY}}}})
            cases.push_back({.name = "output_named_pipe_" + name + "_reader_leaves_after_the_base",
                .base = small,
                .appended = small,
                .status = 1,
                .output = Output::copied,
                .launch = {.wrapper = {"strace", "--quiet=attach,exit,path-resolution", "-o", "/dev/null", "-P",
                               "output.wrp", "-e", "trace=openat", "-e", "inject=openat:delay_exit=500000"},
                    .output_fifo = FifoReader::closes_at_end,
                    .fifo_opened = opened,
                    .fifo_takes = small.size() - 4,
                    .time_limit = 30},
                .needs_tool = "strace"});
        return cases;
    }
    // An input that is the pipe itself, by a link of either kind, is refused before it
    // is opened: an open or a read of it would wait for ever. The base file is read
    // before the pipe's checks, so its same-file line comes first; input.ist's comes
    // where the other same-file lines do.
    struct Holder {
        std::string name;
        std::map<int, int> opened;
        std::string appended_line;
    };
    const std::vector<Holder> holders = {
        {"stdout_write_only", {{1, O_WRONLY}}, appended_same},
        {"no_stream", {}, output_pipe},
        {"stdin_read_write", {{0, O_RDWR}}, output_pipe_read},
    };
    for (const Holder& holder : holders)
        for (const bool hard : {false, true})
            for (const std::string input : {"island.wrp", "input.ist"}) {
                const bool is_base = input == "island.wrp";
                Case c {.name = "output_named_pipe_" + holder.name + "_" + (is_base ? "base" : "appended") + "_" +
                        (hard ? "hard" : "symbolic") + "_link_to_it",
                    .status = 1,
                    .message = is_base ? base_same : holder.appended_line,
                    .output = Output::untouched,
                    .launch = {
                        .output_fifo = FifoReader::closes_at_end, .fifo_opened = holder.opened, .time_limit = 30}};
                (is_base ? c.appended : c.base) = small;
                (hard ? c.hard_links : c.symlinks)[input] = "output.wrp";
                cases.push_back(std::move(c));
            }
    // The base file's lines come first, then the pipe's, then the same-file lines.
    const Launch read_write = {.output_fifo = FifoReader::closes_at_end, .fifo_opened = {{0, O_RDWR}}};
    return joined(std::move(cases),
        {
            {.name = "output_named_pipe_stdin_read_write_base_missing",
                .appended = small,
                .status = 1,
                .message = base_open,
                .output = Output::untouched,
                .launch = read_write},
            {.name = "output_named_pipe_stdin_read_write_base_of_2_bytes",
                .base = "RL",
                .appended = small,
                .status = 1,
                .message = base_short,
                .output = Output::untouched,
                .launch = read_write},
            {.name = "output_named_pipe_stdin_read_write_base_past_capacity",
                .base = pattern(capacity + 1, 63),
                .appended = small,
                .status = 1,
                .message = base_large,
                .output = Output::untouched,
                .launch = read_write},
            {.name = "output_named_pipe_stdin_read_write_appended_linked_to_it",
                .base = small,
                .status = 1,
                .message = output_pipe_read,
                .output = Output::untouched,
                .symlinks = {{"input.ist", "output.wrp"}},
                .launch = read_write},
            // At a shell's prompt, standard output and error are a terminal: a run that
            // succeeds shows nothing there, and one that fails shows its line alone.
            {.name = "terminal_shows_nothing", .base = small, .appended = small, .launch = {.terminal = true}},
            {.name = "terminal_shows_the_line",
                .appended = small,
                .status = 1,
                .message = base_open,
                .output = Output::untouched,
                .launch = {.terminal = true}},
        });
}

INSTANTIATE_TEST_SUITE_P(Linux, Join, ::testing::ValuesIn(joined(linux_cases(), held_pipe_cases(false))), name_of);

// A closed standard descriptor must not be taken by a file, or a message would be
// written into output.wrp; with standard error closed, no message is seen. valgrind
// cannot run these rows: it starts with the same descriptors closed and takes them for
// files of its own. qemu-user leaves them to the program.
std::vector<Case> descriptor_cases()
{
    const std::string small = pattern(1000, 16);
    return {
        {.name = "stderr_closed_appended_missing",
            .base = small,
            .status = 1,
            .output = Output::copied,
            .launch = {.closed = {2}}},
        {.name = "stdin_and_stderr_closed_appended_past_capacity",
            .base = small,
            .appended = pattern(capacity + 1, 32),
            .status = 1,
            .output = Output::copied,
            .launch = {.closed = {0, 2}}},
        {.name = "all_standard_descriptors_closed",
            .base = small,
            .appended = pattern(1000, 33),
            .launch = {.closed = {0, 1, 2}}},
        // output.wrp is open when the message is written: a guard that missed any closed
        // descriptor would let output.wrp take its number and receive the message.
        {.name = "all_standard_descriptors_closed_appended_missing",
            .base = small,
            .status = 1,
            .output = Output::copied,
            .launch = {.closed = {0, 1, 2}}},
        {.name = "stdin_and_stderr_closed_appended_missing",
            .base = small,
            .status = 1,
            .output = Output::copied,
            .launch = {.closed = {0, 2}}},
        {.name = "all_closed_without_dev_null_appended_missing",
            .base = small,
            .status = 1,
            .output = Output::copied,
            .launch = {.closed = {0, 1, 2}, .without_dev_null = true}},
        // Where /dev/null is a regular file, a guard that opened it would write the
        // message into that file.
        {.name = "stderr_closed_dev_null_a_regular_file_appended_missing",
            .base = small,
            .status = 1,
            .output = Output::copied,
            .files = {{"null", ""}},
            .launch = {.closed = {2}, .without_dev_null = true, .dev_null_file = "null"}},
        // A closed stream that the run needs, through the links that put it in a
        // pipeline, fails the run as a file that cannot be opened or read would.
        {.name = "stdout_closed_output_to_dev_stdout",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/stdout"}},
            .launch = {.closed = {1}}},
        {.name = "stdin_and_stdout_closed_output_to_dev_stdout",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/stdout"}},
            .launch = {.closed = {0, 1}}},
        {.name = "stdin_closed_appended_from_dev_stdin",
            .base = small,
            .status = 1,
            .message = appended_read,
            .output = Output::copied,
            .symlinks = {{"input.ist", "/dev/stdin"}},
            .launch = {.closed = {0}}},
        // A reader that has gone makes a failed write, which ends the run with status 1.
        {.name = "stderr_reader_gone_appended_missing",
            .base = small,
            .status = 1,
            .output = Output::copied,
            .launch = {.error_pipe_broken = true}},
        {.name = "output_pipe_reader_gone",
            .base = pattern(1'000'000, 40),
            .appended = small,
            .status = 1,
            .output = Output::piped,
            .symlinks = {{"output.wrp", "/dev/stdout"}},
            .launch = {.output_pipe = 1000}},
    };
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Join, ::testing::ValuesIn(descriptor_cases()), name_of);

// Faults provoked for real: injected system call errors, a full device and a file size limit.
std::vector<Case> fault_cases()
{
    const std::string small = pattern(100, 14);
    const std::string large = pattern(100'000, 15);
    // strace matches an fd by its absolute path, but a path argument by the name as
    // passed. It notes how it resolved a relative -P name on standard error unless told
    // to be quiet about that.
    const auto strace = [](std::vector<std::string> options) {
        options.insert(options.begin(), {"strace", "--quiet=attach,exit,path-resolution", "-o", "/dev/null"});
        return Launch {.wrapper = options};
    };
    const auto fsize = [](unsigned long limit) { return Launch {.file_size_limit = limit}; };
    const auto closed = [](Launch launch, std::vector<int> fds) {
        launch.closed = std::move(fds);
        return launch;
    };
    const Launch no_filler = strace({"-P", "/", "-e", "trace=openat", "-e", "inject=openat:error=ENFILE"});
    const Launch traced_no_filler {.wrapper = {"strace", "-qq", "-o", "{dir}/trace", "-P", "/", "-e", "trace=openat",
                                       "-e", "inject=openat:error=ENFILE"}};
    // A 32-bit program's open has O_LARGEFILE among its flags too.
    const std::string filler_refused = "O_PATH|O_DIRECTORY) = -1 ENFILE";
    const auto broken_stderr = [](Launch launch) {
        launch.error_pipe_broken = true;
        return launch;
    };
    const Launch device_writes {
        .wrapper = {"strace", "-qq", "-o", "{dir}/trace", "-P", "/dev/full", "-e", "trace=write,writev,pwrite64"}};
    std::vector<Case> cases = {
        {.name = "base_read_error_keeps_old_output",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = base_read,
            .output = Output::untouched,
            .launch = strace({"-P", "{dir}/island.wrp", "-e", "trace=read", "-e", "inject=read:error=EIO"}),
            .needs_tool = "strace"},
        {.name = "base_read_error_after_data",
            .base = small,
            .appended = small,
            .status = 1,
            .message = base_read,
            .output = Output::untouched,
            .launch = strace({"-P", "{dir}/island.wrp", "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"}),
            .needs_tool = "strace"},
        // One byte past the capacity, so that the read that fails is the look past a
        // full buffer: a failure there is no end of file, and must not let the file be
        // cut to its first 7,000,000 bytes.
        {.name = "base_past_capacity_read_error_after_full_buffer",
            .base = pattern(capacity + 1, 42),
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = base_read,
            .output = Output::untouched,
            .launch = strace({"-P", "{dir}/island.wrp", "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"}),
            .needs_tool = "strace"},
        {.name = "appended_read_error",
            .base = small,
            .appended = small,
            .status = 1,
            .message = appended_read,
            .output = Output::copied,
            .launch = strace({"-P", "{dir}/input.ist", "-e", "trace=read", "-e", "inject=read:error=EIO"}),
            .needs_tool = "strace"},
        // output.wrp is a device here, so both its checks see "no file", and the write
        // fails in the kernel, not by injection. Exit 1 and a silent standard error are
        // all a program that does nothing needs; the traced write to the device is not.
        {.name = "small_base_to_full_device",
            .base = small,
            .appended = small,
            .status = 1,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/full"}},
            .launch = device_writes,
            .needs_path = "/dev/full",
            .traced = " = -1 ENOSPC "},
        {.name = "large_base_to_full_device",
            .base = large,
            .appended = small,
            .status = 1,
            .output = Output::untouched,
            .symlinks = {{"output.wrp", "/dev/full"}},
            .launch = device_writes,
            .needs_path = "/dev/full",
            .traced = " = -1 ENOSPC "},
        {.name = "small_base_over_size_limit",
            .base = small,
            .appended = small,
            .status = 1,
            .output = Output::up_to_limit,
            .launch = fsize(10)},
        {.name = "large_base_over_size_limit",
            .base = large,
            .appended = small,
            .status = 1,
            .output = Output::up_to_limit,
            .launch = fsize(5000)},
        {.name = "small_appended_over_size_limit",
            .base = small,
            .appended = small,
            .status = 1,
            .output = Output::up_to_limit,
            .launch = fsize(96)},
        {.name = "large_appended_over_size_limit",
            .base = small,
            .appended = large,
            .status = 1,
            .output = Output::up_to_limit,
            .launch = fsize(5000)},
        {.name = "append_open_fails",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_open,
            .output = Output::copied,
            .launch = strace({"-P", "output.wrp", "-e", "trace=openat", "-e", "inject=openat:error=EACCES:when=2"}),
            .needs_tool = "strace"},
        {.name = "append_open_fails_and_appended_missing",
            .base = small,
            .status = 1,
            .message = output_open,
            .output = Output::copied,
            .launch = strace({"-P", "output.wrp", "-e", "trace=openat", "-e", "inject=openat:error=EACCES:when=2"}),
            .needs_tool = "strace"},
        // A check of which file output.wrp is that cannot be made must not let it be truncated.
        // stat() is newfstatat on x86-64 and statx on i386, both in strace's %fstat.
        {.name = "base_identity_check_fails",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = base_unknown,
            .output = Output::untouched,
            .launch = strace({"-P", "island.wrp", "-e", "trace=%fstat", "-e", "inject=%fstat:error=EIO"}),
            .needs_tool = "strace"},
        {.name = "output_identity_check_fails",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = base_unknown,
            .output = Output::untouched,
            .launch = strace({"-P", "output.wrp", "-e", "trace=%fstat", "-e", "inject=%fstat:error=EACCES"}),
            .needs_tool = "strace"},
        {.name = "appended_identity_check_fails",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = appended_unknown,
            .output = Output::untouched,
            .launch = strace({"-P", "input.ist", "-e", "trace=%fstat", "-e", "inject=%fstat:error=EIO"}),
            .needs_tool = "strace"},
        // A closed descriptor that cannot be filled ends the run before any file is
        // opened. Its line names the stream; for standard error there is none to see,
        // and the trace shows the attempt.
        {.name = "closed_stdin_cannot_be_filled",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = stdin_unfilled,
            .output = Output::untouched,
            .launch = closed(no_filler, {0}),
            .needs_tool = "strace"},
        {.name = "closed_stdout_cannot_be_filled",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .message = stdout_unfilled,
            .output = Output::untouched,
            .launch = closed(no_filler, {1}),
            .needs_tool = "strace"},
        {.name = "closed_stderr_cannot_be_filled",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .output = Output::untouched,
            .launch = closed(traced_no_filler, {2}),
            .needs_tool = "strace",
            .traced = filler_refused},
        // The line goes to a pipe whose reader has gone: a failed write, not SIGPIPE.
        {.name = "closed_stdin_cannot_be_filled_stderr_reader_gone",
            .base = small,
            .appended = small,
            .old_output = large,
            .status = 1,
            .output = Output::untouched,
            .launch = broken_stderr(closed(traced_no_filler, {0})),
            .needs_tool = "strace",
            .traced = filler_refused},
        // Open descriptors need no filling, so a filler that cannot be opened changes nothing.
        {.name = "open_descriptors_need_no_filler",
            .base = small,
            .appended = large,
            .old_output = large,
            .launch = no_filler,
            .needs_tool = "strace"},
        // input.ist leads to output.wrp once the copy phase has created it. That is
        // found once both are open, and before anything is read.
        {.name = "appended_symlink_to_missing_output_read_fails",
            .base = small,
            .status = 1,
            .message = appended_same,
            .output = Output::copied,
            .symlinks = {{"input.ist", "output.wrp"}},
            .launch = strace({"-P", "{dir}/output.wrp", "-e", "trace=read", "-e", "inject=read:error=EIO"}),
            .needs_tool = "strace"},
        {.name = "appended_symlink_to_missing_output_append_open_fails",
            .base = small,
            .status = 1,
            .message = output_open,
            .output = Output::copied,
            .symlinks = {{"input.ist", "output.wrp"}},
            .launch = strace({"-P", "output.wrp", "-e", "trace=openat", "-e", "inject=openat:error=EACCES:when=2"}),
            .needs_tool = "strace"},
        // The append phase's look at output.wrp, which the copy phase has just made
        // through input.ist's dangling link, cannot be made: it must not be taken for
        // "another file", or output.wrp would be appended to itself.
        {.name = "appended_symlink_to_missing_output_recheck_fails",
            .base = small,
            .status = 1,
            .message = appended_unknown,
            .output = Output::copied,
            .symlinks = {{"input.ist", "output.wrp"}},
            .launch = strace({"-P", "output.wrp", "-e", "trace=%fstat", "-e", "inject=%fstat:error=EIO:when=2"}),
            .needs_tool = "strace"},
        // With standard error the pipe's read end, the line cannot be written: the
        // trace shows the refusal.
        {.name = "output_named_pipe_is_stderr_read_only",
            .base = small,
            .appended = small,
            .status = 1,
            .output = Output::untouched,
            .launch = {.wrapper = {"strace", "-qq", "-o", "{dir}/trace", "-s", "200", "-e", "trace=write"},
                .output_fifo = FifoReader::closes_at_end,
                .fifo_opened = {{2, O_RDONLY}}},
            .needs_tool = "strace",
            .traced = traced_line(output_pipe_read) + " = -1 EBADF"},
        // A stream whose access mode cannot be read may be a reader: refused, with the
        // line that claims no more than that output.wrp is a pipe. The first fcntl on
        // the pipe asks whether the descriptor is open at all, the second its mode;
        // a 32-bit program calls it fcntl64.
        {.name = "output_named_pipe_stdout_access_mode_unknown",
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.wrapper = {"strace", "-qq", "-o", "{dir}/trace", "-P", "{dir}/output.wrp", "-e",
                           "trace=/^fcntl", "-e", "inject=/^fcntl:error=EBADF:when=2"},
                .output_fifo = FifoReader::closes_at_end,
                .fifo_opened = {{1, O_WRONLY}}},
            .needs_tool = "strace",
            .traced = "= -1 EBADF (Bad file descriptor) (INJECTED)"},
        {.name = "copy_close_fails",
            .base = small,
            .appended = small,
            .status = 1,
            .output = Output::copied,
            .launch = strace({"-P", "{dir}/output.wrp", "-e", "trace=close", "-e", "inject=close:error=EIO:when=1"}),
            .needs_tool = "strace"},
        {.name = "append_close_fails",
            .base = small,
            .appended = small,
            .status = 1,
            .output = Output::joined,
            .launch = strace({"-P", "{dir}/output.wrp", "-e", "trace=close", "-e", "inject=close:error=EIO:when=2"}),
            .needs_tool = "strace"},
        // One read request takes each input whole and one write each phase's bytes, and
        // nothing waits: a pause before the truncating open, or between the phases, is
        // time in which a link made to an input would have it destroyed. The inputs are
        // larger than any stream buffer, which would read and write them in pieces.
        {.name = "one_read_an_input_one_write_a_phase_no_pause",
            .base = large,
            .appended = pattern(100'000, 51),
            .launch = {.wrapper = {"strace", "-qq", "-y", "-o", "{dir}/trace", "-e",
                           "trace=read,write,writev,pwrite64,/nanosleep"}},
            .needs_tool = "strace",
            .trace_counts = {{.calls = {"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}},
                {.calls = {"read"}, .file = "island.wrp", .bytes = true, .count = 1},
                {.calls = {"read"}, .file = "input.ist", .bytes = true, .count = 1},
                {.calls = {"write", "writev", "pwrite64"}, .file = "output.wrp", .count = 2}}},
    };
    // A second writer on the pipe beside a stream whose access mode cannot be read,
    // before it and after it: that stream may be a reader, so the pipe is not held.
    // The first two fcntl calls on the pipe ask whether standard input and output
    // are open, the next two their modes.
    for (const auto& [name, when] : std::map<std::string, int> {
             {"stdin_access_mode_unknown_stdout_write_only", 3}, {"stdin_write_only_stdout_access_mode_unknown", 4}})
        cases.push_back({.name = "output_named_pipe_" + name,
            .base = small,
            .appended = small,
            .status = 1,
            .message = output_pipe,
            .output = Output::untouched,
            .launch = {.wrapper = {"strace", "-qq", "-o", "{dir}/trace", "-P", "{dir}/output.wrp", "-e",
                           "trace=/^fcntl", "-e", "inject=/^fcntl:error=EBADF:when=" + std::to_string(when)},
                .output_fifo = FifoReader::closes_at_end,
                .fifo_opened = {{0, O_WRONLY}, {1, O_WRONLY}}},
            .needs_tool = "strace",
            .traced = "= -1 EBADF (Bad file descriptor) (INJECTED)"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fault, Join, ::testing::ValuesIn(joined(fault_cases(), held_pipe_cases(true))), name_of);

} // namespace
} // namespace wrpjoin_test
