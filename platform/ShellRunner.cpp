#include "platform/ShellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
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
#include <sstream>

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

// Waits for the program's own end (its leader's, `pidFd`) while reading its
// output (`outFd`, -1 when not wanted, and set to -1 once closed); false
// when the deadline passed first. A child the program left running may hold
// the output open: the program's end is what counts, not the output's.
bool waitProgramEnd(int pidFd, int& outFd, std::string* output, std::chrono::steady_clock::time_point deadline,
                    bool limited) {
    for (;;) {
        pollfd waits[2];
        nfds_t count = 0;
        if (pidFd >= 0) waits[count++] = {pidFd, POLLIN, 0};
        if (outFd >= 0) waits[count++] = {outFd, POLLIN, 0};
        if (count == 0) return true;  // nothing to watch: the caller waits for the end itself
        int timeout = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        const int ready = ::poll(waits, count, timeout);
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;  // nothing left to wait on
        }
        bool ended = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (waits[i].revents == 0) continue;
            if (waits[i].fd == pidFd) {
                ended = true;
            } else if (!readAvailable(outFd, *output)) {
                ::close(outFd);
                outFd = -1;
            }
        }
        if (ended) return true;  // what it wrote is read once its group is gone
        // Without a pidfd the closed output stands for the end.
        if (pidFd < 0 && outFd < 0) return true;
    }
}

// fork/exec of `argv` in a process group of its own at normal scheduling;
// past the time limit the group is killed (kTimedOut).
int spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // Made before the fork: the child of a threaded process may not
    // allocate (another thread may hold the allocator's lock).
    std::vector<char*> args = execArguments(argv);
    const char* workDir = options.workDir ? options.workDir->c_str() : nullptr;
    int fds[2] = {-1, -1};
    if (options.output && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (options.output) { ::close(fds[0]); ::close(fds[1]); }
        return -1;
    }
    if (pid == 0) {
        ::setpgid(0, 0);  // its own group, so a time limit ends its children too
        // Dies with the thread that waits for it (a kill of the service too).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (options.output) ::dup2(fds[1], STDOUT_FILENO);
        useNormalScheduling();
        if (workDir && ::chdir(workDir) != 0) ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    childGroupStarted(pid);
    const bool limited = options.limitSeconds > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.limitSeconds);
    int outFd = -1;
    if (options.output) {
        ::close(fds[1]);
        outFd = fds[0];
        ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    }
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const bool timedOut = !waitProgramEnd(pidFd, outFd, options.output, deadline, limited);
    if (pidFd >= 0) ::close(pidFd);
    if (timedOut) ::kill(-pid, SIGKILL);
    // Its end waited for without reaping it: until reaped its number cannot
    // name another group, so a stop meanwhile kills only this one.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // Whatever the program started in its group ends with it, at its own end
    // as at the time limit: a child left running would outlive the job that
    // ran it and, once the group is no longer listed, the service too.
    ::kill(-pid, SIGKILL);
    // What it wrote before its end waits in the pipe; the killed group
    // writes nothing more, so this read ends.
    if (outFd >= 0) {
        readAvailable(outFd, *options.output);
        ::close(outFd);
    }
    childGroupEnded(pid);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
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
