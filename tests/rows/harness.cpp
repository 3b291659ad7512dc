#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace wrpjoin_test {

std::vector<std::string> program_command()
{
    std::vector<std::string> words;
    if (const char* command = std::getenv("WRPJOIN_COMMAND")) {
        // One word a line: a path may hold spaces, quotes or '$', never a newline here.
        std::istringstream in(command);
        for (std::string word; std::getline(in, word);)
            if (!word.empty())
                words.push_back(word);
    }
    if (words.empty()) {
        // A row meant for an emulator must never quietly run the build machine's program.
        if (const char* required = std::getenv("WRPJOIN_COMMAND_REQUIRED"); required != nullptr && *required != '\0')
            throw std::runtime_error("WRPJOIN_COMMAND is not set, and this row needs it to name the program and "
                                     "its emulator (WRPJOIN_COMMAND_REQUIRED is set)");
        words.emplace_back(WRPJOIN_EXE);
    }
    return words;
}

bool console_crlf()
{
    const char* value = std::getenv("WRPJOIN_CONSOLE_CRLF");
    return value != nullptr && std::string(value) == "1";
}

std::optional<std::string> find_tool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

std::string pattern(std::size_t size, unsigned seed)
{
    static constexpr std::array<char, 8> special = {'\r', '\n', '\0', '\x1a', '\r', '\r', '\n', '\n'};
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761U + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245U + 12345U;
        const unsigned value = state >> 16;
        bytes[i] = (value & 3U) == 0 ? special[(value >> 2) & 7U] : static_cast<char>(value >> 4);
    }
    return bytes;
}

// A row's run is a process group of its own, out of the terminal's foreground group,
// so that Ctrl-C and the hang-up reach only the harness, which ends the whole group
// with SIGKILL and then dies of the signal. Left in the foreground group, strace
// took the signal in its start-up, before it ignores it (as it does with -o FILE),
// and died, leaving its child stopped before the exec: a signal to a traced process
// is never made fatal at once, so once untraced it stayed stopped for good, still
// named "strace ...". SIGKILL ends a stopped or traced process all the same.
namespace {

std::atomic<pid_t> running_group {0};
std::atomic<bool> forking {false};
constexpr std::array cut_signals {SIGINT, SIGTERM, SIGHUP};

extern "C" void end_the_run(int signal)
{
    // The thread that forks blocks these signals for the few instructions until it
    // has the group's id; another thread waits for it.
    while (forking.load())
        ;
    if (const pid_t group = running_group.load(); group > 0)
        ::kill(-group, SIGKILL);
    ::raise(signal); // the default action, reset on entry (SA_RESETHAND), once this returns
}

// Once per process; a signal that the suite was started with ignored stays ignored.
void catch_cuts()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : cut_signals) {
            struct sigaction old { };
            if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
                continue;
            struct sigaction cut { };
            cut.sa_handler = end_the_run;
            cut.sa_flags = SA_RESETHAND;
            ::sigemptyset(&cut.sa_mask);
            ::sigaction(signal, &cut, nullptr);
        }
    });
}

sigset_t cut_set()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : cut_signals)
        ::sigaddset(&set, signal);
    return set;
}

// fork(), the child in a new process group whose id the handler knows before any cut
// signal can be taken. In the child the handlers are the default again, and a cut
// that came before it left the foreground group ends it as soon as it unblocks.
pid_t fork_group()
{
    catch_cuts();
    const sigset_t cuts = cut_set();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &cuts, &previous);
    forking.store(true);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        for (const int signal : cut_signals) {
            struct sigaction now { };
            if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == end_the_run)
                ::signal(signal, SIG_DFL);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return 0;
    }
    if (pid > 0) {
        ::setpgid(pid, pid); // either may come first; the child may have exec'd by now
        running_group.store(pid);
    }
    forking.store(false);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

// Whatever of the group outlives its leader goes with it. Called while the leader is
// a zombie not yet reaped, so that the group's id cannot be anyone else's yet.
void end_group(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    pid_t expected = pid;
    running_group.compare_exchange_strong(expected, 0);
}

} // namespace

// A run that is cut leaves its scratch directories behind, and a later run removes
// them. Each holds a shared lock (flock) on its directory for as long as it or any
// process that inherited the lock lives, so a directory that an exclusive lock can be
// had on belongs to a dead run. Made under a shared lock on TMPDIR and swept under an
// exclusive one, so that no sweep takes a directory for dead in the moment between
// its mkdtemp and its lock. The locks are shared so that TMPDIR may be a live scratch
// directory itself, as a check's runs of the suite have it; the sweep there waits a
// little for its lock and then gives up, as what is there goes with that directory.
// tests/scratch-dir does the same for the shell checks.
namespace {

constexpr std::string_view scratch_prefix = "wrpjoin-test-";
constexpr std::size_t scratch_name_size = scratch_prefix.size() + 6; // mktemp's XXXXXX

fs::path temporary_directory()
{
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// Closed with the object; -1 where the file system holds no locks, so nothing is
// locked and nothing is swept. TMPDIR may be a link, and so is followed.
class Lock {
public:
    Lock(const fs::path& path, int operation)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ >= 0 && ::flock(fd_, operation) != 0)
            release();
    }
    ~Lock() { release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    [[nodiscard]] bool held() const { return fd_ >= 0; }
    int take()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Whatever the modes a row left: the directories are opened up before they are read.
void remove_tree(const fs::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        ::chmod(path.c_str(), S_IRWXU);
        std::error_code error;
        const std::vector<fs::path> entries(fs::directory_iterator(path, error), fs::directory_iterator());
        for (const auto& entry : entries)
            remove_tree(entry);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

bool is_scratch_name(const std::string& name)
{
    return name.size() == scratch_name_size && name.starts_with(scratch_prefix);
}

} // namespace

void remove_dead_scratch(const fs::path& tmpdir)
{
    std::optional<Lock> sweeping;
    for (int tries = 0; tries < 200 && !(sweeping && sweeping->held()); ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sweeping.emplace(tmpdir, LOCK_EX | LOCK_NB);
    }
    if (!sweeping->held())
        return;
    std::error_code error;
    std::vector<std::string> names;
    std::transform(fs::directory_iterator(tmpdir, error), fs::directory_iterator(), std::back_inserter(names),
        [](const fs::directory_entry& entry) { return entry.path().filename().string(); });
    for (const auto& name : names) {
        // A row's files beside its directory (.out, .err, .bin, .trace) are made after
        // it and removed before it, so one without it belongs to no run.
        const std::string owner = name.substr(0, scratch_name_size);
        const bool beside = name.size() > scratch_name_size && name[scratch_name_size] == '.' && is_scratch_name(owner);
        if (beside && !fs::is_directory(fs::symlink_status(tmpdir / owner, error)))
            remove_tree(tmpdir / name);
        if (!is_scratch_name(name) || !fs::is_directory(fs::symlink_status(tmpdir / name, error)))
            continue;
        if (!Lock(tmpdir / name, LOCK_EX | LOCK_NB).held())
            continue; // a live run's, or one on a file system without locks
        for (const auto& other : names)
            if (other.size() > name.size() && other.starts_with(name + "."))
                remove_tree(tmpdir / other);
        remove_tree(tmpdir / name);
    }
}

// In TMPDIR, or else /tmp, as mktemp does. A directory that cannot be made fails
// every row, so the message names it, the reason and what to do.
Scratch::Scratch()
{
    const fs::path tmpdir = temporary_directory();
    static std::once_flag swept;
    std::call_once(swept, [&] { remove_dead_scratch(tmpdir); });
    const std::string templ = (tmpdir / (std::string(scratch_prefix) + "XXXXXX")).string();
    std::string name = templ;
    const Lock making(tmpdir, LOCK_SH);
    if (::mkdtemp(name.data()) == nullptr) {
        const int error = errno;
        throw std::runtime_error("cannot make the scratch directory " + templ + ": " +
            std::generic_category().message(error) + " (set TMPDIR to a directory you can write, or unset it)");
    }
    lock_ = Lock(name, LOCK_SH | LOCK_NB).take();
    // strace -P matches a descriptor by the path the kernel gives for it, which goes
    // through no symbolic link, so a row's {dir} must too, whatever TMPDIR goes through.
    dir_ = fs::canonical(name);
}

// The directory goes last, so that what is beside it never outlives it.
Scratch::~Scratch()
{
    std::error_code ignored;
    fs::remove(dir_.string() + ".out", ignored);
    fs::remove(dir_.string() + ".err", ignored);
    fs::remove_all(dir_.string() + ".bin", ignored);
    fs::remove_all(dir_, ignored);
    if (lock_ >= 0)
        ::close(lock_);
}

void Scratch::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write fixture " + name);
}

std::optional<std::string> read_file(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::optional<std::string> Scratch::read(const std::string& name) const
{
    return read_file(dir_ / name);
}

namespace {

constexpr uid_t nobody = 65534;
constexpr fs::perms open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
    fs::perms::others_read | fs::perms::others_exec;

void own(const fs::path& path)
{
    if (::lchown(path.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
}

// Files opened for a child to inherit, each named by the path that reaches it there.
class Descriptors {
public:
    Descriptors() = default;
    ~Descriptors() { close_all(); }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    std::string open(const fs::path& path, int flags)
    {
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "open " + path.string());
        fds_.push_back(fd);
        return "/proc/self/fd/" + std::to_string(fd);
    }
    void close_all()
    {
        for (const int fd : fds_)
            ::close(fd);
        fds_.clear();
    }
    [[nodiscard]] const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
};

// Whether every user may read and run PATH where it is, through every directory above it.
bool open_to_every_user(const fs::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return false;
    for (fs::path dir = fs::absolute(path).parent_path();; dir = dir.parent_path()) {
        if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return false;
        if (dir == dir.parent_path())
            return true;
    }
}

// A build tree under a private directory (root's home, a mktemp -d) is out of the
// unprivileged user's reach, and so may be the scratch directory's parent, TMPDIR.
// So the files a command names run from copies that user may execute, whatever the
// builder's umask made of the originals, and each is handed down open. A file that
// user may run where it is stays there: Wine's loader finds its libraries beside
// itself, and a copy finds none.
std::vector<std::string> reachable_copies(
    std::vector<std::string> command, const fs::path& copies, Descriptors& handed_down)
{
    fs::create_directory(copies);
    fs::permissions(copies, open_to_all);
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (!fs::is_regular_file(command[i]) || open_to_every_user(command[i]))
            continue;
        const fs::path copy = copies / (std::to_string(i) + "-" + fs::path(command[i]).filename().string());
        fs::copy_file(command[i], copy);
        fs::permissions(copy, open_to_all);
        command[i] = handed_down.open(copy, O_RDONLY);
    }
    return command;
}

// A tmpfs over /dev in a mount namespace of the child's own: root may make one, and
// so may any user where the kernel lets a user namespace be made.
// Empty when done, else the step that failed and why.
std::string hide_dev(const std::optional<std::string>& dev_null_file)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const auto failed = [](const std::string& step) { return step + ": " + std::strerror(errno); };
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS), as uid " + std::to_string(uid));
        const auto put = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            out.close();
            return !out.fail();
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return failed("mapping the user namespace's ids");
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return failed("unshare(CLONE_NEWNS)");
    }
    // Without this, a mount made here could reach the machine's own /dev.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts under / private (in a chroot, / is no mount point)");
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return failed("mounting a tmpfs on /dev");
    if (::access("/dev/null", F_OK) == 0)
        return "/dev/null is still there";
    if (dev_null_file) {
        const int fd = ::open("/dev/null", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 || ::close(fd) != 0)
            return failed("making a regular file /dev/null");
        if (::mount(dev_null_file->c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
            return failed("bind-mounting " + *dev_null_file + " on /dev/null");
    }
    return {};
}

void write_all(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the program stopped reading, which is its business
        done += static_cast<std::size_t>(n);
    }
}

std::string read_up_to(int fd, std::size_t limit)
{
    std::string bytes;
    std::array<char, 65536> chunk {};
    while (bytes.size() < limit) {
        const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), limit - bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

struct Pipe {
    std::array<int, 2> fds {-1, -1};
    explicit Pipe(bool wanted)
    {
        if (wanted && ::pipe2(fds.data(), O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    [[nodiscard]] int read_end() const { return fds[0]; }
    [[nodiscard]] int write_end() const { return fds[1]; }
    void close_read() { close_end(fds[0]); }
    void close_write() { close_end(fds[1]); }

private:
    static void close_end(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Launch.terminal's pseudo-terminal, raw, so that bytes arrive as they were written.
// The harness keeps the program's end open too, so that what the program wrote can
// still be read once it has ended.
class Terminal {
public:
    explicit Terminal(bool wanted)
    {
        if (!wanted)
            return;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        const char* name = ::ptsname(master_);
        slave_ = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode {};
        if (slave_ < 0 || ::tcgetattr(slave_, &mode) != 0)
            throw std::system_error(errno, std::generic_category(), "opening the pseudo-terminal");
        ::cfmakeraw(&mode);
        if (::tcsetattr(slave_, TCSANOW, &mode) != 0)
            throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }
    ~Terminal()
    {
        for (const int fd : {master_, slave_})
            if (fd >= 0)
                ::close(fd);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    [[nodiscard]] int slave() const { return slave_; }

    // Once the program has ended: all that it wrote.
    [[nodiscard]] std::string shown() const
    {
        if (master_ < 0 || ::fcntl(master_, F_SETFL, O_NONBLOCK) != 0)
            return "";
        return read_up_to(master_, to_the_end);
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

// The reader of a named pipe output.wrp, from before the program starts until it has
// ended. Opened without waiting, it is there for the program's first open, and polls,
// since a pipe that no writer has opened yet shows neither data nor end of file.
class FifoReading {
public:
    FifoReading(const fs::path& path, FifoReader kind, std::size_t takes)
        : kind_(kind)
        , path_(kind == FifoReader::after_run ? path : fs::path())
        , takes_(takes)
    {
        if (kind == FifoReader::none || kind == FifoReader::no_reader || kind == FifoReader::after_run)
            return;
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "open " + path.string());
        thread_ = std::jthread([this](const std::stop_token& stop) { read_until(stop); });
    }
    ~FifoReading() { finish(); }
    FifoReading(const FifoReading&) = delete;
    FifoReading& operator=(const FifoReading&) = delete;

    // Once the program has ended: what the reader got.
    std::string finish()
    {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (kind_ == FifoReader::after_run && fd_ < 0 && !path_.empty()) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            path_.clear();
            if (fd_ >= 0)
                bytes_ = read_up_to(fd_, to_the_end);
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return bytes_;
    }

private:
    void read_until(const std::stop_token& stop)
    {
        std::array<char, 65536> chunk {};
        while (true) {
            pollfd ready {.fd = fd_, .events = POLLIN, .revents = 0};
            const int count = ::poll(&ready, 1, 20);
            if (count < 0 && errno != EINTR)
                return;
            if (count <= 0) {
                if (stop.stop_requested())
                    return;
                continue;
            }
            const ssize_t n = ::read(fd_, chunk.data(), std::min(chunk.size(), takes_ - bytes_.size()));
            if (n > 0) {
                bytes_.append(chunk.data(), static_cast<std::size_t>(n));
                if (bytes_.size() == takes_) {
                    ::close(fd_);
                    fd_ = -1;
                    return;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // End of file: every writer has closed it.
            if (kind_ == FifoReader::closes_at_end) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            if (stop.stop_requested())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // until the next writer
        }
    }

    FifoReader kind_;
    fs::path path_; // for the reader that comes after the run
    std::size_t takes_;
    int fd_ = -1;
    std::string bytes_;
    std::jthread thread_;
};

} // namespace

std::optional<std::string> dev_cannot_be_hidden()
{
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        Pipe said(true);
        const pid_t pid = ::fork();
        if (pid == 0) {
            write_all(said.write_end(), hide_dev(std::nullopt));
            ::_exit(0);
        }
        said.close_write();
        const std::string why = pid < 0 ? "fork failed" : read_up_to(said.read_end(), 4096);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        if (why.empty())
            return std::nullopt;
        return "a tmpfs cannot be mounted over /dev here (that needs root, or a kernel that lets any user make a "
               "user namespace): " +
            why;
    }();
    return reason;
}

namespace {

// The child's set-up between fork and exec, one step at a time. A step that fails
// writes what it was and why to a pipe that the exec closes, and exits 126, so that
// the row names the step rather than showing a bare status.
class ChildSetup {
public:
    ChildSetup(const Launch& launch, int report)
        : launch_(launch)
        , report_(report)
    {
    }

    // Standard streams go to files beside the scratch directory, not in it, or to
    // pipes of the harness's; the program inherits no other descriptor.
    void standard_streams(const Pipe& in_pipe, const Pipe& out_pipe, const Pipe& err_pipe, const Terminal& terminal,
        const std::string& out_path, const std::string& err_path) const
    {
        std::signal(SIGPIPE, SIG_DFL);
        const auto open_file = [&](const std::string& path, int flags) {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
            check(fd >= 0, "open " + path);
            return fd;
        };
        const int in = launch_.input ? in_pipe.read_end() : open_file("/dev/null", O_RDONLY);
        const int out = launch_.terminal ? terminal.slave()
            : launch_.output_pipe        ? out_pipe.write_end()
                                         : open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
        const int err = launch_.terminal                      ? terminal.slave()
            : launch_.error_pipe_broken || launch_.error_pipe ? err_pipe.write_end()
                                                              : open_file(err_path, O_WRONLY | O_CREAT | O_TRUNC);
        for (const auto& [from, to] : {std::pair {in, 0}, std::pair {out, 1}, std::pair {err, 2}})
            check(::dup2(from, to) == to, "dup2 onto descriptor " + std::to_string(to));
    }

    void enter(const fs::path& dir) const { check(::chdir(dir.c_str()) == 0, "chdir " + dir.string()); }

    void mount_namespace() const
    {
        if (!launch_.without_dev_null)
            return;
        const std::string why = hide_dev(launch_.dev_null_file);
        if (!why.empty())
            fail(why);
    }

    static void sanitizer_options([[maybe_unused]] const Launch& launch)
    {
#ifdef WRPJOIN_SANITIZED
        // LeakSanitizer cannot work under ptrace; rows without strace still check for leaks.
        if (!launch.wrapper.empty())
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    }

    void rlimits() const
    {
        if (!launch_.file_size_limit)
            return;
        const rlimit limit {*launch_.file_size_limit, *launch_.file_size_limit};
        std::signal(SIGXFSZ, SIG_IGN);
        check(::setrlimit(RLIMIT_FSIZE, &limit) == 0,
            "setrlimit(RLIMIT_FSIZE, " + std::to_string(*launch_.file_size_limit) + ")");
    }

    void huge_pages() const
    {
        if (launch_.huge_pages_off)
            check(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0, "prctl(PR_SET_THP_DISABLE)");
    }

    void file_mask() const
    {
        if (launch_.umask)
            ::umask(*launch_.umask);
    }

    void environment() const
    {
        for (const auto& [name, value] : launch_.environment)
            check(::setenv(name.c_str(), value.c_str(), 1) == 0, "setenv(" + name + ")");
    }

    // The scratch directory's files already belong to that user; the temporary
    // directory is the one handed down.
    void drop_privileges(const std::string& tmpdir) const
    {
        const std::string id = std::to_string(nobody);
        check(::setenv("TMPDIR", tmpdir.c_str(), 1) == 0, "setenv(TMPDIR)");
        check(::setgroups(0, nullptr) == 0, "setgroups(0)");
        check(::setgid(nobody) == 0, "setgid(" + id + ")");
        check(::setuid(nobody) == 0, "setuid(" + id + ")");
    }

    void wine_prefix(const std::string& prefix) const
    {
        if (!prefix.empty())
            check(::setenv("WINEPREFIX", prefix.c_str(), 1) == 0, "setenv(WINEPREFIX)");
    }

    void close_standard() const
    {
        for (const int fd : launch_.closed)
            ::close(fd);
    }

    // Whatever ran the suite may have left descriptors open to it: ctest's own log
    // is descriptor 3. The program gets none of them, only 0 to 2 and what the row
    // hands down, so that a row sees the same program under ctest as run directly.
    void close_inherited(const std::vector<int>& handed_down) const
    {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            check(errno == ENOSYS || errno == EINVAL, "close_range(3, ~0U, CLOSE_RANGE_CLOEXEC)");
            const long limit = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
            for (int fd = 3; fd < limit; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        for (const int fd : handed_down)
            check(::fcntl(fd, F_SETFD, 0) == 0, "handing down descriptor " + std::to_string(fd));
    }

    // Opened without waiting, as a read end with no writer or a write end with no
    // reader would, and then made blocking, as a shell's redirection leaves it.
    void fifo_descriptors(const fs::path& fifo) const
    {
        for (const auto& [fd, access] : launch_.fifo_opened) {
            const std::string step = "opening " + fifo.string() + " as descriptor " + std::to_string(fd);
            const int opened = ::open(fifo.c_str(), access | O_NONBLOCK | O_CLOEXEC);
            check(opened >= 0, step);
            check(::fcntl(opened, F_SETFL, 0) == 0, step + ", made blocking");
            if (opened == fd) {
                check(::fcntl(fd, F_SETFD, 0) == 0, step + ", handed down");
            } else {
                check(::dup2(opened, fd) == fd, step + ", dup2");
                ::close(opened);
            }
        }
    }

    // Should the harness itself be killed outright, as a time limit of ctest's does,
    // the run goes too. Set last, as a change of uid clears it.
    void die_with(pid_t parent) const
    {
        check(::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0, "prctl(PR_SET_PDEATHSIG)");
        if (::getppid() != parent)
            fail("the harness ended before the run started");
    }

    [[noreturn]] void exec(std::vector<char*>& argv) const
    {
        ::execvp(argv[0], argv.data());
        fail(std::string("execvp ") + argv[0] + ": " + std::strerror(errno));
    }

private:
    void check(bool done, const std::string& step) const
    {
        if (!done)
            fail(step + ": " + std::strerror(errno));
    }
    [[noreturn]] void fail(const std::string& what) const
    {
        write_all(report_, what);
        ::_exit(126);
    }

    const Launch& launch_;
    int report_;
};

// The words to run: the wrapper, with "{dir}" filled in, then the program and its arguments.
std::vector<std::string> command_line(
    const Launch& launch, const fs::path& dir, const std::vector<std::string>& program)
{
    std::vector<std::string> words = launch.wrapper;
    for (auto& word : words)
        if (const auto at = word.find("{dir}"); at != std::string::npos)
            word.replace(at, 5, dir.string());
    words.insert(words.end(), program.begin(), program.end());
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    return words;
}

// The builder's TMPDIR may be closed to uid 65534: a root-owned 0755 directory, where
// valgrind, run as that user, cannot make its files, or a 0700 one, which that user
// cannot even enter. So the user gets a temporary directory of its own, and what it
// must reach by name, the program and that directory, is handed down open and named
// through /proc/self/fd, which asks nothing of the directories above. Returns the
// name of that temporary directory.
std::string hand_over(const fs::path& dir, std::vector<std::string>& program, Descriptors& handed_down)
{
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        own(entry.path());
    own(dir);
    const fs::path copies = dir.string() + ".bin";
    program = reachable_copies(program, copies, handed_down);
    fs::create_directory(copies / "tmp");
    own(copies / "tmp");
    return handed_down.open(copies / "tmp", O_RDONLY | O_DIRECTORY);
}

// Wine refuses a prefix that is not the user's own, so a run under Wine as uid 65534
// gets one in COPIES: the suite's registry, and links to its drive and devices, which
// that user only reads. Booting a prefix of its own would take seconds and hundreds
// of megabytes, and would write Wine's notes on standard error. Returns its name, or
// nothing when the program runs without Wine.
std::string own_wine_prefix(const fs::path& copies)
{
    const char* suite_prefix = std::getenv("WINEPREFIX");
    if (suite_prefix == nullptr || *suite_prefix == '\0')
        return "";
    const fs::path from = fs::absolute(suite_prefix);
    const fs::path prefix = copies / "wine-prefix";
    fs::create_directories(prefix / "dosdevices");
    for (const char* name : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"})
        fs::copy_file(from / name, prefix / name);
    fs::create_directory_symlink(from / "drive_c", prefix / "drive_c");
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        own(entry.path());
    own(prefix);
    return prefix.string();
}

// The pids of PID's descendants, from the kernel's lists of each one's children.
void descendants(pid_t pid, std::vector<pid_t>& found)
{
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            found.push_back(child);
            descendants(child, found);
        }
    }
}

// Ends a run that outlives its time limit, with all that it started, so that a hung
// run fails its row rather than stalling the suite. A signal to the child alone would
// not do: a wrapper such as strace blocks SIGALRM, and the program it traces would
// hang on for ever, holding the row's pipes.
class Watchdog {
public:
    Watchdog(pid_t pid, unsigned seconds)
        : thread_([this, pid, seconds](const std::stop_token& stop) {
            std::unique_lock lock(mutex_);
            woken_.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
            if (stop.stop_requested())
                return;
            std::vector<pid_t> all {pid};
            descendants(pid, all);
            ::kill(-pid, SIGKILL);
            for (const pid_t each : all)
                ::kill(each, SIGKILL);
        })
    {
    }

private:
    std::mutex mutex_;
    std::condition_variable_any woken_;
    std::jthread thread_; // last, so that it starts once the rest is there and stops first
};

int wait_for(pid_t pid)
{
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// The tables hold the message with LF alone; a console line that does not end in
// CR LF is marked, so that it fails the comparison and says why.
void console_line(std::string& err)
{
    if (!console_crlf() || err.empty())
        return;
    if (err.ends_with("\r\n"))
        err.replace(err.size() - 2, 2, "\n");
    else
        err += "[not ended by CR LF]";
}

// Launch.working_directory_length: a chain of directories below DIR whose path is that
// long, in names of at most 200 bytes, that holds DIR's entries while it lives.
class DeepDirectory {
public:
    DeepDirectory(const fs::path& dir, std::size_t length)
        : dir_(dir)
        , bottom_(dir)
    {
        if (length == 0)
            return;
        bottom_ /= "deep";
        fs::create_directory(bottom_);
        // Each name leaves at least one byte for the next, so that the path ends at the length.
        for (std::size_t left = 0; (left = length - std::min(length, bottom_.string().size() + 1)) > 0;) {
            bottom_ /= std::string(left <= 200 ? left : std::min<std::size_t>(200, left - 2), 'd');
            fs::create_directory(bottom_);
        }
        if (bottom_.string().size() != length)
            throw std::runtime_error(
                "no working directory of " + std::to_string(length) + " bytes below " + dir.string());
        std::error_code error;
        move(dir_, bottom_, error);
        if (error)
            throw std::system_error(error, "moving the files to the deep working directory");
    }
    ~DeepDirectory()
    {
        if (bottom_ == dir_)
            return;
        std::error_code ignored;
        move(bottom_, dir_, ignored);
        fs::remove_all(dir_ / "deep", ignored);
    }
    DeepDirectory(const DeepDirectory&) = delete;
    DeepDirectory& operator=(const DeepDirectory&) = delete;
    [[nodiscard]] const fs::path& bottom() const { return bottom_; }

private:
    void move(const fs::path& from, const fs::path& to, std::error_code& error) const
    {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(from, error))
            if (from != dir_ || entry.path().filename() != "deep")
                names.push_back(entry.path().filename());
        for (const auto& name : names)
            if (!error)
                fs::rename(from / name, to / name, error);
    }

    fs::path dir_;
    fs::path bottom_;
};

} // namespace

Result Scratch::run(const Launch& launch) const
{
    const bool drop_root = launch.unprivileged && ::geteuid() == 0;
    std::vector<std::string> program = program_command();
    Descriptors handed_down;
    const std::string own_tmpdir = drop_root ? hand_over(dir_, program, handed_down) : "";
    const std::string wine_prefix = drop_root ? own_wine_prefix(dir_.string() + ".bin") : "";
    const DeepDirectory deep(dir_, launch.working_directory_length);
    std::vector<std::string> words = command_line(launch, dir_, program);
    std::vector<char*> argv(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), argv.begin(), [](std::string& word) { return word.data(); });

    const std::string out_path = dir_.string() + ".out";
    const std::string err_path = dir_.string() + ".err";
    Pipe in_pipe(launch.input.has_value());
    Pipe out_pipe(launch.output_pipe.has_value());
    Pipe err_pipe(launch.error_pipe_broken || launch.error_pipe);
    Pipe report(true);
    const Terminal terminal(launch.terminal);
    FifoReading fifo(dir_ / "output.wrp", launch.output_fifo, launch.fifo_takes);
    // A socket file such as a server that has gone leaves behind: mknod makes one
    // where bind() could not, at a path longer than a socket address holds.
    if (launch.output_socket && ::mknod((dir_ / "output.wrp").c_str(), S_IFSOCK | 0600, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "mknod output.wrp as a socket");
    // The harness writes to a program that may stop reading; the program itself gets
    // SIGPIPE as it would from a shell.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getpid();
    const pid_t pid = fork_group();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        const ChildSetup child(launch, report.write_end());
        child.standard_streams(in_pipe, out_pipe, err_pipe, terminal, out_path, err_path);
        child.enter(deep.bottom());
        child.mount_namespace();
        ChildSetup::sanitizer_options(launch);
        child.rlimits();
        child.huge_pages();
        child.file_mask();
        child.environment();
        if (drop_root)
            child.drop_privileges(own_tmpdir);
        child.wine_prefix(wine_prefix);
        child.close_standard();
        child.close_inherited(handed_down.fds());
        child.fifo_descriptors(dir_ / "output.wrp");
        child.die_with(parent);
        child.exec(argv);
    }
    handed_down.close_all();
    in_pipe.close_read();
    out_pipe.close_write();
    if (launch.error_pipe_broken)
        err_pipe.close_read(); // before the program starts writing, so that it finds no reader
    err_pipe.close_write();
    report.close_write();
    // Empty once the exec has closed the child's end: the program is running.
    if (const std::string failed = read_up_to(report.read_end(), 4096); !failed.empty()) {
        end_group(pid);
        wait_for(pid);
        throw std::runtime_error("child set-up failed at " + failed);
    }
    Result result;
    // Stopped before the run is reaped, so that its pid is still its own.
    std::optional<Watchdog> watchdog(std::in_place, pid, launch.time_limit);
    {
        // Fed while the output is read, so that neither pipe can fill and stall the run.
        std::jthread feeder;
        std::jthread error_reader;
        if (launch.error_pipe)
            error_reader = std::jthread([&] {
                result.err = read_up_to(err_pipe.read_end(), to_the_end);
                err_pipe.close_read();
            });
        if (launch.input)
            feeder = std::jthread([&] {
                write_all(in_pipe.write_end(), *launch.input);
                in_pipe.close_write();
            });
        if (launch.output_pipe) {
            result.out = read_up_to(out_pipe.read_end(), *launch.output_pipe);
            out_pipe.close_read();
        }
    }
    siginfo_t ended {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
    watchdog.reset();
    end_group(pid);
    result.status = wait_for(pid);
    result.fifo = fifo.finish();
    if (!launch.output_pipe)
        result.out = read_file(out_path).value_or("");
    if (launch.terminal)
        result.err = terminal.shown();
    else if (!launch.error_pipe)
        result.err = read_file(err_path).value_or("");
    console_line(result.err);
    return result;
}

namespace {

// The type of the file system that holds PATH, from the longest mount point above it.
std::string file_system_of(const fs::path& path)
{
    std::error_code error;
    const std::string where = fs::canonical(path, error).string();
    std::ifstream mounts("/proc/self/mountinfo");
    std::string type = "unknown";
    std::size_t longest = 0;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string skipped;
        std::string point;
        std::string field;
        fields >> skipped >> skipped >> skipped >> skipped >> point;
        while (fields >> field && field != "-") { }
        std::string fs_type;
        fields >> fs_type;
        // Mount points escape a space, tab, newline and backslash in octal.
        std::string unescaped;
        for (std::size_t i = 0; i < point.size(); ++i)
            if (point[i] == '\\' && i + 3 < point.size()) {
                unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        const bool above = where == unescaped || unescaped == "/" ||
            (where.starts_with(unescaped) && where.size() > unescaped.size() && where[unescaped.size()] == '/');
        if (above && unescaped.size() >= longest) {
            longest = unescaped.size();
            type = fs_type;
        }
    }
    return type;
}

// Empty when the file system held it, else the call that failed and why. A failure for
// want of room or permission says nothing of the file system, so it is not one.
std::string try_to_hold(Holds what, const fs::path& dir)
{
    const auto failed = [](const std::string& call) -> std::string {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT || error == EACCES || error == EROFS || error == EMFILE)
            return "";
        return call + ": " + std::strerror(error);
    };
    const fs::path file = dir / "file";
    if (!fs::exists(file))
        std::ofstream(file).put('x');
    switch (what) {
    case Holds::named_pipe:
        return ::mkfifo((dir / "pipe").c_str(), 0600) == 0 ? "" : failed("mkfifo");
    case Holds::socket:
        return ::mknod((dir / "socket").c_str(), S_IFSOCK | 0600, 0) == 0 ? "" : failed("mknod(S_IFSOCK)");
    case Holds::modes: {
        for (const auto& [path, mode] : {std::pair {file, mode_t {0440}}, std::pair {dir, mode_t {0510}}}) {
            struct stat info { };
            if (::chmod(path.c_str(), mode) != 0)
                return failed("chmod");
            if (::stat(path.c_str(), &info) != 0)
                return failed("stat");
            ::chmod(path.c_str(), S_IRWXU);
            if ((info.st_mode & 07777) != mode) {
                std::ostringstream why;
                why << "chmod " << std::oct << mode << " left mode " << (info.st_mode & 07777);
                return why.str();
            }
        }
        return "";
    }
    case Holds::owner:
        return ::geteuid() != 0 || ::lchown(file.c_str(), nobody, nobody) == 0 ? "" : failed("lchown(65534)");
    case Holds::non_utf8_name: {
        const int fd = ::open((dir / "\xff\xfe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return failed("open of a name that is not UTF-8");
        ::close(fd);
        return "";
    }
    case Holds::symlink:
        return ::symlink("file", (dir / "symlink").c_str()) == 0 ? "" : failed("symlink");
    case Holds::hard_link:
        return ::link(file.c_str(), (dir / "hard-link").c_str()) == 0 ? "" : failed("link");
    case Holds::sparse_file: {
        // Smaller than a row's 3 GiB, so that a file system that fills it in is soon done.
        constexpr off_t size = 64 << 20;
        struct stat info { };
        if (::truncate(file.c_str(), size) != 0)
            return std::string("truncate to 64 MiB: ") + std::strerror(errno);
        const bool sparse = ::stat(file.c_str(), &info) == 0 && info.st_blocks * 512 < size / 2;
        ::truncate(file.c_str(), 1);
        return sparse ? "" : "a file truncated to 64 MiB took its size on disk";
    }
    }
    return "";
}

const char* held_name(Holds what)
{
    switch (what) {
    case Holds::named_pipe:
        return "a named pipe";
    case Holds::socket:
        return "a socket file";
    case Holds::modes:
        return "the modes a row sets";
    case Holds::owner:
        return "files of uid 65534";
    case Holds::non_utf8_name:
        return "a name that is not UTF-8";
    case Holds::symlink:
        return "a symbolic link";
    case Holds::hard_link:
        return "a hard link";
    case Holds::sparse_file:
        return "a sparse file";
    }
    return "";
}

} // namespace

std::optional<std::string> tmpdir_cannot_hold(const std::vector<Holds>& needs)
{
    static std::mutex mutex;
    static std::map<Holds, std::string> tried;
    const std::lock_guard lock(mutex);
    for (const Holds what : needs) {
        if (!tried.contains(what)) {
            const Scratch probe;
            tried[what] = try_to_hold(what, probe.dir());
        }
        if (const std::string& why = tried[what]; !why.empty())
            return "the file system of TMPDIR (" + file_system_of(temporary_directory()) + ", " +
                temporary_directory().string() + ") cannot hold " + held_name(what) + ": " + why;
    }
    return std::nullopt;
}

std::optional<std::string> cannot_launch(const Launch& launch)
{
    static const std::optional<std::string> no_terminal = []() -> std::optional<std::string> {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool opened = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0;
        const int error = errno;
        const char* name = opened ? ::ptsname(master) : nullptr;
        const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        const int slave_error = errno;
        for (const int fd : {master, slave})
            if (fd >= 0)
                ::close(fd);
        if (!opened)
            return std::string("a pseudo-terminal cannot be had here (posix_openpt: ") + std::strerror(error) +
                "; in a build root, /dev/pts is most often not mounted)";
        if (slave < 0)
            return std::string("a pseudo-terminal cannot be had here (opening ") +
                (name != nullptr ? name : "its slave") + ": " + std::strerror(slave_error) + ")";
        return std::nullopt;
    }();
    if (launch.terminal && no_terminal)
        return no_terminal;
    // Wine as uid 65534 reads the suite's prefix and runs the program where they are
    // (see own_wine_prefix), which a build tree in a private directory keeps from it.
    const char* wine_prefix = std::getenv("WINEPREFIX");
    if (launch.unprivileged && ::geteuid() == 0 && wine_prefix != nullptr && *wine_prefix != '\0') {
        std::vector<std::string> needed = program_command();
        needed.push_back(fs::path(wine_prefix) / "drive_c");
        for (const std::string& path : needed)
            if (fs::exists(path) && !open_to_every_user(path))
                return "Wine as uid 65534 cannot reach " + path + ": a directory on its way is closed to other users";
    }
    return std::nullopt;
}

// The suite moves into a mount namespace of its own, once; there a bind mount of the
// scratch directory on itself, made private, keeps the tmpfs mounts from reaching
// any other namespace that shares its mounts, in a chroot as much as elsewhere.
std::optional<std::string> tmpfs_cannot_be_mounted()
{
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0)
            return "mounting a tmpfs needs root, and the suite runs as uid " + std::to_string(::geteuid());
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return std::nullopt;
    }();
    return reason;
}

Tmpfs::Tmpfs(const Scratch& scratch, const std::vector<std::string>& dirs)
{
    if (const auto why = tmpfs_cannot_be_mounted())
        throw std::runtime_error(*why);
    const auto mount_on = [this](const fs::path& path, const char* source, const char* type, unsigned long flags) {
        if (::mount(source, path.c_str(), type, flags, nullptr) != 0)
            throw std::system_error(
                errno, std::generic_category(), "mount " + std::string(source) + " on " + path.string());
        mounted_.insert(mounted_.begin(), path); // the last made is the first to go
    };
    try {
        mount_on(scratch.dir(), scratch.dir().c_str(), nullptr, MS_BIND);
        if (::mount(nullptr, scratch.dir().c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "making " + scratch.dir().string() + " private");
        for (const auto& dir : dirs) {
            fs::create_directory(scratch / dir);
            mount_on(scratch / dir, "tmpfs", "tmpfs", 0);
        }
    } catch (...) {
        unmount_all();
        throw;
    }
}

Tmpfs::~Tmpfs()
{
    unmount_all();
}

void Tmpfs::unmount_all()
{
    for (const auto& path : mounted_)
        ::umount2(path.c_str(), MNT_DETACH);
    mounted_.clear();
}

::testing::AssertionResult same_bytes(
    const std::optional<std::string>& actual, const std::optional<std::string>& expected)
{
    if (!actual && !expected)
        return ::testing::AssertionSuccess();
    if (!actual)
        return ::testing::AssertionFailure() << "file is absent, expected " << expected->size() << " bytes";
    if (!expected)
        return ::testing::AssertionFailure() << "file exists with " << actual->size() << " bytes, expected none";
    if (*actual == *expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual->size() && at < expected->size() && (*actual)[at] == (*expected)[at])
        ++at;
    return ::testing::AssertionFailure() << "file has " << actual->size() << " bytes, expected " << expected->size()
                                         << "; first difference at offset " << at;
}

} // namespace wrpjoin_test
