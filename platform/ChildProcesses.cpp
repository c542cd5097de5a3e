#include "platform/ChildProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace platform {
namespace {

struct Groups {
    std::mutex mutex;
    std::string recordFile;
    struct Running {
        unsigned long long start = 0;  // the leader's start time
        int stopFd = -1;               // its waiter's, -1 when none
        std::string mark;              // what its processes carry (kProgramMark)
    };
    std::map<pid_t, Running> running;  // by group
};

// Tells a keeper to end its program and all it started: continued as well,
// since a stopped keeper takes no signal but SIGKILL.
bool askKeeperToEnd(pid_t keeper) {
    if (::kill(keeper, SIGTERM) != 0) return false;
    ::kill(keeper, SIGCONT);
    return true;
}

Groups& groups() {
    static Groups* g = new Groups;  // kept until exit: jobs may end children during it
    return *g;
}

// The real system's view, also on a PC data root: the children are real.
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// Field 22 of /proc/<pid>/stat (clock ticks since boot); 0 when gone. Its
// state (field 3) into `state`, when given.
unsigned long long startTimeOf(pid_t pid, char* state = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    if (state && close + 2 < text.size()) *state = text[close + 2];
    std::string field;
    // Fields 3 to 21, then the start time.
    for (int i = 3; i <= 21 && fields >> field; ++i) {
    }
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// How long a leftover keeper told to end is given before its tree is
// killed from outside.
constexpr std::chrono::seconds kLeftoverGrace{2};

// Whether the process `pid` (not a child of ours) is gone within `grace`.
bool endsWithin(pid_t pid, std::chrono::steady_clock::duration grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        const bool ended = pidFdEndsWithin(pidFd, grace);
        ::close(pidFd);
        return ended;
    }
    // Without a pidfd (before Linux 5.3): looked at every 10 ms.
    for (;;) {
        char state = 0;
        if (startTimeOf(pid, &state) == 0 || state == 'Z' || state == 'X') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(10'000);
    }
}

// Rewritten whole on each change: a few lines, no sync (a reboot ends the
// children anyway, and the boot id tells).
void writeRecordLocked(const Groups& g) {
    if (g.recordFile.empty()) return;
    std::string text;
    if (!g.running.empty()) {
        const std::string boot = bootId();
        for (const auto& [group, running] : g.running)
            text += boot + " " + std::to_string(group) + " " + std::to_string(running.start) +
                    (running.mark.empty() ? "" : " " + running.mark) + "\n";
    }
    const std::string temporary = g.recordFile + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) ::rename(temporary.c_str(), g.recordFile.c_str());
}

// The mark (kProgramMark) in the environment of `pid`; "" when it has none
// or cannot be read (gone, ended, another user's).
std::string markOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(kProgramMark) + "=";
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return "";
}

// Kills every process (but this one) that carries one of `marks`, round
// after round while any is found alive, up to `grace`: a fork racing a round
// hands its mark on, so the next round finds the child. The marks found.
std::set<std::string> killMarkedProcesses(const std::set<std::string>& marks,
                                          std::chrono::steady_clock::duration grace) {
    std::set<std::string> found;
    if (marks.empty()) return found;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const pid_t self = ::getpid();
    for (;;) {
        int alive = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
            const auto pid = static_cast<pid_t>(std::stol(name));
            if (pid == self) continue;
            // Opened before the mark is read: a number reused meanwhile is spared.
            const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidFd < 0) continue;
            const std::string mark = markOf(pid);
            if (!mark.empty() && marks.count(mark) > 0 &&
                ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0) {
                found.insert(mark);
                ++alive;
            }
            ::close(pidFd);
        }
        if (alive == 0 || std::chrono::steady_clock::now() >= deadline) return found;
        ::usleep(1000);  // those killed take a moment to exit
    }
}

}  // namespace

std::string newProgramMark() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (errno != EINTR) break;
    }
    if (got < sizeof bytes) {
        // No random source: the time and the pid still make it this boot's own.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(bytes, &now, sizeof now);
        const pid_t pid = ::getpid();
        std::memcpy(bytes + sizeof now, &pid, sizeof pid);
    }
    static const char digits[] = "0123456789abcdef";
    std::string mark;
    for (unsigned char b : bytes) {
        mark += digits[b >> 4];
        mark += digits[b & 15];
    }
    return mark;
}

bool pidFdEndsWithin(int pidFd, std::chrono::steady_clock::duration grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd end{pidFd, POLLIN, 0};
        const int ready = ::poll(&end, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) return ready > 0;
    }
}

void setChildRecordFile(const std::string& path) {
    Groups& g = groups();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.recordFile = path;
    writeRecordLocked(g);
}

int endLeftoverChildren(const std::string& recordFile) {
    std::ifstream in(recordFile);
    const std::string boot = bootId();
    int ended = 0;
    std::string line;
    std::set<std::string> marks;
    std::set<std::string> counted;  // the marks of the programs counted as ended
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string recordedBoot;
        long long group = 0;
        unsigned long long start = 0;
        if (!(fields >> recordedBoot >> group >> start) || recordedBoot != boot || group <= 1) continue;
        std::string mark;  // none in a record of an older service
        if (fields >> mark) marks.insert(mark);
        const auto pgid = static_cast<pid_t>(group);
        // A leader still alive must be the one recorded; without it the
        // number stays its group's while any member lives, so the group
        // found is the one left behind.
        char state = 0;
        const unsigned long long leaderStart = startTimeOf(pgid, &state);
        if (leaderStart != 0 && leaderStart != start) continue;
        // A keeper still running ends everything below it, also what left
        // the group; without it (or dead, not yet reaped) the group is what
        // is left to find.
        const bool keeperRuns = leaderStart != 0 && state != 'Z' && state != 'X';
        if (keeperRuns ? askKeeperToEnd(pgid) : ::kill(-pgid, SIGKILL) == 0) {
            ++ended;
            counted.insert(mark);
        }
        // One its program stops again and again never gets to it: what is
        // below it is killed from outside, then the keeper.
        if (keeperRuns && !endsWithin(pgid, kLeftoverGrace)) {
            killKeeperTree(pgid, kLeftoverGrace);
            ::kill(-pgid, SIGKILL);
            ::kill(pgid, SIGKILL);
        }
    }
    in.close();
    // What left a group whose keeper is gone: its mark tells it. A program
    // with nothing left but these counts too.
    for (const std::string& mark : killMarkedProcesses(marks, kLeftoverGrace))
        if (counted.count(mark) == 0) ++ended;
    ::unlink(recordFile.c_str());
    return ended;
}

void childGroupStarted(pid_t group, int stopFd, const std::string& mark) {
    const unsigned long long start = startTimeOf(group);
    Groups& g = groups();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.running[group] = {start, stopFd, mark};
    writeRecordLocked(g);
}

void childGroupEnded(pid_t group) {
    Groups& g = groups();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.running.erase(group);
    writeRecordLocked(g);
}

int endRunningChildren() {
    Groups& g = groups();
    std::lock_guard<std::mutex> lock(g.mutex);
    int ended = 0;
    // Each leader is the keeper of its program (platform/ShellRunner.cpp):
    // asked to stop, it ends the program and everything it started.
    for (const auto& [group, running] : g.running) {
        if (askKeeperToEnd(group)) ++ended;
        if (running.stopFd >= 0) ::eventfd_write(running.stopFd, 1);
    }
    return ended;
}

}  // namespace platform
