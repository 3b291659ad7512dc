// Runs the built wrpjoin in a scratch directory and reports what it did.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wrpjoin_test {

inline constexpr std::size_t capacity = 7'000'000;
inline constexpr std::size_t to_the_end = SIZE_MAX; // for Launch.output_pipe

// The program's lines on standard error, byte for byte: scripts match them.
inline const std::string base_open = "Can't open input file \"island.wrp\"\n";
inline const std::string output_open = "Can't open input file \"output.wrp\"\n";
inline const std::string appended_open = "Can't open input file \"input.ist\"\n";
inline const std::string base_read = "Can't read input file \"island.wrp\"\n";
inline const std::string appended_read = "Can't read input file \"input.ist\"\n";
inline const std::string base_short = "Input file \"island.wrp\" is shorter than its 4-byte trailer\n";
inline const std::string base_large = "Input file \"island.wrp\" is larger than 7000000 bytes\n";
inline const std::string appended_large = "Input file \"input.ist\" is larger than 7000000 bytes\n";
inline const std::string base_same = "Input file \"island.wrp\" is the same file as \"output.wrp\"\n";
inline const std::string appended_same = "Input file \"input.ist\" is the same file as \"output.wrp\"\n";
inline const std::string base_unknown =
    "Can't tell whether input file \"island.wrp\" is the same file as \"output.wrp\"\n";
inline const std::string appended_unknown =
    "Can't tell whether input file \"input.ist\" is the same file as \"output.wrp\"\n";
inline const std::string output_pipe = "Output file \"output.wrp\" is a named pipe\n";
inline const std::string output_pipe_read = "Output file \"output.wrp\" is a pipe that the run has open for reading\n";

inline const std::string stdin_unfilled = "Can't open \"/\" in place of closed standard input\n";
inline const std::string stdout_unfilled = "Can't open \"/\" in place of closed standard output\n";

struct Result {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
    std::string fifo; // what the reader of a named pipe output.wrp got (Launch.output_fifo)
};

// How the harness reads output.wrp when it makes it a named pipe: a reader that goes
// at its first end of file, as `cat output.wrp` would, or one that stays to the end
// of the run, so that every open for writing finds a reader at once; or no reader at
// all, where an open for writing would wait for ever; or one that opens it only once
// the run has ended, and gets what the pipe still holds for it.
enum class FifoReader { none, closes_at_end, stays, no_reader, after_run };

struct Launch {
    // Placed before the program, e.g. strace and its options; "{dir}" in a word
    // becomes the scratch directory.
    std::vector<std::string> wrapper;
    std::vector<std::string> args; // given to the program, which must ignore them
    std::optional<unsigned long> file_size_limit; // RLIMIT_FSIZE in the child, SIGXFSZ ignored
    bool huge_pages_off = false; // transparent huge pages disabled for the child, as where there are none
    std::vector<int> closed; // standard descriptors closed when the program starts
    std::optional<std::string> input; // fed to standard input through a pipe, else it is /dev/null
    // Standard output is a pipe that the harness reads, up to this many bytes; then it
    // closes its end, as a reader that has had enough would. Else it is a file.
    std::optional<std::size_t> output_pipe;
    bool error_pipe_broken = false; // standard error is a pipe whose reader has gone
    bool error_pipe = false; // standard error is a pipe that the harness reads to the end, into Result.err
    // Standard output and error are one pseudo-terminal, as at a shell's prompt; what
    // it shows goes into Result.err.
    bool terminal = false;
    bool without_dev_null = false; // run in a mount namespace with an empty /dev
    // With without_dev_null: this file of the scratch directory is bind-mounted on
    // /dev/null there, as a broken root can have a regular file in its place.
    std::optional<std::string> dev_null_file;
    // Run as uid and gid 65534 when the suite runs as root, who passes every permission
    // check; the scratch directory and what is in it then belong to that user.
    bool unprivileged = false;
    std::optional<mode_t> umask;
    // output.wrp, a named pipe that the row has made (so that it can link names to it),
    // has this reader.
    FifoReader output_fifo = FifoReader::none;
    // With output_fifo: descriptor -> O_RDONLY, O_WRONLY or O_RDWR. The named pipe is
    // opened so on that descriptor of the program's, the last step before the exec.
    std::map<int, int> fifo_opened;
    // With FifoReader::closes_at_end: the reader closes its end once it has this many
    // bytes, as `head -c` does, and is gone for the rest of the run.
    std::size_t fifo_takes = to_the_end;
    bool output_socket = false; // output.wrp a Unix socket that nothing listens on
    unsigned time_limit = 120; // seconds, after which a hung run and all it started are killed
    std::map<std::string, std::string> environment; // set in the child's environment, over what it inherits
    // The run's working directory is a chain of directories below the scratch directory
    // whose path is this many bytes long; the scratch directory's files are moved there
    // for the run, and back.
    std::size_t working_directory_length = 0;
};

// The command that runs the program: WRPJOIN_COMMAND, one word a line (an emulator,
// its options, the program), so that a word may hold spaces, quotes or '$'; or else
// the executable this suite was built with. When WRPJOIN_COMMAND_REQUIRED is set, a
// missing WRPJOIN_COMMAND throws instead.
std::vector<std::string> program_command();

// True when the program under test writes its console lines with CR LF.
bool console_crlf();

std::optional<std::string> find_tool(const std::string& name);

// Why Launch.without_dev_null cannot be had here, or nothing when it can.
std::optional<std::string> dev_cannot_be_hidden();

// What a row's set-up may ask of the file system that holds TMPDIR, which exFAT, NTFS,
// vfat or sshfs may not hold.
enum class Holds { named_pipe, socket, modes, owner, non_utf8_name, symlink, hard_link, sparse_file };

// Why the file system of TMPDIR cannot hold one of these, or nothing when it holds
// them all. Each is tried once, in a scratch directory; a try that fails for want of
// room or permission is no reason to skip, and the row that needs it fails.
std::optional<std::string> tmpdir_cannot_hold(const std::vector<Holds>& needs);

// Why this launch cannot be had here (a pseudo-terminal where there is none), or
// nothing when it can.
std::optional<std::string> cannot_launch(const Launch& launch);

// Bytes of the given size in a pattern that catches shifted, dropped or repeated
// bytes, with the bytes that text mode would damage (CR, LF, NUL, 0x1A) among them.
std::string pattern(std::size_t size, unsigned seed);

// The bytes of a regular file (following links), or nothing when there is none.
std::optional<std::string> read_file(const std::filesystem::path& path);

class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    void write(const std::string& name, const std::string& bytes) const;
    [[nodiscard]] std::optional<std::string> read(const std::string& name) const;
    [[nodiscard]] Result run(const Launch& launch = {}) const;

private:
    std::filesystem::path dir_;
    int lock_ = -1; // held for as long as the directory is in use: see remove_dead_scratch
};

// Removes from TMPDIR the scratch directories of runs that have ended without removing
// them (a run cut by a signal), with what is beside them: those whose lock no one
// holds. The first Scratch of a process calls it.
void remove_dead_scratch(const std::filesystem::path& tmpdir);

// A fresh tmpfs mounted on each of the given directories of a scratch directory,
// which it makes, for as long as it lives. The mounts are made in a mount namespace
// of the suite's own, so that nothing outside the suite ever sees them.
class Tmpfs {
public:
    Tmpfs(const Scratch& scratch, const std::vector<std::string>& dirs);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

private:
    void unmount_all();
    std::vector<std::filesystem::path> mounted_;
};

// Why Tmpfs cannot be had here, or nothing when it can.
std::optional<std::string> tmpfs_cannot_be_mounted();

// Compares file contents without printing megabytes: sizes and the first difference.
::testing::AssertionResult same_bytes(
    const std::optional<std::string>& actual, const std::optional<std::string>& expected);

} // namespace wrpjoin_test
