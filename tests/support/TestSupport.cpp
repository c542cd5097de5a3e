/*
 * Gives tests a temporary data root, loopback sockets, file helpers and child processes whose
 * output goes to a file. ChildProcess forks the program and finds text by polling that file;
 * ZelvoProcess adds the service's arguments and environment and reads its ports from the output.
 * The waits look at the output and at the process in turn, so a program that dies ends a wait
 * early. The rest reads kernel figures from /proc and `ss`, to show what a process or a socket is
 * doing.
 */
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/DeviceRoot.h"

namespace zelvotest {

TempRoot::TempRoot() {
    // Kept so that the destructor can put it back; nested roots must therefore end in reverse
    // order.
    m_previous = platform::dataRoot();
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-root-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    platform::setDataRootForTesting(m_path);
}

TempRoot::~TempRoot() {
    // The former root is set again before the folder goes, so code in this process is not pointed
    // at a removed folder.
    platform::setDataRootForTesting(m_previous);
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// The socket is closed before the number is returned, so another program may take the port before
// the caller binds it.
int freePort(int sockType) {
    int fd = ::socket(AF_INET, sockType, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then tells which port it took.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void resetOnClose(int fd) {
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset
    // instead of the normal end of a connection.
    const linger reset{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// The caller owns the returned descriptor. `port` is written only on success; on failure the
// result is -1 and nothing stays open.
int listenOnLoopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(where.sin_port);
    return fd;
}

namespace {

// The first socket `ss` lists for `filter` (TCP, numeric, no header): its
// state and its two queues; an empty state when it lists none.
struct SSocketQueues {
    std::string state;
    long received = -1;
    long sent = -1;
};
SSocketQueues firstTcpSocket(const std::string& options, const std::string& filter) {
    // The filter is quoted to reach `ss` as one argument, since it holds spaces.
    const std::string command = "ss -Htn" + options + " '" + filter + "'";
    std::string listing;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out)) listing += buffer;
        ::pclose(out);
    }
    std::istringstream fields(listing);
    SSocketQueues socket;
    // With an empty listing the first read fails and the other two leave their -1 untouched.
    fields >> socket.state >> socket.received >> socket.sent;
    return socket;
}

}  // namespace

long listenBacklogOf(int port) {
    // For a listening socket `ss` shows the backlog's limit in the second queue column, not bytes
    // waiting to be sent.
    const SSocketQueues listener = firstTcpSocket("l", "sport = :" + std::to_string(port));
    return listener.state == "LISTEN" ? listener.sent : -1;
}

long unreadBytesOf(int port, int peerPort) {
    const SSocketQueues socket =
        firstTcpSocket("", "sport = :" + std::to_string(port) + " and dport = :" + std::to_string(peerPort));
    // For an established connection the first queue holds the bytes the kernel has received and
    // the program on `port` has not read yet.
    return socket.state == "ESTAB" ? socket.received : -1;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t countOccurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Goes on one character after each match, so overlapping ones count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::optional<uint64_t> processIoCount(pid_t pid, const std::string& field) {
    std::ifstream io(pid ? "/proc/" + std::to_string(pid) + "/io" : "/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Each line is a name with its colon, then a number, so `field` must carry the colon too, as
    // in "rchar:". A `pid` of 0 means this process.
    while (io >> key >> value)
        if (key == field) return value;
    return std::nullopt;
}

std::vector<std::string> packagesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be read gives an empty list, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && name.find("zip") != std::string::npos) names.push_back(name);
    }
    // Directory order is not defined; sorting lets tests compare the names directly.
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t zlibCrc(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Written beside it and renamed over it: a reader (the service's threads,
    // a running service) sees the old content or the new, never half of it.
    static std::atomic<unsigned> serial{0};
    // The process id and the counter keep two writers of the same path from sharing a temporary
    // file. It lies in the target's own folder because a rename cannot cross file systems.
    const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    {
        // The inner block closes the file before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw std::runtime_error("cannot write " + temp);
    }
    std::filesystem::rename(temp, path);
}

void writeDeviceFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Written in place, unlike writeFile(): an existing file keeps its inode and no temporary file
    // shows up beside it, but a reader may meet half the content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

ChildProcess::ChildProcess(const std::string& outFile, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : m_outFile(outFile) {
    // Emptied before the fork: a second run with the same file must never
    // show the first run's output to a waiting test.
    writeFile(m_outFile, "");
    // Arguments and environment are made before the fork: the child of a
    // threaded test may not allocate (another thread may hold the lock).
    std::vector<std::string> args = argv;
    std::vector<std::string> settings = env;
    std::vector<char*> pointers;
    // The pointers refer into `args`, which must not change size from here on. execve() searches
    // no PATH, so the first argument has to be a path.
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        // An inherited variable that `env` sets too is left out; with both in the list, the
        // program might find the old value.
        bool replaced = false;
        for (const auto& setting : settings)
            replaced = replaced || std::string_view(setting).substr(0, setting.find('=')) == name;
        if (!replaced) environment.push_back(*e);
    }
    for (auto& setting : settings) environment.push_back(setting.data());
    environment.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // Between fork and exec the child makes system calls only. If the program cannot be run,
        // _exit() ends the child with 127 without running the test's own exit handlers or flushing
        // its copied buffers.
        int fd = ::open(m_outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execve(pointers[0], pointers.data(), environment.data());
        ::_exit(127);
    }
}

namespace {

std::vector<std::string> zelvoArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZELVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// Tests run many services side by side: normal scheduling unless a test asks
// for real-time scheduling itself.
namespace {

std::vector<std::string> zelvoEnvironment(const std::string& root, const std::vector<std::string>& settings) {
    // The host TCP port, the web API's and the metrics' are ones the kernel
    // picks, not 9999, 8080, 9080 or the next free one above: no other
    // program's connections reach a test's service or share its count of
    // connections per sender. A test's own setting wins.
    std::vector<std::string> environment;
    for (const std::string& entry :
         {"ZELVO_ROOT=" + root,
          std::string("ZELVO_REALTIME=") + (std::getenv("ZELVO_REALTIME") ? std::getenv("ZELVO_REALTIME") : "0"),
          std::string("ZELVO_METRICS_PORT=0"), std::string("ZELVO_TCP_PORT=0"), std::string("ZELVO_HTTP_PORT=0")}) {
        // The name keeps its "=", so a setting for a longer name that merely begins alike does not
        // replace the default.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(settings.begin(), settings.end(), [&](const std::string& s) { return s.rfind(name, 0) == 0; }))
            environment.push_back(entry);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

}  // namespace

ZelvoProcess::ZelvoProcess(const std::string& root, const std::vector<std::string>& args,
                           const std::vector<std::string>& settings)
    : ChildProcess(root + "/zelvo.out", zelvoArgv(args), zelvoEnvironment(root, settings)) {}

int ZelvoProcess::metricsPort() {
    static const std::regex kLine(": metrics on [^ :]+:(\\d+)");
    if (m_metricsPort > 0) return m_metricsPort;
    std::smatch match;
    // Declared outside the lambda because `match` holds iterators into this string.
    std::string out;
    if (!waitUntil([&] {
            out = output();
            return std::regex_search(out, match, kLine) || !running();
        }) ||
        !std::regex_search(out, match, kLine))
        return -1;
    m_metricsPort = std::stoi(match[1]);
    return m_metricsPort;
}

// Works like metricsPort() but keeps nothing: each call searches the output again.
int ZelvoProcess::webPort(std::chrono::milliseconds timeout) {
    static const std::regex kLine("CHttpServerThread: listening on port (\\d+)");
    std::smatch match;
    std::string out;
    if (!waitUntil(
            [&] {
                out = output();
                return std::regex_search(out, match, kLine) || !running();
            },
            timeout) ||
        !std::regex_search(out, match, kLine))
        return -1;
    return std::stoi(match[1]);
}

ChildProcess::~ChildProcess() {
    // A process already waited for is left alone, as its id may belong to another by now. The wait
    // after the kill leaves no zombie.
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

// Keeps what was read and fetches only the rest: with 100 bytes held and a file of 250, it reads
// 150. The mutex guards that copy, as several threads may ask at once.
std::string ChildProcess::output() const {
    std::lock_guard<std::mutex> lock(m_readMutex);
    const int fd = ::open(m_outFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_read.clear();
        m_readInode = 0;
        return {};
    }
    struct stat now {};
    // The output only grows while the file is the same; anything else is
    // read from the start again.
    if (::fstat(fd, &now) != 0 || now.st_ino != m_readInode || static_cast<std::size_t>(now.st_size) < m_read.size()) {
        m_read.clear();
        // A file replaced by a rename has another inode, which shows that the kept text belongs to
        // the old one.
        m_readInode = now.st_ino;
    }
    char buffer[1 << 16];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(m_read.size()))) > 0;)
        m_read.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return m_read;
}

// Reads the file directly, without the kept copy or its lock. An offset at or beyond the end gives
// an empty string.
std::string ChildProcess::outputFrom(std::size_t offset) const {
    std::ifstream in(m_outFile, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t ChildProcess::outputSize() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(m_outFile, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

bool ChildProcess::running() {
    if (m_exited) return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_exited = true;
        // waitpid() hands out the status of an ended process only once, so it is stored here for
        // waitExit().
        m_status = status;
        return false;
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    // The output only grows: each look reads what came since the last one,
    // with the tail of it where `text` may have begun.
    std::size_t from = 0;
    const auto found = [&] {
        const std::string more = outputFrom(from);
        if (more.find(text) != std::string::npos) return true;
        // Keeps the last text.size() - 1 characters for the next look: with a `text` of 5 and 12
        // new characters, `from` moves on by 8 and 4 are read again.
        if (more.size() >= text.size()) from += more.size() - text.size() + 1;
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (found()) return true;
        // The text may have been written between the look above and the exit, so the output is
        // searched once more.
        if (!running()) return found();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A last line whose end is not written yet is returned too, so a caller may see only part of it.
std::vector<std::string> ChildProcess::outputLines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

bool ChildProcess::waitForLines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (outputLines(text).size() >= count) return true;
        // As in waitForOutput(), lines written just before the exit still count.
        if (!running()) return outputLines(text).size() >= count;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Reads the stamp as local time. A line that does not begin with all seven numbers gives the
// clock's epoch.
std::chrono::system_clock::time_point logLineTime(const std::string& line) {
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
        return {};
    // tm counts years from 1900 and months from 0, so March, written as 3, becomes 2. The -1 below
    // lets mktime() find out whether summer time applies.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millis);
}

void ChildProcess::signal(int sig) {
    if (m_pid > 0 && !m_exited) ::kill(m_pid, sig);
}

// The result is -1 on a time-out and also when a signal ended the process. A time-out leaves the
// process running.
int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool stopProcess(pid_t pid, std::chrono::milliseconds timeout) {
    // kill() returns before the threads have stopped, so their states are polled below. The caller
    // has to send SIGCONT to let the process go on.
    if (::kill(pid, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    return waitUntil(
        [&] {
            // A thread ends its system call before it stops: each must show it.
            bool stopped = false;
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(tasks, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                const std::string stat = readFile((it->path() / "stat").string());
                // The thread's name stands in brackets and may itself hold ") ", so the last one
                // counts: in "12 (a) b) T 1" the state is T.
                const auto state = stat.rfind(") ");
                if (state == std::string::npos || state + 2 >= stat.size()) continue;  // gone meanwhile
                const char c = stat[state + 2];
                // T is stopped and t is held by a tracer. Ended threads (Z, X) are passed over;
                // one in any other state means another look.
                if (c == 'T' || c == 't')
                    stopped = true;
                else if (c != 'Z' && c != 'X')
                    return false;
            }
            // Still false when no stopped thread was seen, as when the folder could not be read.
            return stopped;
        },
        timeout);
}

namespace {

// The sum of the given context-switch counts of this process's threads that
// bear `name`.
long switchCounts(const std::string& name, std::initializer_list<const char*> fields) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        // The kernel keeps at most 15 characters of a thread's name, so a longer `name` matches
        // nothing.
        if (taskName != name) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            // Matched at the start of the line only, because "voluntary_ctxt_switches:" is also
            // the tail of "nonvoluntary_ctxt_switches:".
            for (const char* field : fields)
                if (line.rfind(field, 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

}  // namespace

// Counts run from each thread's start, so a test compares two readings; a thread that ended in
// between takes its share out of the sum.
long threadSwitches(const std::string& name) {
    return switchCounts(name, {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"});
}

// Voluntary switches are those where the thread gave up the processor itself, as when it waits;
// being preempted does not count here.
long threadBlocks(const std::string& name) { return switchCounts(name, {"voluntary_ctxt_switches:"}); }

}  // namespace zelvotest
