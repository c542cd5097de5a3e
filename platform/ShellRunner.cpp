#include "platform/ShellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/ChildProcesses.h"
#include "platform/DeviceRoot.h"

namespace platform {
namespace {

constexpr const char* kLogName = "shell-commands.log";

void record(const std::string& line) { appendPlatformRecord(kLogName, line); }

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Reads only; never changes the machine, whatever its arguments.
bool isHarmlessRead(const std::vector<std::string>& words) {
    static const std::array<const char*, 7> allowed = {"cat", "ls", "df", "uname", "file", "md5sum", "date"};
    if (words.empty()) return false;
    std::string program = words[0].substr(words[0].rfind('/') == std::string::npos ? 0 : words[0].rfind('/') + 1);
    bool known = false;
    for (const char* a : allowed) known = known || program == a;
    if (!known) return false;
    if (program == "date" && words.size() > 1) return false;  // "date -s" sets the clock
    return true;
}

bool isHarmlessLine(const std::string& line) {
    // Redirections, pipes and chains could write somewhere.
    if (line.find_first_of("><|;&`$\n") != std::string::npos) return false;
    return isHarmlessRead(splitWords(line));
}

}  // namespace

int runCommand(const std::string& commandLine) {
    if (isPcRoot()) {
        record(commandLine);
        if (!isHarmlessLine(commandLine)) return 0;
    }
    return std::system(commandLine.c_str());
}

bool readCommand(const std::string& commandLine, std::string& output) {
    output.clear();
    if (isPcRoot()) {
        record(commandLine);
        if (!isHarmlessLine(commandLine)) return true;
    }
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) return false;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    ::pclose(pipe);
    return true;
}

namespace {

// The service may run at real-time priority; its children must not.
void useNormalScheduling() {
    sched_param param{};
    param.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_OTHER, &param);
}

// The environment a program runs with: the service's, with `markEntry`
// (kProgramMark) in place of any it carries; the closing null.
std::vector<char*> programEnvironment(std::string& markEntry) {
    std::vector<char*> env;
    const size_t nameLength = std::strlen(kProgramMark);
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, kProgramMark, nameLength) != 0 || (*e)[nameLength] != '=') env.push_back(*e);
    env.push_back(markEntry.data());
    env.push_back(nullptr);
    return env;
}

// execvp's list: the strings of `argv` and the closing null.
std::vector<char*> execArguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

struct SpawnOptions {
    std::string* output = nullptr;    // standard output, when wanted
    const std::string* workDir = nullptr;
    int limitSeconds = 0;             // 0: no limit
};

// Reads what `fd` (non-blocking) holds now into `output`; false once the
// writers closed it (or it failed).
bool readAvailable(int fd, std::string& output) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

// How the wait for a program ended.
enum class EProgramEnd {
    Ended,     // its keeper ended
    TimedOut,  // the time limit passed first
    Stopped,   // the service stops (endRunningChildren)
};

// Waits for the program's own end (its leader's, `pidFd`) while reading its
// output (`outFd`, -1 when not wanted, and set to -1 once closed), until the
// deadline (when `limited`) or a stop counted on `stopFd`. A child the
// program left running may hold the output open: the program's end is what
// counts, not the output's.
EProgramEnd waitProgramEnd(int pidFd, int stopFd, int& outFd, std::string* output,
                           std::chrono::steady_clock::time_point deadline, bool limited) {
    for (;;) {
        pollfd waits[3];
        nfds_t count = 0;
        if (pidFd >= 0) waits[count++] = {pidFd, POLLIN, 0};
        if (stopFd >= 0) waits[count++] = {stopFd, POLLIN, 0};
        if (outFd >= 0) waits[count++] = {outFd, POLLIN, 0};
        if (count == 0) return EProgramEnd::Ended;  // nothing to watch: the caller waits for the end itself
        int timeout = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return EProgramEnd::TimedOut;
            timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        const int ready = ::poll(waits, count, timeout);
        if (ready == 0) return EProgramEnd::TimedOut;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return EProgramEnd::Ended;  // nothing left to wait on
        }
        bool ended = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (waits[i].revents == 0) continue;
            if (waits[i].fd == pidFd) {
                ended = true;
            } else if (waits[i].fd == stopFd) {
                return EProgramEnd::Stopped;
            } else if (!readAvailable(outFd, *output)) {
                ::close(outFd);
                outFd = -1;
            }
        }
        if (ended) return EProgramEnd::Ended;  // what it wrote is read once its group is gone
        // Without a pidfd the closed output stands for the end.
        if (pidFd < 0 && outFd < 0) return EProgramEnd::Ended;
    }
}

// Room for the start of a /proc/<pid>/stat, up to the parent's number.
constexpr size_t kStatSize = 512;

// The fields of /proc/`pid`/stat after the process's name ("S 1234 ..."),
// read into `stat`; null when the process is gone. The name may hold
// anything, so the fields are counted from its last ')'. System calls only:
// the keeper below uses it in a child of a threaded process.
const char* procStatFields(pid_t pid, char (&stat)[kStatSize]) {
    char path[32] = "/proc/";
    size_t len = 6;
    char digits[12];
    size_t count = 0;
    for (int v = pid; v > 0 && count < sizeof digits; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
    while (count > 0) path[len++] = digits[--count];
    std::memcpy(path + len, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const ssize_t got = ::read(fd, stat, kStatSize - 1);
    ::close(fd);
    if (got <= 0) return nullptr;
    stat[got] = '\0';
    const char* close = nullptr;
    for (const char* d = stat; *d; ++d)
        if (*d == ')') close = d;
    if (!close || close[1] != ' ' || close[2] == '\0') return nullptr;
    return close + 2;
}

// How long a keeper told to end may take to end its program and all it
// started (milliseconds, as a rule) before its whole group is killed.
constexpr std::chrono::seconds kKeeperGrace{2};

// How long a keeper told to end that is still at work (not stopped) is given
// before its whole group is killed: killed outright, it would leave the
// children that left the group running, and ending a deep tree of them takes
// it a look at every process for each level.
constexpr std::chrono::seconds kKeeperAtWorkGrace{30};

// The parent's number in the `fields` procStatFields read ("S 1234 ..."); 0
// when they hold none.
pid_t statParent(const char* fields) {
    pid_t parent = 0;
    if (fields && fields[0] != '\0' && fields[1] == ' ')
        for (const char* d = fields + 2; *d >= '0' && *d <= '9'; ++d) parent = parent * 10 + (*d - '0');
    return parent;
}

// The process group's number in the `fields` procStatFields read
// ("S 1234 1230 ..."); 0 when they hold none.
pid_t statGroup(const char* fields) {
    if (!fields || fields[0] == '\0' || fields[1] != ' ') return 0;
    const char* d = fields + 2;
    while (*d >= '0' && *d <= '9') ++d;
    if (*d != ' ') return 0;
    pid_t group = 0;
    for (++d; *d >= '0' && *d <= '9'; ++d) group = group * 10 + (*d - '0');
    return group;
}

// Whether the process `pid` is stopped (or traced), read from its /proc stat.
bool processStopped(pid_t pid) {
    char stat[kStatSize];
    const char* fields = procStatFields(pid, stat);
    return fields && (fields[0] == 'T' || fields[0] == 't');
}

// Whether the keeper `pid` ended (not reaped) within `grace`.
bool keeperEndsWithin(int pidFd, pid_t pid, std::chrono::steady_clock::duration grace) {
    if (pidFd >= 0) return pidFdEndsWithin(pidFd, grace);
    // Without a pidfd (before Linux 5.3): looked at every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(10'000);
    }
}

// Whether the keeper `pid`, told to end, ends before it is found stopped or
// the grace for one at work has passed (looked at every 100 ms).
bool keeperAtWorkEnds(int pidFd, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kKeeperAtWorkGrace - kKeeperGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (processStopped(pid)) return false;
        if (keeperEndsWithin(pidFd, pid, std::chrono::milliseconds(100))) return true;
    }
    return false;
}

// Calls `visit(number)` for each entry of `folder` named by a number (the
// processes in /proc, the descriptors in /proc/self/fd). Made of system calls
// only: the keeper below runs in a child of a threaded process, where nothing
// may allocate.
template <typename Visit>
void forEachNumberIn(const char* folder, Visit visit) {
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char entries[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), length (2), type (1), name.
            unsigned short length = 0;
            std::memcpy(&length, entries + at + 16, sizeof length);
            const char* name = entries + at + 19;
            at += length;
            if (length == 0) break;
            long number = 0;
            const char* c = name;
            for (; *c >= '0' && *c <= '9' && number < INT_MAX; ++c) number = number * 10 + (*c - '0');
            if (*c == '\0' && c != name && number != dir) visit(static_cast<int>(number));
        }
    }
    ::close(dir);
}

// Kills every child of the calling process (each process whose parent it is,
// ended ones not yet reaped included); their count.
int killChildrenOfSelf() {
    const pid_t self = ::getpid();
    int children = 0;
    forEachNumberIn("/proc", [self, &children](int pid) {
        if (pid <= 0 || pid == self) return;
        char stat[kStatSize];
        if (statParent(procStatFields(pid, stat)) == self) {
            ::kill(pid, SIGKILL);
            ++children;
        }
    });
    return children;
}

// Closes every descriptor from 3 on but `keep`: the keeper never execs, so
// the service's own (its sockets, close-on-exec or not) would stay open as
// long as the program runs, and a connection the service closed would not end.
void closeDescriptorsBut(int keep) {
    const auto closeRange = [](unsigned first, unsigned last) {
#ifdef SYS_close_range
        return first > last || ::syscall(SYS_close_range, first, last, 0) == 0;
#else
        return false;
#endif
    };
    const unsigned kept = keep >= 3 ? static_cast<unsigned>(keep) : 0;
    if (kept == 0 ? closeRange(3, ~0U) : closeRange(3, kept - 1) && closeRange(kept + 1, ~0U)) return;
    // Without close_range (before Linux 5.9): the open ones, as /proc lists them.
    forEachNumberIn("/proc/self/fd", [keep](int fd) {
        if (fd >= 3 && fd != keep) ::close(fd);
    });
}

// Ends every descendant of the calling process and reaps it; `program`'s
// wait status goes to `programStatus` when it is among them. The caller is
// their subreaper: a child killed hands its own children to it, so the next
// round finds them, and no children left means no descendants left.
// Each child killed in a round is reaped before the next look at /proc: a
// look for every child would cost the square of their number (a program that
// left two thousand children running took 39 s to end, now 3 s).
void endDescendants(pid_t program, int& programStatus) {
    for (;;) {
        const int killed = killChildrenOfSelf();
        for (int left = killed > 0 ? killed : 1; left > 0;) {
            int status = 0;
            const pid_t reaped = ::waitpid(-1, &status, 0);
            if (reaped < 0) {
                if (errno == EINTR) continue;
                return;  // none left
            }
            if (reaped == program) programStatus = status;
            --left;
        }
    }
}

// The keeper: the runner's child, which starts the program and outlives it
// as the subreaper of everything the program starts. A child that leaves
// the program's process group (setsid, a double fork) still stays below the
// keeper, so the keeper ends it at the program's end, at the time limit, at
// the stop and with the service (SIGTERM, also as its parent-death signal).
// It exits as the program did, or by SIGKILL when the program did not exit
// or was stopped. Only system calls: it is a child of a threaded process.
[[noreturn]] void runKeeper(char* const* args, char* const* env, const char* workDir, int outFd,
                            const sigset_t& programMask) {
    const pid_t keeper = ::getpid();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &plain, nullptr);  // an ignored SIGCHLD would reap the children itself
    ::sigaction(SIGTERM, &plain, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    closeDescriptorsBut(outFd);
    const pid_t program = ::fork();
    if (program < 0) ::_exit(127);
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != keeper) ::_exit(127);
        if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
        ::sigprocmask(SIG_SETMASK, &programMask, nullptr);
        if (workDir && ::chdir(workDir) != 0) ::_exit(127);
        ::execvpe(args[0], args, env);
        ::_exit(127);
    }
    if (outFd >= 0) ::close(outFd);  // the program's end closes the output, not the keeper's
    sigset_t waits;
    sigemptyset(&waits);
    sigaddset(&waits, SIGCHLD);
    sigaddset(&waits, SIGTERM);
    int programStatus = 0;
    bool programEnded = false;
    bool stopped = false;
    while (!programEnded && !stopped) {
        // Children handed over meanwhile are reaped as they end.
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped == program) {
                programStatus = status;
                programEnded = true;
            }
        }
        if (programEnded || (reaped < 0 && errno == ECHILD)) break;
        siginfo_t info;
        if (::sigwaitinfo(&waits, &info) == SIGTERM) stopped = true;
    }
    endDescendants(program, programStatus);
    if (!stopped && WIFEXITED(programStatus)) ::_exit(WEXITSTATUS(programStatus));
    ::kill(keeper, SIGKILL);
    ::_exit(127);
}

// One look over /proc: the processes by their parents, and those ended but
// not reaped yet.
struct ProcessLook {
    std::unordered_multimap<pid_t, pid_t> childrenOf;
    std::unordered_set<pid_t> ended;
    std::unordered_set<pid_t> present;  // all of them

    void take() {
        childrenOf.clear();
        ended.clear();
        present.clear();
        forEachNumberIn("/proc", [this](int pid) {
            char stat[kStatSize];
            const char* fields = procStatFields(pid, stat);
            const pid_t parent = statParent(fields);
            if (parent <= 0) return;
            present.insert(pid);
            childrenOf.emplace(parent, pid);
            if (fields[0] == 'Z' || fields[0] == 'X') ended.insert(pid);
        });
    }
};

// Kills `pid` through a pidfd opened before its parent is read again, when
// that parent is in `parents`: a number reused meanwhile is spared. True
// when it was signalled.
bool killIfChildOf(pid_t pid, const std::unordered_set<pid_t>& parents) {
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) {
        if (errno != ENOSYS) return false;  // gone meanwhile
        return ::kill(pid, SIGKILL) == 0;
    }
    char stat[kStatSize];
    const bool below = parents.count(statParent(procStatFields(pid, stat))) > 0;
    const bool killed = below && ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0;
    ::close(pidFd);
    return killed;
}

// Kills the roots `takeRoots(look)` gives for each look over /proc (it
// kills them itself, and gives back those still alive: children of one
// subreaper) and every process below them, round after round until none is
// left alive or `grace` has passed; the number of processes killed. The
// subreaper stays alive meanwhile and takes the children of those killed,
// so the next round finds them among its own, where one gone would hand its
// setsid children to one further up. A fork racing a round is refused by
// the kernel once its parent has SIGKILL pending, or hands the new child to
// the subreaper. With `untilReaped` the rounds go on until every process
// killed is gone (reaped), not only dead: the subreaper reaps them as they
// come, and one that ends after the last look would be left a zombie.
template <typename TakeRoots>
size_t killTreesBelow(TakeRoots takeRoots, std::chrono::steady_clock::duration grace, bool untilReaped = false) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    ProcessLook look;
    std::vector<pid_t> below;
    std::unordered_set<pid_t> tree;
    std::unordered_set<pid_t> killed;
    for (;;) {
        look.take();
        below = takeRoots(look, killed);
        const size_t roots = below.size();
        tree.clear();
        tree.insert(below.begin(), below.end());
        for (size_t at = 0; at < below.size(); ++at) {
            const auto [first, last] = look.childrenOf.equal_range(below[at]);
            for (auto it = first; it != last; ++it)
                if (tree.insert(it->second).second) below.push_back(it->second);
        }
        size_t alive = roots;
        for (size_t at = roots; at < below.size(); ++at) {
            const pid_t pid = below[at];
            if (look.ended.count(pid) > 0) continue;
            ++alive;
            if (killIfChildOf(pid, tree)) killed.insert(pid);
        }
        const bool reaped = !untilReaped || std::none_of(killed.begin(), killed.end(), [&](pid_t pid) {
            return look.present.count(pid) > 0;
        });
        if ((alive == 0 && reaped) || std::chrono::steady_clock::now() >= deadline) return killed.size();
        ::usleep(1000);  // those killed take a moment to exit
    }
}

// The service's own children, the keepers of its programs, from their fork
// until reaped. Whatever else has the service for its parent, outside its
// process group, was handed to it (their subreaper) by a keeper that died.
struct OwnChildren {
    std::mutex mutex;
    std::unordered_set<pid_t> pids;
};

OwnChildren& ownChildren() {
    static OwnChildren* own = new OwnChildren;  // kept until exit: programs may end during it
    return *own;
}

// Ends (and reaps) every process handed to the service by a keeper that
// died before it ended them, killed outright by its program say (`kill -9
// $PPID`, `kill -9 0`), with all below them; their count. Each child of the
// service is read again under the list's lock through a pidfd, so that a
// keeper just started or just reaped, or a number reused, is never taken
// for one. The shells of runCommand and readCommand run in the service's
// own process group and are waited for by their callers: never touched.
size_t endOrphans(std::chrono::steady_clock::duration grace) {
    const pid_t self = ::getpid();
    const pid_t ownGroup = ::getpgrp();
    OwnChildren& own = ownChildren();
    const auto takeOrphans = [&](const ProcessLook& look, std::unordered_set<pid_t>& killed) {
        std::vector<pid_t> alive;
        std::lock_guard<std::mutex> lock(own.mutex);
        const auto [first, last] = look.childrenOf.equal_range(self);
        for (auto it = first; it != last; ++it) {
            const pid_t pid = it->second;
            if (own.pids.count(pid) > 0) continue;
            const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidFd < 0) continue;  // gone meanwhile (or no pidfd: nothing is taken on a guess)
            char stat[kStatSize];
            const char* fields = procStatFields(pid, stat);
            if (fields && statParent(fields) == self && statGroup(fields) != ownGroup) {
                if (fields[0] == 'Z' || fields[0] == 'X') {
                    int status = 0;
                    ::waitpid(pid, &status, WNOHANG);
                } else if (::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0) {
                    killed.insert(pid);
                    alive.push_back(pid);
                }
            }
            ::close(pidFd);
        }
        return alive;
    };
    return killTreesBelow(takeOrphans, grace, true);
}

}  // namespace

// Kills every process below the keeper `keeper` from outside it (the runner
// does this for a keeper that will not end its program's tree itself: one
// stopped by the program, or still at work at its grace), round after round
// until none is left alive or `grace` has passed. The keeper is left alive
// meanwhile: as their subreaper it takes the children of those killed.
void killKeeperTree(pid_t keeper, std::chrono::steady_clock::duration grace) {
    const std::unordered_set<pid_t> parents{keeper};
    const auto takeChildren = [&](const ProcessLook& look, std::unordered_set<pid_t>& killed) {
        std::vector<pid_t> alive;
        const auto [first, last] = look.childrenOf.equal_range(keeper);
        for (auto it = first; it != last; ++it) {
            if (look.ended.count(it->second) > 0) continue;
            alive.push_back(it->second);
            if (killIfChildOf(it->second, parents)) killed.insert(it->second);
        }
        return alive;
    };
    killTreesBelow(takeChildren, grace);
}

namespace {

// Runs `argv` under a keeper (runKeeper) in a process group of its own at
// normal scheduling; past the time limit the keeper ends it (kTimedOut).
int spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // Made before the fork: the child of a threaded process may not
    // allocate (another thread may hold the allocator's lock).
    std::vector<char*> args = execArguments(argv);
    const std::string mark = newProgramMark();
    std::string markEntry = std::string(kProgramMark) + "=" + mark;
    const std::vector<char*> env = programEnvironment(markEntry);
    const char* workDir = options.workDir ? options.workDir->c_str() : nullptr;
    int fds[2] = {-1, -1};
    if (options.output && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The keeper takes SIGTERM and SIGCHLD as they come (sigwaitinfo), from
    // its first instruction on: a stop that comes before it is ready waits.
    // SIGHUP stays blocked in it: a service killed while the program keeps
    // its keeper stopped orphans the group, which the kernel then hangs up,
    // and a keeper gone that way would hand all below it to PID 1 rather
    // than leave it to the next start.
    sigset_t keeperMask;
    sigemptyset(&keeperMask);
    sigaddset(&keeperMask, SIGCHLD);
    sigaddset(&keeperMask, SIGTERM);
    sigaddset(&keeperMask, SIGHUP);
    sigset_t threadMask;
    ::pthread_sigmask(SIG_BLOCK, &keeperMask, &threadMask);
    const pid_t parent = ::getpid();
    OwnChildren& own = ownChildren();
    std::unique_lock<std::mutex> listing(own.mutex);
    // What a keeper killed outright leaves comes back to the service
    // (endOrphans), not to PID 1. Set per process, at each start: cheap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // its own group, so a leftover of a killed service is found at the next start
        // Ends the program with the thread that waits for it (a kill of the service too).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        useNormalScheduling();
        if (options.output) ::close(fds[0]);
        runKeeper(args.data(), env.data(), workDir, options.output ? fds[1] : -1, threadMask);
    }
    if (pid > 0) own.pids.insert(pid);
    listing.unlock();
    ::pthread_sigmask(SIG_SETMASK, &threadMask, nullptr);
    if (pid < 0) {
        if (options.output) { ::close(fds[0]); ::close(fds[1]); }
        return -1;
    }
    ::setpgid(pid, pid);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    childGroupStarted(pid, stopFd, mark);
    const bool limited = options.limitSeconds > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.limitSeconds);
    int outFd = -1;
    if (options.output) {
        ::close(fds[1]);
        outFd = fds[0];
        ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    }
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const EProgramEnd end = waitProgramEnd(pidFd, stopFd, outFd, options.output, deadline, limited);
    const bool timedOut = end == EProgramEnd::TimedOut;
    if (end != EProgramEnd::Ended) {
        // The keeper ends the program and all it started (continued: the
        // program may have stopped it). One that does not within the grace
        // and is found stopped again goes with its whole group, so the wait
        // ends at the limit or the stop plus the grace; one still at work
        // ending a large tree is given longer.
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        bool keeperEnded = keeperEndsWithin(pidFd, pid, kKeeperGrace);
        if (!keeperEnded && !processStopped(pid)) {
            spdlog::warn("program {}: still ending its children after {} s, given up to {} s", argv[0],
                         kKeeperGrace.count(), kKeeperAtWorkGrace.count());
            keeperEnded = keeperAtWorkEnds(pidFd, pid);
            if (!keeperEnded)
                spdlog::warn("program {}: its children not ended within {} s, killed from outside", argv[0],
                             kKeeperAtWorkGrace.count());
        }
        if (!keeperEnded) {
            killKeeperTree(pid, kKeeperGrace);
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    if (pidFd >= 0) ::close(pidFd);
    // Its end waited for without reaping it: until reaped its number cannot
    // name another group, so a stop meanwhile reaches only this one.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // The keeper left nothing running; whatever is still in its group (a
    // keeper killed outright) goes now rather than outlive the job.
    ::kill(-pid, SIGKILL);
    // What it wrote before its end waits in the pipe; the killed group
    // writes nothing more, so this read ends.
    if (outFd >= 0) {
        readAvailable(outFd, *options.output);
        ::close(outFd);
    }
    childGroupEnded(pid);
    if (stopFd >= 0) ::close(stopFd);
    int status = 0;
    pid_t waited;
    listing.lock();
    do {
        waited = ::waitpid(pid, &status, 0);  // it has ended: at once
    } while (waited < 0 && errno == EINTR);
    own.pids.erase(pid);
    listing.unlock();
    // A keeper that did not exit of itself (killed by its program, say) may
    // have handed the program's children to the service.
    if (waited == pid && WIFSIGNALED(status)) {
        if (const size_t ended = endOrphans(kKeeperGrace); ended > 0)
            spdlog::warn("program {}: its keeper was killed, ended {} processes it left running", argv[0], ended);
    }
    if (timedOut) return kTimedOut;
    if (waited < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output, int limitSeconds) {
    if (output) output->clear();
    if (argv.empty()) return -1;
    if (isPcRoot()) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + shellQuote(a);
        record(line);
        if (!isHarmlessRead(argv)) return 0;
    }
    return spawnProgram(argv, {.output = output, .limitSeconds = limitSeconds});
}

int runPlacedProgram(const std::vector<std::string>& argv, std::string* output) {
    if (output) output->clear();
    if (argv.empty()) return -1;
    return spawnProgram(argv, {.output = output});
}

int runPackageProgram(const std::vector<std::string>& argv, const std::string& workDir, int limitSeconds) {
    if (argv.empty()) return -1;
    if (isPcRoot()) {
        std::string line = "cd " + shellQuote(workDir) + " &&";
        for (const auto& a : argv) line += " " + shellQuote(a);
        record(line);
    }
    return spawnProgram(argv, {.workDir = &workDir, .limitSeconds = limitSeconds});
}

std::vector<std::string> recordedCommands() { return readPlatformRecord(kLogName); }

std::string shellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace platform
