// Host round trip through the running service: one loopback TCP connection,
// a probe command (0x0402/05, answer wanted) in, its 36-byte immediate answer
// out, one frame at a time. Starts the built `zelvo` on a temporary data root
// and prints frames per second and the p50 / p99 / max round-trip latency.
// In the same run it times the floor: a plain loopback TCP ping-pong of the
// same sizes (16 bytes out, 36 back) against a thread of this program, and
// prints the service's figures as multiples of it.
//
//   bench_host_roundtrip [path/to/zelvo] [frames]
//
// Figures from a sanitizer build are not those of a release build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t kProbe[16] = {0x02, 0x04, 0x05, 0x10, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x04, 0x00, 0xE5, 0x34, 0x12, 0x00, 0x00};

int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the service to log its TCP port and enter its loop.
int waitForTcpPort(const std::string& outFile, pid_t child) {
    static const std::regex kPort("tcp listen port: (\\d+)");
    for (int i = 0; i < 300; ++i) {
        std::string out = readAll(outFile);
        std::smatch match;
        if (out.find("main thread enter: ") != std::string::npos && std::regex_search(out, match, kPort))
            return std::stoi(match[1]);
        if (::waitpid(child, nullptr, WNOHANG) == child) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool readExactly(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

double percentile(std::vector<double>& sorted, double p) {
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

struct Figures {
    std::vector<double> latencyUs;  // sorted
    double seconds = 0;
    bool ok = false;
};

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `frames` probes one at a time on `fd`, each waiting for its 36-byte answer,
// after a warm-up of 500.
Figures pingPong(int fd, int frames) {
    Figures figures;
    uint8_t answer[36];
    bool ok = true;
    for (int i = 0; i < 500 && ok; ++i)
        ok = ::send(fd, kProbe, sizeof kProbe, 0) == sizeof kProbe && readExactly(fd, answer, sizeof answer);
    figures.latencyUs.reserve(static_cast<size_t>(frames));
    const auto start = Clock::now();
    for (int i = 0; i < frames && ok; ++i) {
        const auto t0 = Clock::now();
        ok = ::send(fd, kProbe, sizeof kProbe, 0) == sizeof kProbe && readExactly(fd, answer, sizeof answer);
        figures.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.ok = ok && answer[0] == 0xEF;
    std::sort(figures.latencyUs.begin(), figures.latencyUs.end());
    return figures;
}

// The floor: a loopback TCP server thread that answers every 16 bytes with
// 36 bytes shaped like the probe's answer, nothing else.
Figures measureFloor(int frames) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread server([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t request[sizeof kProbe];
        uint8_t answer[36] = {0xEF};
        while (readExactly(fd, request, sizeof request))
            if (::send(fd, answer, sizeof answer, 0) != sizeof answer) break;
        ::close(fd);
    });
    Figures figures;
    int fd = connectLoopback(ntohs(addr.sin_port));
    if (fd >= 0) {
        figures = pingPong(fd, frames);
        ::close(fd);
    }
    server.join();
    ::close(listener);
    return figures;
}

void print(const char* title, Figures& f, int frames) {
    std::printf("%s, %d frames one at a time\n", title, frames);
    std::printf("  frames/s : %.0f\n", frames / f.seconds);
    std::printf("  p50      : %.1f us\n", percentile(f.latencyUs, 0.50));
    std::printf("  p99      : %.1f us\n", percentile(f.latencyUs, 0.99));
    std::printf("  max      : %.1f us\n", f.latencyUs.back());
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string binary = argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path().parent_path() / "zelvo").string();
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "zelvo not found at %s\n", binary.c_str());
        return 1;
    }

    char rootTemplate[] = "/tmp/zelvo-bench-XXXXXX";
    if (!::mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    const std::string outFile = root + "/zelvo.out";
    const int udpPort = freeUdpPort();

    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ZELVO_ROOT", root.c_str(), 1);
        ::setenv("ZELVO_REALTIME", "0", 1);
        FILE* out = std::freopen(outFile.c_str(), "w", stdout);
        (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        std::string port = std::to_string(udpPort);
        ::execl(binary.c_str(), binary.c_str(), port.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    int status = 1;
    const int tcpPort = waitForTcpPort(outFile, child);
    if (tcpPort <= 0) {
        std::fprintf(stderr, "service did not start:\n%s\n", readAll(outFile).c_str());
    } else {
        Figures floor = measureFloor(frames);
        Figures service;
        int fd = connectLoopback(tcpPort);
        if (fd >= 0) {
            service = pingPong(fd, frames);
            ::close(fd);
        }
        if (floor.ok && service.ok) {
            print("floor: plain loopback TCP ping-pong, 16 bytes out, 36 back", floor, frames);
            print("service: probe round trip over loopback TCP", service, frames);
            std::printf("service / floor\n");
            std::printf("  p50      : %.2f x\n", percentile(service.latencyUs, 0.50) / percentile(floor.latencyUs, 0.50));
            std::printf("  p99      : %.2f x\n", percentile(service.latencyUs, 0.99) / percentile(floor.latencyUs, 0.99));
            status = 0;
        } else {
            std::fprintf(stderr, "round trip failed (floor %s, service after %zu frames)\n", floor.ok ? "ok" : "failed",
                         service.latencyUs.size());
        }
    }
    ::kill(child, SIGINT);
    ::waitpid(child, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
