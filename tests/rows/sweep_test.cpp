// Fails every I/O system call of a whole run in turn, one call per run, and checks
// that nothing is lost or misreported: exit 0 only with the exact result, exit 1
// only with output.wrp as it was or holding a prefix of the result, and never more
// than one of the program's own lines on standard error.
#include "harness.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace wrpjoin_test {
namespace {

const std::set<std::string> program_lines = {base_open, output_open, appended_open, base_read, appended_read,
    base_short, base_large, appended_large, base_same, appended_same, base_unknown, appended_unknown, output_pipe,
    output_pipe_read, stdin_unfilled, stdout_unfilled};

struct Pair {
    std::string name;
    std::size_t size; // of each input
    bool old_output;
    // Inputs past the capacity: every run must refuse them, with output.wrp as it was.
    bool refused = false;
};

std::ostream& operator<<(std::ostream& os, const Pair& s)
{
    return os << s.name;
}

// How often each system call occurs in one successful run, in the order first seen.
std::vector<std::pair<std::string, int>> count_calls(const std::string& trace_path)
{
    std::vector<std::pair<std::string, int>> counts;
    std::ifstream trace(trace_path);
    for (std::string line; std::getline(trace, line);) {
        const auto paren = line.find('(');
        if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0 || paren == std::string::npos)
            continue;
        const std::string name = line.substr(0, paren);
        if (name == "execve") // strace starting the program, not the program's own I/O
            continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
        if (it == counts.end())
            counts.emplace_back(name, 1);
        else
            ++it->second;
    }
    return counts;
}

Launch inject(const std::string& call, const std::string& error, int when)
{
    return {.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                "inject=" + call + ":error=" + error + ":when=" + std::to_string(when)}};
}

std::string label(const std::string& call, int when, const std::string& what)
{
    std::string text = call;
    text.append(" #").append(std::to_string(when)).append(" ").append(what);
    return text;
}

bool is_write(const std::string& call)
{
    return call == "write" || call == "writev" || call == "pwrite64";
}
bool is_read(const std::string& call)
{
    return call == "read" || call == "readv" || call == "pread64";
}
// Calls that only decide how memory is advised, look for closed standard
// descriptors or set how a broken pipe ends the run: failing them must change
// nothing where every descriptor is open and no pipe is broken.
bool must_not_matter(const std::string& call)
{
    return call == "ioctl" || call == "madvise" || call == "fcntl" || call == "fcntl64" || call == "rt_sigaction";
}

class Sweep : public ::testing::TestWithParam<Pair> {
protected:
    void SetUp() override
    {
        if (!find_tool("strace"))
            FAIL() << "the sweep needs strace, which is not installed (Debian: apt-get install strace)";
#ifdef WRPJOIN_SANITIZED
        GTEST_SKIP() << "the sanitizer runtime makes I/O calls of its own; the sweep runs on the plain build";
#endif
        const Pair& s = GetParam();
        base_ = pattern(s.size, 21);
        appended_ = pattern(s.size, 22);
        if (s.old_output)
            old_ = pattern(s.size * 2 + 10, 23);
        expected_ = base_.substr(0, base_.size() - 4) + appended_;
    }

    void prepare(const Scratch& scratch) const
    {
        scratch.write("island.wrp", base_);
        scratch.write("input.ist", appended_);
        if (old_)
            scratch.write("output.wrp", *old_);
    }

    // Every run must end in one of the outcomes a user can trust. An unaffected run
    // (the traced one, or one whose fault must change nothing) ends as a run without
    // faults does.
    void check(const Scratch& scratch, const Result& result, bool unaffected) const
    {
        const auto output = scratch.read("output.wrp");
        EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.empty() || program_lines.count(result.err) == 1) << result.err;
        if (GetParam().refused) {
            EXPECT_EQ(result.status, 1) << "inputs past the capacity were not refused";
            EXPECT_TRUE(same_bytes(output, old_)) << "a refused run changed output.wrp";
            if (unaffected) {
                EXPECT_EQ(result.err, base_large);
            }
            return;
        }
        if (unaffected) {
            EXPECT_EQ(result.status, 0) << result.err;
        }
        if (result.status == 0) {
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(same_bytes(output, expected_));
        } else {
            const bool untouched = output == old_;
            const bool prefix = output && expected_.compare(0, output->size(), *output) == 0;
            EXPECT_TRUE(untouched || prefix) << "exit 1 with output.wrp neither as it was nor a prefix of the result: "
                                             << (output ? std::to_string(output->size()) + " bytes" : "absent");
        }
    }

    std::string base_;
    std::string appended_;
    std::optional<std::string> old_;
    std::string expected_;
};

TEST_P(Sweep, EveryFailedCallEndsTrustworthily)
{
    std::vector<std::pair<std::string, int>> calls;
    {
        Scratch scratch;
        prepare(scratch);
        const std::string trace = scratch.dir().string() + ".trace";
        const Result result =
            scratch.run({.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=%file,%desc,madvise,rt_sigaction"}});
        check(scratch, result, true);
        calls = count_calls(trace);
        std::remove(trace.c_str());
    }
    // A trace that lost these would sweep next to nothing and still pass.
    const auto seen = [&](const std::string& name) {
        return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.first == name; });
    };
    ASSERT_TRUE(
        seen("openat") && seen("read") && seen("close") && (seen("write") || seen("writev")) && seen("rt_sigaction"))
        << "the traced run lacks the basic I/O calls, or the setting of SIGPIPE";
    if (GetParam().size >= 2U << 20U) {
        EXPECT_TRUE(seen("madvise")) << "a run that fills whole huge pages advised none";
    }

    std::map<std::string, int> failures_seen;
    for (const auto& [call, count] : calls) {
        std::vector<std::string> errors = {"EIO"};
        if (is_write(call))
            errors.insert(errors.end(), {"ENOSPC", "EFBIG"});
        for (int when = 1; when <= count; ++when) {
            for (const auto& error : errors) {
                SCOPED_TRACE(label(call, when, "fails with " + error));
                Scratch scratch;
                prepare(scratch);
                const Result result = scratch.run(inject(call, error, when));
                check(scratch, result, must_not_matter(call));
                failures_seen[call] += result.status == 1 ? 1 : 0;
            }
            // An interrupted read or write is retried, never taken for a failure. The
            // one write of a refused run is its line, which stdio does not retry; the
            // program sets no signal handler, so no real write of it is interrupted.
            if (is_read(call) || is_write(call)) {
                SCOPED_TRACE(label(call, when, "interrupted"));
                Scratch scratch;
                prepare(scratch);
                check(scratch, scratch.run(inject(call, "EINTR", when)), !(GetParam().refused && is_write(call)));
            }
        }
    }
    // Each write and read fault must be noticed, not just survived.
    for (const auto& [call, count] : calls) {
        if (is_read(call) || is_write(call)) {
            EXPECT_GT(failures_seen[call], 0) << "no failed " << call << " was ever reported";
        }
    }
    std::string summary;
    for (const auto& [call, count] : calls)
        summary += " " + call + "x" + std::to_string(count);
    RecordProperty("calls", summary);
}

INSTANTIATE_TEST_SUITE_P(Calls, Sweep,
    ::testing::Values(Pair {"small_pair", 100, false}, Pair {"small_pair_old_output", 100, true},
        Pair {"large_pair", 100'000, false}, Pair {"large_pair_old_output", 100'000, true},
        Pair {"full_pair", capacity, false}, Pair {"full_pair_old_output", capacity, true},
        Pair {"past_capacity_pair_old_output", capacity + 1, true, true}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace wrpjoin_test
