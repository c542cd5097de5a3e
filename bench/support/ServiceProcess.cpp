#include "bench/support/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    if (!m_root.empty()) {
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
    m_root = rootTemplate;
    const std::string outFile = m_root + "/zelvo.out";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child's environment is made before the fork: a child of a threaded
    // process may not allocate before its exec.
    std::vector<std::string> settings = {"ZELVO_ROOT=" + m_root, "ZELVO_REALTIME=0"};
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind("ZELVO_ROOT=", 0) != 0 && entry.rfind("ZELVO_REALTIME=", 0) != 0) environment.push_back(*e);
    }
    for (std::string& s : settings) environment.push_back(s.data());
    environment.push_back(nullptr);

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
        if (ready(output())) return true;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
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

}  // namespace bench

namespace bench {

int ServiceProcess::waitForTcpPort(const std::string& readyText, std::chrono::seconds timeout) {
    static const std::regex kPort("tcp listen port: (\\d+)");
    int port = -1;
    waitForOutput(
        [&](const std::string& out) {
            std::smatch match;
            if (out.find(readyText) == std::string::npos || !std::regex_search(out, match, kPort)) return false;
            port = std::stoi(match[1]);
            return true;
        },
        timeout);
    return port;
}

int startReadyService(ServiceProcess& service, const std::string& binary) {
    using namespace std::chrono_literals;
    if (!service.start(binary, {std::to_string(freeLoopbackPort(SOCK_DGRAM))})) return -1;
    const int tcpPort = service.waitForTcpPort("setDeviceParamReady ready", 180s);
    if (tcpPort < 0) {
        std::fprintf(stderr, "the service did not get ready:\n%s\n", service.output().c_str());
        return -1;
    }
    std::this_thread::sleep_for(5s);  // the start-up save is over
    return tcpPort;
}

int waitForHttpPort(ServiceProcess& service, std::chrono::seconds timeout) {
    static const std::regex kHttpPort("CHttpServerThread: listening on port (\\d+)");
    int httpPort = -1;
    service.waitForOutput(
        [&](const std::string& out) {
            std::smatch match;
            if (!std::regex_search(out, match, kHttpPort)) return false;
            httpPort = std::stoi(match[1]);
            return true;
        },
        timeout);
    return httpPort;
}

void writeReceivingCards(const std::string& root, int ports, int cards) {
    const std::string path = root + "/platform/receiving-cards.json";
    fs::create_directories(fs::path(path).parent_path());
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp);
        out << "{\"ports\":[";
        for (int p = 0; p < ports; ++p) {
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
