// The harness itself: however a run of the suite is cut, every process that a row
// started ends with it, and the next run removes the scratch directories it left.
#include "harness.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace wrpjoin_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose environment holds VARIABLE=VALUE, which each process a run
// starts inherits, whatever process group it is in; with the name each runs.
std::vector<std::pair<pid_t, std::string>> carrying(const std::string& entry)
{
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        for (std::string each; std::getline(environ, each, '\0');)
            if (each == entry) {
                std::ifstream comm(process.path() / "comm");
                std::string command;
                std::getline(comm, command);
                found.emplace_back(std::stoi(name), command);
                break;
            }
    }
    return found;
}

template <typename Condition> bool within(std::chrono::seconds limit, Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Cut {
    std::string name;
    int signal;
    bool to_group; // to the suite's process group, as a terminal sends it, or to the suite alone
};

std::ostream& operator<<(std::ostream& os, const Cut& cut)
{
    return os << cut.name;
}

class Cuts : public ::testing::TestWithParam<Cut> { };

// A suite, in a process group of its own as at a terminal, runs a row whose program
// strace traces and that hangs; it is cut. Its row's processes must all be gone at
// once, not when the program would have ended, and the next run's sweep must leave
// the TMPDIR it used empty.
TEST_P(Cuts, EndEveryProcessOfTheRowAndLeaveNothingForTheNextRun)
{
    const Cut& cut = GetParam();
    if (!find_tool("strace"))
        FAIL() << "strace is needed here and is not installed (Debian: apt-get install strace)";
    const Scratch scratch;
    // Not the scratch directory itself, whose lock this process holds.
    const fs::path tmpdir = scratch / "tmp";
    fs::create_directory(tmpdir);
    const std::string entry = "WRPJOIN_HARNESS_CUT=" + std::to_string(::getpid()) + "-" + cut.name;
    const pid_t parent = ::getpid();
    const pid_t suite = ::fork();
    ASSERT_GE(suite, 0);
    if (suite == 0) {
        // Out of this process's group, it would outlive a cut of this suite; so it
        // is cut with it, and ends its row as any suite does.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || ::getppid() != parent)
            ::_exit(1);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        ::putenv(const_cast<char*>(entry.c_str()));
        const Scratch row;
        [[maybe_unused]] const Result result =
            row.run({.wrapper = {"strace", "-qq", "-o", "/dev/null", "sh", "-c", "exec sleep 60"}});
        ::_exit(0);
    }
    const auto program_running = [&] {
        return std::ranges::any_of(carrying(entry), [](const auto& process) { return process.second == "sleep"; });
    };
    const bool started = within(30s, program_running);
    if (started)
        ::kill(cut.to_group ? -suite : suite, cut.signal);
    else
        ::kill(suite, SIGKILL);
    int status = 0;
    ::waitpid(suite, &status, 0);
    ASSERT_TRUE(started) << "the traced program never started";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == cut.signal)
        << "the suite did not die of the signal: wait status " << status;
    if (!within(5s, [&] { return carrying(entry).empty(); })) {
        std::ostringstream left;
        for (const auto& [pid, command] : carrying(entry)) {
            left << " " << pid << " (" << command << ")";
            ::kill(pid, SIGKILL);
        }
        ADD_FAILURE() << "5 s after the cut, the row's processes are still there:" << left.str();
    }
    remove_dead_scratch(tmpdir);
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the next run's sweep left what the cut run left in " << tmpdir;
}

INSTANTIATE_TEST_SUITE_P(Harness, Cuts,
    ::testing::Values(Cut {"ctrl_c_to_the_group", SIGINT, true}, Cut {"hang_up_to_the_group", SIGHUP, true},
        Cut {"sigterm_to_the_group", SIGTERM, true}, Cut {"sigterm_to_the_suite_alone", SIGTERM, false},
        Cut {"sigint_to_the_suite_alone", SIGINT, false}),
    [](const auto& info) { return info.param.name; });

void make(const fs::path& path, const std::string& bytes = "")
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The sweep removes what dead runs left, whatever its modes, and nothing of a live
// run's: not a row's directory, nor a shell check's (tests/scratch-dir), nor any name
// not of the suite's.
TEST(Harness, TheSweepRemovesWhatDeadRunsLeftAndNothingElse)
{
    const Scratch scratch;
    const fs::path top = scratch / "tmp";
    fs::create_directory(top);
    const fs::path dead = top / "wrpjoin-test-DeAd01";
    fs::create_directories(dead / "closed");
    make(dead / "closed" / "file", "bytes");
    ::chmod((dead / "closed").c_str(), 0);
    ::chmod(dead.c_str(), 0500);
    make(top / "wrpjoin-test-DeAd01.out");
    fs::create_directory(top / "wrpjoin-test-DeAd01.bin");
    make(top / "wrpjoin-test-GoNe02.err"); // its directory already removed
    make(top / "wrpjoin-test-not-a-scratch-name");
    fs::create_directory(top / "unrelated");

    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
    ::setenv("TMPDIR", top.c_str(), 1);
    std::optional<Scratch> live(std::in_place);
    if (old_tmpdir != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    make(live->dir().string() + ".out");

    // A shell check's, whose shell lives on until its standard input closes.
    const fs::path helper = fs::path(__FILE__).parent_path().parent_path() / "scratch-dir";
    std::array<int, 2> told {};
    std::array<int, 2> hold {};
    ASSERT_EQ(::pipe(told.data()), 0);
    ASSERT_EQ(::pipe(hold.data()), 0);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::dup2(hold[0], 0);
        ::dup2(told[1], 1);
        for (const int fd : {told[0], told[1], hold[0], hold[1]})
            ::close(fd);
        ::setenv("TMPDIR", top.c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", R"(. "$1" && echo "$scratch_dir" && exec cat >/dev/null)", "sh", helper.c_str(),
            nullptr);
        ::_exit(127);
    }
    ::close(told[1]);
    ::close(hold[0]);
    std::string made;
    for (char c = 0; ::read(told[0], &c, 1) == 1 && c != '\n';)
        made += c;
    ::close(told[0]);
    ASSERT_TRUE(made.starts_with((top / "wrpjoin-test-").string())) << "tests/scratch-dir made \"" << made << "\"";

    remove_dead_scratch(top);
    EXPECT_FALSE(fs::exists(dead)) << "a dead run's directory";
    EXPECT_FALSE(fs::exists(top / "wrpjoin-test-DeAd01.out"));
    EXPECT_FALSE(fs::exists(top / "wrpjoin-test-DeAd01.bin"));
    EXPECT_FALSE(fs::exists(top / "wrpjoin-test-GoNe02.err")) << "what is beside a directory already gone";
    EXPECT_TRUE(fs::exists(top / "wrpjoin-test-not-a-scratch-name"));
    EXPECT_TRUE(fs::exists(top / "unrelated"));
    EXPECT_TRUE(fs::exists(live->dir())) << "a live row's directory";
    EXPECT_TRUE(fs::exists(live->dir().string() + ".out")) << "what is beside a live row's directory";
    EXPECT_TRUE(fs::exists(made)) << "a live shell check's directory";

    // Once its shell has ended, the shell check's directory is a dead run's.
    ::close(hold[1]);
    ::waitpid(shell, nullptr, 0);
    remove_dead_scratch(top);
    EXPECT_FALSE(fs::exists(made)) << "a dead shell check's directory";
    live.reset();
}

// CI runs the suite with TMPDIR a symbolic link to its directory.
TEST(Harness, TheSweepGoesThroughALinkedTmpdir)
{
    const Scratch scratch;
    fs::create_directories(scratch / "real" / "wrpjoin-test-DeAd01");
    fs::create_directory_symlink("real", scratch / "link");
    remove_dead_scratch(scratch / "link");
    EXPECT_TRUE(fs::is_empty(scratch / "real"));
}

} // namespace
} // namespace wrpjoin_test
