/*
 * Runs a service binary as a child process on a temporary root and learns its state from the
 * console output it writes to a file there. start() makes the root and spawn() forks the child,
 * while restart() spawns again on the same root. The waits build on waitForOutput(), which hands
 * the whole file to a predicate on each poll. m_pid ties the methods together: it is positive
 * while a child has not been reaped and -1 otherwise, so whichever method reaps the child must
 * reset it.
 */
#include "bench/support/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/support/Loopback.h"

namespace bench {

namespace fs = std::filesystem;

std::string defaultServiceBinary(const char* argv0) {
    return (fs::path(argv0).parent_path().parent_path() / "zelvo").string();
}

ServiceProcess::~ServiceProcess() {
    stop();
    if (!m_root.empty() && !m_keepRoot) {
        // With an error_code, remove_all reports a failed removal there instead of throwing
        // filesystem_error, which would end the program from a destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
}

bool ServiceProcess::start(const std::string& binary, const std::vector<std::string>& args) {
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "zelvo not found at %s\n", binary.c_str());
        return false;
    }
    char rootTemplate[] = "/tmp/zelvo-bench-XXXXXX";
    if (!::mkdtemp(rootTemplate)) {
        std::perror("mkdtemp");
        return false;
    }
    // Set before the spawn, so the destructor removes the directory even when the fork fails.
    m_root = rootTemplate;
    return spawn(binary, args);
}

bool ServiceProcess::restart(const std::string& binary, const std::vector<std::string>& args) {
    if (m_root.empty()) return start(binary, args);
    // The old child has to be gone before spawn() moves its output file aside and overwrites
    // m_pid.
    stop();
    return spawn(binary, args);
}

bool ServiceProcess::spawn(const std::string& binary, const std::vector<std::string>& args) {
    const std::string outFile = m_root + "/zelvo.out";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child's environment is made before the fork: a child of a threaded
    // process may not allocate before its exec.
    // The host, web API and metrics ports are ones the kernel picks (the log
    // names them): no other program's clients reach them, nor ours another's
    // service.
    std::vector<std::string> settings = {"ZELVO_ROOT=" + m_root, "ZELVO_REALTIME=0", "ZELVO_TCP_PORT=0",
                                         "ZELVO_HTTP_PORT=0", "ZELVO_METRICS_PORT=0"};
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // The compared prefix takes in the '=': an inherited "ZELVO_ROOT=/x" matches on 11
        // characters and is dropped, while "ZELVO_ROOTS=1" stays. Left in, the inherited entry
        // would come before ours, and getenv commonly returns the first match.
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& s) {
            return entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0;
        });
        if (!replaced) environment.push_back(*e);
    }
    // These pointers aim into settings, which must not grow or change from here to the exec.
    for (std::string& s : settings) environment.push_back(s.data());
    environment.push_back(nullptr);

    // The last run's output goes aside: a wait for a line must not find it there.
    ::rename(outFile.c_str(), (outFile + ".1").c_str());
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execve(binary.c_str(), argv.data(), environment.data());
        // Reached only when execve fails. spawn() still returns true in the parent, so the failure
        // shows as a child that ended, which waitForOutput() reaps and reports as false.
        _exit(127);
    }
    m_pid = child;
    return true;
}

std::string ServiceProcess::output() const {
    if (m_root.empty()) return {};
    std::ifstream in(m_root + "/zelvo.out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServiceProcess::waitForOutput(const std::function<bool(const std::string&)>& ready,
                                   std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0) {
        // Asked before the child is checked, so a line from a process that has since ended still
        // counts, even with a zero timeout.
        if (ready(output())) return true;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            // The child is reaped now and its pid may be reused; -1 keeps stop() from signalling
            // another process.
            m_pid = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool ServiceProcess::waitForLine(const std::string& text, std::chrono::seconds timeout) {
    return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

void ServiceProcess::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGINT);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

double ServiceProcess::stopSeconds(double killAfter) {
    if (m_pid <= 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    ::kill(m_pid, SIGINT);
    for (;;) {
        // Polled every 5 ms, so the figure can run slightly past the real end. SIGKILL cannot be
        // caught, so the blocking wait after it needs no limit of its own.
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) break;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (waited > killAfter) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ServiceProcess::cpuSeconds() const {
    if (m_pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both figures are in clock ticks: 250 and 50 at 100 ticks a second give 3.0 s.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench

namespace bench {

int ServiceProcess::waitForTcpPort(const std::string& readyText, std::chrono::seconds timeout) {
    static const std::regex kPort("tcp listen port: (\\d+)");
    int port = -1;
    waitForOutput(
        [&](const std::string& out) {
            std::smatch match;
            // Both texts must be in the same reading of the output, in either order. "tcp listen
            // port: 45123" gives 45123.
            if (out.find(readyText) == std::string::npos || !std::regex_search(out, match, kPort)) return false;
            // match points into out, which lasts only for this call, so the number is taken here.
            port = std::stoi(match[1]);
            return true;
        },
        timeout);
    return port;
}

int startReadyService(ServiceProcess& service, const std::string& binary, int* udpPort) {
    using namespace std::chrono_literals;
    const int asked = freeLoopbackPort(SOCK_DGRAM);
    if (!service.start(binary, {std::to_string(asked)})) return -1;
    const int tcpPort = service.waitForTcpPort("setDeviceParamReady ready", 180s);
    if (tcpPort < 0) {
        std::fprintf(stderr, "the service did not get ready:\n%s\n", service.output().c_str());
        return -1;
    }
    if (udpPort) {
        static const std::regex line("host UDP port: (\\d+)");
        const std::string out = service.output();
        std::smatch match;
        *udpPort = std::regex_search(out, match, line) ? std::stoi(match[1]) : asked;
    }
    std::this_thread::sleep_for(5s);  // the start-up save is over
    return tcpPort;
}

namespace {

// The port in the first match of `line` (its first group); -1 when none comes in time.
int waitForLoggedPort(ServiceProcess& service, const std::regex& line, std::chrono::seconds timeout) {
    int port = -1;
    service.waitForOutput(
        [&](const std::string& out) {
            std::smatch match;
            if (!std::regex_search(out, match, line)) return false;
            port = std::stoi(match[1]);
            return true;
        },
        timeout);
    return port;
}

}  // namespace

int waitForHttpPort(ServiceProcess& service, std::chrono::seconds timeout) {
    static const std::regex kHttpPort("CHttpServerThread: listening on port (\\d+)");
    return waitForLoggedPort(service, kHttpPort, timeout);
}

int waitForMetricsPort(ServiceProcess& service, std::chrono::seconds timeout) {
    // The host part may hold no colon or blank: "metrics on localhost:9100" gives 9100.
    static const std::regex kMetricsPort("CPrometheusUpdateParamThread: metrics on [^:\\s]+:(\\d+)");
    return waitForLoggedPort(service, kMetricsPort, timeout);
}

void writeReceivingCards(const std::string& root, int ports, int cards) {
    const std::string path = root + "/platform/receiving-cards.json";
    fs::create_directories(fs::path(path).parent_path());
    // In the target's own directory, so the rename replaces the old file in one step. The inner
    // block closes the stream first, so the text is flushed before the new name appears.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp);
        out << "{\"ports\":[";
        for (int p = 0; p < ports; ++p) {
            // Four ports to a board: port 5 becomes boardId 1, interfaceId 1.
            out << (p ? "," : "") << "{\"boardId\":" << p / 4 << ",\"boardType\":160,\"interfaceId\":" << p % 4
                << ",\"cards\":[";
            for (int c = 0; c < cards; ++c)
                out << (c ? "," : "") << "{\"model\":7,\"voltage\":5.1,\"temperature\":35.5,\"powerStatus\":124,"
                    << "\"networkPackets\":" << c * 1000 << ",\"fan1Speed\":1200}";
            out << "]}";
        }
        out << "]}";
    }
    fs::rename(temp, path);
}

}  // namespace bench
