#pragma once
// Helpers shared by every test binary: a temporary data root, free loopback
// ports, and the real `zelvo` executable run as a child process.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvotest {

// A fresh folder used as ZELVO_ROOT for the life of the object; removed after.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return m_path; }
    // The fixed device path as it lies under this root.
    std::string at(const std::string& fixedPath) const { return m_path + fixedPath; }

private:
    std::string m_path;
    std::string m_previous;
};

// Waits until `done()` holds, looking every few milliseconds; false after
// the time-out (long by default, for a loaded machine: the wait ends as soon
// as it is met). The looks space out from 2 to 10 ms while it does not hold:
// a condition met at once is seen at once, and a long wait (a start, a
// device timer) does not spend the shared cores on looking, which for many
// a condition means reading a log or asking the service over a connection.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

// The time a log line of the service's console carries ("[2024-05-01
// 12:00:00.123] ..."), as the system clock; the epoch when it has none.
std::chrono::system_clock::time_point logLineTime(const std::string& line);

// A port that was free on 127.0.0.1 a moment ago (SOCK_STREAM or SOCK_DGRAM).
// Another program may take it before it is used: a server a test starts
// listens on port 0 and names the port it bound instead.
int freePort(int sockType);
// A TCP listener on 127.0.0.1 at a port the kernel picks: its descriptor
// (the caller closes it) and `port`; -1 when it cannot listen.
int listenOnLoopback(int backlog, int& port);
// The kernel's queue of connections not yet accepted of the TCP listener on
// `port`, as `ss` shows it (its Send-Q); -1 when no listener is shown.
long listenBacklogOf(int port);
// The next close of the TCP socket `fd` resets the connection (unsent bytes
// go, the peer reads a reset) instead of ending its stream.
void resetOnClose(int fd);
// The bytes received and not read yet by the TCP socket on 127.0.0.1 `port`
// connected to `peerPort` (its Recv-Q); -1 when no such connection is shown.
long unreadBytesOf(int port, int peerPort);

std::string readFile(const std::string& path);
// How often `what` occurs in `text` (overlapping occurrences too).
size_t countOccurrences(const std::string& text, const std::string& what);
// A count of the I/O of process `pid` (0: this one) so far as the kernel
// keeps it: "rchar:" the bytes its read calls returned, "wchar:" those its
// write calls took; none when not shown.
std::optional<uint64_t> processIoCount(pid_t pid, const std::string& field);
// Names of the parameter packages in a folder (names holding "zip"), sorted.
std::vector<std::string> packagesIn(const std::string& dir);
// CRC-32 of the bytes as zlib computes it (a reference independent of ours).
uint32_t zlibCrc(const std::vector<uint8_t>& bytes);
// Replaces the file whole (written beside it, then renamed over it), making
// its folder first.
void writeFile(const std::string& path, const std::string& content);
// Rewrites a device file in place (its folder made first): the service keeps
// a device such as the fan's open, as it would the real one, and reads each
// change from the same open file.
void writeDeviceFile(const std::string& path, const std::string& content);

// Stops process `pid` (SIGSTOP) and waits until each of its threads is
// stopped, so that nothing it does goes on meanwhile; false when it cannot be
// signalled or does not stop within `timeout`.
bool stopProcess(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Context switches so far (voluntary and not) of this process's threads that
// bear `name`: a blocked thread that is left alone adds none.
long threadSwitches(const std::string& name);
// The times so far those threads blocked (voluntary switches): what a thread
// adds at each wait, and not the preemptions a busy machine adds while it
// runs.
long threadBlocks(const std::string& name);

// A program run as a child process, its standard output and error going to
// `outFile` (emptied first); `env` holds "NAME=value" settings added to the
// test's own environment. Killed (SIGKILL) if still running when the object
// goes.
class ChildProcess {
public:
    ChildProcess(const std::string& outFile, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {});
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The whole output so far. Each call reads only what came since the last
    // one: a wait that looks every few milliseconds at a log of megabytes
    // does not read, and allocate, all of it each time.
    std::string output() const;
    // The output from byte `offset` on (empty when there is no more): a wait
    // that looks again and again reads only what came since it began.
    std::string outputFrom(std::size_t offset) const;
    // How many bytes of output there are so far (a stat, not a read): grows while the process works.
    std::size_t outputSize() const;
    // Waits until the output contains `text`; false on time-out or exit. The
    // default time-outs are long because sanitizer builds start slowly on a
    // machine that runs the whole suite in parallel; waits end as soon as met.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The output's lines that contain `text`, oldest first.
    std::vector<std::string> outputLines(const std::string& text) const;
    // Waits until `count` lines contain `text`; false on time-out or exit.
    bool waitForLines(const std::string& text, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void signal(int sig);
    // Waits for the exit; returns the exit status, or -1 on time-out / signal death.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool running();

private:
    std::string m_outFile;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = 0;
    // The output read so far, and the file it came from (another run on the
    // same file empties it or puts a new one in its place).
    mutable std::mutex m_readMutex;
    mutable std::string m_read;
    mutable ino_t m_readInode = 0;
};

// Runs the built `zelvo` with the given arguments under `root`; its standard
// output and error go to "<root>/zelvo.out".
class ZelvoProcess : public ChildProcess {
public:
    // `settings`: more NAME=value entries of its environment.
    ZelvoProcess(const std::string& root, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& settings = {});
    // The port its metrics listener took, one the kernel picked (no other
    // program shares it), as its log names it; waits for that line (the
    // listener opens a few seconds after the start); -1 when it does not come.
    int metricsPort();
    // The port its web API took, as its "listening on port" line names it;
    // waits up to `timeout` for that line; -1 when it does not come.
    int webPort(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    int m_metricsPort = -1;
};

}  // namespace zelvotest
