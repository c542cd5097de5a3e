#include "platform/ShellRunner.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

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

int spawnProgram(const std::vector<std::string>& argv, std::string* output) {
    // Made before the fork: the child of a threaded process may not
    // allocate (another thread may hold the allocator's lock).
    std::vector<char*> args = execArguments(argv);
    int fds[2] = {-1, -1};
    if (output && ::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        if (output) { ::close(fds[0]); ::close(fds[1]); }
        return -1;
    }
    if (pid == 0) {
        if (output) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        useNormalScheduling();
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (output) {
        ::close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output) {
    if (output) output->clear();
    if (argv.empty()) return -1;
    if (isPcRoot()) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + shellQuote(a);
        record(line);
        if (!isHarmlessRead(argv)) return 0;
    }
    return spawnProgram(argv, output);
}

int runPlacedProgram(const std::vector<std::string>& argv, std::string* output) {
    if (output) output->clear();
    if (argv.empty()) return -1;
    return spawnProgram(argv, output);
}

int runPackageProgram(const std::vector<std::string>& argv, const std::string& workDir, int limitSeconds) {
    if (argv.empty()) return -1;
    if (isPcRoot()) {
        std::string line = "cd " + shellQuote(workDir) + " &&";
        for (const auto& a : argv) line += " " + shellQuote(a);
        record(line);
    }
    // Made before the fork: the child of a threaded process may not allocate.
    std::vector<char*> args = execArguments(argv);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setpgid(0, 0);  // its own group, so a timeout ends its children too
        useNormalScheduling();
        if (::chdir(workDir.c_str()) != 0) ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    bool timedOut = false;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd wait{pidFd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&wait, 1, limitSeconds * 1000);
        } while (ready < 0 && errno == EINTR);
        ::close(pidFd);
        timedOut = ready == 0;
    }
    if (timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (timedOut) return kTimedOut;
    if (waited < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
