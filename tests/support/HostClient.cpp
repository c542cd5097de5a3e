#include "tests/support/HostClient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <span>
#include <thread>

#include "core/TcpFrameCutter.h"

#include "tests/support/TestSupport.h"

namespace zelvotest {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Milliseconds left until `deadline`, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

namespace {

// The number the log gives after `marker` (its first line with it).
int loggedPort(ZelvoProcess& process, const std::string& marker, std::chrono::milliseconds timeout) {
    if (!process.waitForOutput(marker, timeout)) return -1;
    const std::regex port(marker + "(\\d+)");
    std::smatch match;
    const std::string out = process.output();
    if (!std::regex_search(out, match, port)) return -1;
    return std::stoi(match[1]);
}

}  // namespace

int tcpPortOf(ZelvoProcess& process, std::chrono::milliseconds timeout) {
    return loggedPort(process, "tcp listen port: ", timeout);
}

int udpPortOf(ZelvoProcess& process, std::chrono::milliseconds timeout) {
    return loggedPort(process, "host UDP port: ", timeout);
}

// What one connection shares with the heartbeat thread. The outgoing side
// (fd, what was sent) is guarded by sendMutex, so a heartbeat never lands
// inside a send; the incoming side belongs to the thread that reads.
struct TcpHostClient::Link {
    std::mutex sendMutex;
    int fd = -1;
    std::atomic<bool> beats{true};
    // The start of a frame sent in part: no heartbeat may follow it yet.
    Bytes unfinished;
    std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::now();
    std::atomic<std::size_t> echoesOwed{0};
    std::atomic<std::size_t> beatsSent{0};

    // Incoming: bytes to return, the first bytes of a frame whose length (or
    // whether it is an echo) is not known yet, and what is left of the frame
    // being passed on. A length shorter than the header that states it means
    // the stream is not the service's: from there on everything passes.
    Bytes ready;
    Bytes head;
    std::size_t frameLeft = 0;
    bool unframed = false;
    std::atomic<bool> ended{false};

    bool sendLocked(const std::uint8_t* data, std::size_t size);
    void beatIfDue();
    void take(const std::uint8_t* data, std::size_t size);
    // Waits until bytes come or the deadline; false on the deadline, at the
    // peer's end or on an error (then `ended`).
    bool readSome(std::chrono::steady_clock::time_point deadline);
};

const Bytes kHeartbeat = hexBytes("99 99 00 08 00 00 00 00");

namespace {

// A heartbeat this long after the last bytes sent: well inside the service's
// 10 s of silence, however late a loaded machine runs the thread.
constexpr auto kHeartbeatEvery = std::chrono::seconds(3);

// One thread for the heartbeats of every TCP host client of the process.
class HeartbeatPacer {
public:
    static HeartbeatPacer& instance() {
        static HeartbeatPacer pacer;
        return pacer;
    }
    void add(const std::shared_ptr<TcpHostClient::Link>& link) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_links.push_back(link);
        m_changed.notify_all();
    }
    ~HeartbeatPacer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    HeartbeatPacer() : m_thread([this] { run(); }) {}

    void run() {
        // Named apart from the threads a test counts by name.
        ::pthread_setname_np(::pthread_self(), "testHeartbeat");
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (m_links.empty()) {
                m_changed.wait(lock, [this] { return m_stop || !m_links.empty(); });
                continue;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_stop; });
            std::erase_if(m_links, [](const std::weak_ptr<TcpHostClient::Link>& l) { return l.expired(); });
            const std::vector<std::weak_ptr<TcpHostClient::Link>> links = m_links;
            lock.unlock();
            for (const auto& weak : links)
                if (const auto link = weak.lock()) link->beatIfDue();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::weak_ptr<TcpHostClient::Link>> m_links;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

bool TcpHostClient::Link::sendLocked(const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (fd >= 0 && sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Where the bytes sent leave the stream, cut as the service cuts it.
    unfinished.insert(unfinished.end(), data, data + sent);
    const zelvo::STcpCutResult cut =
        zelvo::cutTcpFrames(unfinished, [](zelvo::ETcpCut, std::span<const std::uint8_t>) {});
    if (cut.badLength) {
        // The service ends the connection there: nothing is owed a heartbeat.
        unfinished.clear();
        beats = false;
    } else {
        unfinished.erase(unfinished.begin(), unfinished.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
    }
    lastSent = std::chrono::steady_clock::now();
    return fd >= 0 && sent == size;
}

void TcpHostClient::Link::beatIfDue() {
    std::unique_lock<std::mutex> lock(sendMutex, std::try_to_lock);
    // A send under way (or blocked by a service that holds its reads) is
    // traffic of its own; a part of a frame must not be cut.
    if (!lock.owns_lock() || fd < 0 || !beats || !unfinished.empty()) return;
    if (std::chrono::steady_clock::now() - lastSent < kHeartbeatEvery) return;
    // Never wait on a connection whose peer does not read: this thread beats for all.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) || !(p.revents & POLLOUT)) return;
    // Owed before it goes: the echo may come back before send returns.
    ++echoesOwed;
    if (!sendLocked(kHeartbeat.data(), kHeartbeat.size())) {
        --echoesOwed;
        return;
    }
    ++beatsSent;
}

void TcpHostClient::Link::take(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (unframed) {
            ready.insert(ready.end(), data, data + size);
            return;
        }
        if (frameLeft > 0) {
            const std::size_t n = std::min(frameLeft, size);
            ready.insert(ready.end(), data, data + n);
            data += n;
            size -= n;
            frameLeft -= n;
            continue;
        }
        // At the start of a frame: its first bytes tell an echo, and its length.
        head.push_back(*data++);
        --size;
        if (echoesOwed > 0 && std::equal(head.begin(), head.end(), kHeartbeat.begin())) {
            if (head.size() == kHeartbeat.size()) {
                head.clear();
                --echoesOwed;
            }
            continue;
        }
        // The network-state answer (EA 00) has its length at bytes 2-3; every
        // other frame at bytes 3-4.
        const bool networkState = head[0] == 0xEA && (head.size() < 2 || head[1] == 0x00);
        const std::size_t lengthAt = networkState ? 2 : 3;
        if (head.size() < lengthAt + 2) continue;
        const std::size_t length = head[lengthAt] | head[lengthAt + 1] << 8;
        ready.insert(ready.end(), head.begin(), head.end());
        if (length < lengthAt + 2) {
            // Not the service's framing: echoes could not be told from data,
            // so the client stops sending heartbeats.
            unframed = true;
            beats = false;
        } else if (length > head.size()) {
            frameLeft = length - head.size();
        }
        head.clear();
    }
}

bool TcpHostClient::Link::readSome(std::chrono::steady_clock::time_point deadline) {
    if (ended) return false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int polled = ::poll(&p, 1, msLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // What was held back as the start of a frame is all there is.
            ready.insert(ready.end(), head.begin(), head.end());
            head.clear();
            ended = true;
            return false;
        }
        take(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

TcpHostClient::~TcpHostClient() { close(); }

TcpHostClient::TcpHostClient(TcpHostClient&& other) noexcept : m_link(std::move(other.m_link)) {}

TcpHostClient& TcpHostClient::operator=(TcpHostClient&& other) noexcept {
    if (this != &other) {
        close();
        m_link = std::move(other.m_link);
    }
    return *this;
}

std::string spreadLoopbackAddress(std::size_t index) { return "127.0.0." + std::to_string(2 + index / 64); }

bool TcpHostClient::connect(int port, const std::string& ipv4, const std::string& from, Heartbeat heartbeat) {
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    bool ok = ipv4.empty() || ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) == 1;
    if (ok && !from.empty()) {
        sockaddr_in local = loopback(0);
        ok = ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    if (!ok || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    m_link = std::make_shared<Link>();
    m_link->fd = fd;
    m_link->beats = heartbeat == Heartbeat::Send;
    if (m_link->beats) HeartbeatPacer::instance().add(m_link);
    return true;
}

bool TcpHostClient::connected() const { return m_link && m_link->fd >= 0 && !m_link->ended; }

bool TcpHostClient::send(const Bytes& bytes) {
    if (!m_link) return false;
    std::lock_guard<std::mutex> lock(m_link->sendMutex);
    return m_link->sendLocked(bytes.data(), bytes.size());
}

Bytes TcpHostClient::receive(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes out;
    if (!m_link) return out;
    Link& link = *m_link;
    // A long answer that still comes is waited for: the time-out counts from the last bytes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        if (!link.ready.empty()) {
            deadline = std::chrono::steady_clock::now() + timeout;
            const auto n = static_cast<std::ptrdiff_t>(std::min(count - out.size(), link.ready.size()));
            out.insert(out.end(), link.ready.begin(), link.ready.begin() + n);
            link.ready.erase(link.ready.begin(), link.ready.begin() + n);
            continue;
        }
        if (link.fd < 0 || !link.readSome(deadline)) break;
    }
    return out;
}

Bytes TcpHostClient::receiveFor(std::chrono::milliseconds window) {
    Bytes out;
    if (!m_link) return out;
    Link& link = *m_link;
    const auto deadline = std::chrono::steady_clock::now() + window;
    do {
        out.insert(out.end(), link.ready.begin(), link.ready.end());
        link.ready.clear();
    } while (link.fd >= 0 && link.readSome(deadline));
    out.insert(out.end(), link.ready.begin(), link.ready.end());
    link.ready.clear();
    return out;
}

void TcpHostClient::unread(const Bytes& bytes) {
    if (m_link) m_link->ready.insert(m_link->ready.begin(), bytes.begin(), bytes.end());
}

bool TcpHostClient::closedByPeer(std::chrono::milliseconds timeout) {
    if (!m_link || m_link->fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_link->readSome(deadline)) m_link->ready.clear();
    m_link->ready.clear();
    return m_link->ended;
}

int TcpHostClient::localPort() const { return m_link ? boundPort(m_link->fd) : -1; }

std::size_t TcpHostClient::heartbeatsSent() const { return m_link ? m_link->beatsSent.load() : 0; }

void TcpHostClient::shutdown() {
    if (m_link && m_link->fd >= 0) ::shutdown(m_link->fd, SHUT_RDWR);
}

void TcpHostClient::finishSending() {
    if (!m_link) return;
    // A host that sent all it had sends no heartbeat after it either.
    std::lock_guard<std::mutex> lock(m_link->sendMutex);
    m_link->beats = false;
    if (m_link->fd >= 0) ::shutdown(m_link->fd, SHUT_WR);
}

void TcpHostClient::close() {
    if (!m_link) return;
    {
        std::lock_guard<std::mutex> lock(m_link->sendMutex);
        if (m_link->fd >= 0) ::close(m_link->fd);
        m_link->fd = -1;
    }
    m_link.reset();
}

void TcpHostClient::reset() {
    if (!m_link) return;
    {
        std::lock_guard<std::mutex> lock(m_link->sendMutex);
        resetOnClose(m_link->fd);
    }
    close();
}

UdpHostClient::UdpHostClient(const std::string& from) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    if (!from.empty() && ::inet_pton(AF_INET, from.c_str(), &address.sin_addr) != 1) ADD_FAILURE() << "no address " << from;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "not bound to " << from;
}

UdpHostClient::~UdpHostClient() {
    if (m_fd >= 0) ::close(m_fd);
}

bool UdpHostClient::sendTo(int port, const Bytes& bytes) {
    sockaddr_in address = loopback(port);
    return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(bytes.size());
}

Bytes UdpHostClient::receive(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    return Bytes(buffer, buffer + n);
}

int UdpHostClient::localPort() const { return boundPort(m_fd); }

const Bytes kNetworkStateRequest = hexBytes("EB 00 00 10 00 00 00 00 00 00 00 00 03 00 00 00");

bool heartbeat(TcpHostClient& host, std::chrono::milliseconds timeout) {
    if (!host.send(kHeartbeat)) {
        ADD_FAILURE() << "the heartbeat could not be sent";
        return false;
    }
    const Bytes answer = host.receive(kHeartbeat.size(), timeout);
    EXPECT_EQ(answer, kHeartbeat) << "the heartbeat was not answered";
    return answer == kHeartbeat;
}

bool waitUntilBeating(const std::function<bool()>& done, std::initializer_list<TcpHostClient*> hosts,
                      std::chrono::milliseconds timeout) {
    return waitUntilBeatingWhileProgressing(done, [] { return uint64_t{0}; }, hosts, timeout);
}

bool waitUntilBeatingWhileProgressing(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                                      std::initializer_list<TcpHostClient*> hosts, std::chrono::milliseconds stall) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + stall;
    uint64_t seen = progress();
    // Each host beats on its own clock, as a real host does: every two
    // seconds whether its last heartbeat was answered or not. A host's own
    // frames may lie ahead of its heartbeat in the stream, and its answer is
    // waited for while the work still moves; meanwhile the others keep beating.
    struct Beating {
        TcpHostClient* host;
        std::size_t owed = 0;
        Bytes answer;
        Clock::time_point waitingSince{};
    };
    std::vector<Beating> beating;
    for (TcpHostClient* host : hosts) beating.push_back({host});
    const auto beatWait = std::max<std::chrono::milliseconds>(stall, std::chrono::seconds(30));
    // Reads the answers that came; false (with a failure) on a wrong or missing one.
    const auto readAnswers = [&](Clock::time_point now) {
        for (Beating& b : beating) {
            while (b.owed > 0) {
                const Bytes more = b.host->receive(kHeartbeat.size() - b.answer.size(), std::chrono::milliseconds(1));
                b.answer.insert(b.answer.end(), more.begin(), more.end());
                if (b.answer.size() < kHeartbeat.size()) break;
                EXPECT_EQ(b.answer, kHeartbeat) << "the heartbeat was not answered";
                if (b.answer != kHeartbeat) return false;
                b.answer.clear();
                --b.owed;
                b.waitingSince = now;
            }
            if (b.owed > 0 && (!b.host->connected() || now - b.waitingSince >= beatWait)) {
                ADD_FAILURE() << "the heartbeat was not answered";
                return false;
            }
        }
        return true;
    };
    const auto moved = [&](Clock::time_point now) {
        const uint64_t at = progress();
        if (at == seen) return;
        seen = at;
        deadline = now + stall;
        for (Beating& b : beating) b.waitingSince = now;
    };
    auto nextBeat = Clock::now() + std::chrono::seconds(2);
    // The looks space out from 2 to 20 ms while `done()` does not hold, as
    // waitUntil()'s do: a condition met at once is seen at once, and a wait
    // of seconds (a link's backlog, a device timer) does not spend the shared
    // cores on waking up and asking, which for many a caller means copying
    // the FPGA's places or a block read over a connection of its own.
    std::chrono::milliseconds pause(2);
    const auto rest = [&pause] {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    };
    while (!done()) {
        const auto now = Clock::now();
        moved(now);
        if (now >= deadline) return false;
        if (!readAnswers(now)) return false;
        if (now >= nextBeat) {
            for (Beating& b : beating) {
                if (!b.host->send(kHeartbeat)) {
                    ADD_FAILURE() << "the heartbeat could not be sent";
                    return false;
                }
                if (b.owed++ == 0) b.waitingSince = now;
            }
            nextBeat = now + std::chrono::seconds(2);
        }
        rest();
    }
    // The caller reads on from after the answers still owed.
    pause = std::chrono::milliseconds(2);
    for (;;) {
        const auto now = Clock::now();
        moved(now);
        if (!readAnswers(now)) return false;
        if (std::all_of(beating.begin(), beating.end(), [](const Beating& b) { return b.owed == 0; })) return true;
        rest();
    }
}

bool noDeviceJobBusy(const Bytes& basic) {
    return basic.size() >= 252 && (basic[248] | basic[249] | basic[250] | basic[251]) == 0;
}

std::size_t networkStateAt(const Bytes& got) {
    static const Bytes kStart = {0xEA, 0x00, 0x2F, 0x00, 0x01, 0x01};
    for (std::size_t i = 0; i + kNetworkStateAnswerSize <= got.size(); ++i)
        if (std::equal(kStart.begin(), kStart.end(), got.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    return std::string::npos;
}

bool cutAtNetworkState(TcpHostClient& host, Bytes& got) {
    const std::size_t at = networkStateAt(got);
    if (at == std::string::npos) return false;
    host.unread(Bytes(got.begin() + static_cast<std::ptrdiff_t>(at + kNetworkStateAnswerSize), got.end()));
    got.resize(at);
    return true;
}

namespace {

// What moves while an exchange waits: the bytes that came, and the caller's own sign.
std::function<uint64_t()> movedWith(const Bytes& got, const std::function<uint64_t()>& progress) {
    return [&got, &progress] { return uint64_t(got.size()) << 40 ^ (progress ? progress() : 0); };
}

}  // namespace

Bytes exchange(TcpHostClient& host, const Bytes& frame, std::chrono::milliseconds stall) {
    return exchange(host, frame, nullptr, stall);
}

Bytes exchange(TcpHostClient& host, const Bytes& frame, const std::function<uint64_t()>& progress,
               std::chrono::milliseconds stall) {
    EXPECT_TRUE(host.send(frame));
    // A network-state request is its own marker: a second one would leave an
    // answer behind that ends the next exchange early.
    if (frame != kNetworkStateRequest) EXPECT_TRUE(host.send(kNetworkStateRequest));
    Bytes got;
    if (awaitNetworkState(host, got, progress, stall)) return got;
    ADD_FAILURE() << (host.connected() ? "no network-state answer" : "no network-state answer: the service closed the connection");
    return {};
}

bool awaitNetworkState(TcpHostClient& host, Bytes& got, const std::function<uint64_t()>& progress,
                       std::chrono::milliseconds stall) {
    // The client beats on its own while nothing is sent, as a waiting host does.
    // A connection the service ended brings no answer, however long its log
    // still grows: the wait ends there.
    bool answered = false;
    waitUntilBeatingWhileProgressing(
        [&] {
            const Bytes more = host.receiveFor(std::chrono::milliseconds(20));
            got.insert(got.end(), more.begin(), more.end());
            answered = cutAtNetworkState(host, got);
            return answered || !host.connected();
        },
        movedWith(got, progress), {}, stall);
    return answered;
}

Bytes exchange(UdpHostClient& host, int port, const Bytes& frame, std::chrono::milliseconds stall) {
    return exchange(host, port, frame, nullptr, stall);
}

Bytes exchange(UdpHostClient& host, int port, const Bytes& frame, const std::function<uint64_t()>& progress,
               std::chrono::milliseconds stall) {
    EXPECT_TRUE(host.sendTo(port, frame));
    if (frame != kNetworkStateRequest) EXPECT_TRUE(host.sendTo(port, kNetworkStateRequest));
    Bytes got;
    bool answered = false;
    waitUntilBeatingWhileProgressing(
        [&] {
            const Bytes datagram = host.receive(std::chrono::milliseconds(20));
            answered = datagram.size() == kNetworkStateAnswerSize && networkStateAt(datagram) == 0;
            if (!answered) got.insert(got.end(), datagram.begin(), datagram.end());
            return answered;
        },
        movedWith(got, progress), {}, stall);
    if (answered) return got;
    ADD_FAILURE() << "no network-state answer over UDP";
    return {};
}

Bytes immediateAnswerTo(const Bytes& got, const Bytes& command) {
    constexpr std::size_t kAnswerSize = 36;
    if (command.size() < 16) return {};
    for (std::size_t i = 0; i + kAnswerSize <= got.size(); ++i) {
        const auto* f = got.data() + i;
        if (f[0] == 0xEF && f[3] == kAnswerSize && f[4] == 0 && f[8] == command[12] && f[9] == command[13] &&
            std::equal(command.begin(), command.begin() + 3, f + 10))
            return Bytes(f, f + kAnswerSize);
    }
    return {};
}

Bytes withoutLeadingUploads(const Bytes& got) {
    constexpr std::size_t kUploadHeader = 32;
    std::size_t at = 0;
    while (got.size() - at >= kUploadHeader && got[at] == 0xF8) {
        const std::size_t length = got[at + 3] | got[at + 4] << 8;
        if (length < kUploadHeader || length > got.size() - at) break;
        at += length;
    }
    return Bytes(got.begin() + static_cast<std::ptrdiff_t>(at), got.end());
}

Bytes blockReadRequest(std::uint16_t code, std::uint8_t item, const Bytes& tail) {
    Bytes r = hexBytes("01 00 00 24 00 00 00 00 00 00 00 00 07 00 00 00");
    r.resize(36, 0);
    r[22] = static_cast<std::uint8_t>(code);
    r[23] = static_cast<std::uint8_t>(code >> 8);
    r[34] = item;
    r.insert(r.end(), tail.begin(), tail.end());
    r[3] = static_cast<std::uint8_t>(r.size());
    r[4] = static_cast<std::uint8_t>(r.size() >> 8);
    return r;
}

Bytes readDataBlock(TcpHostClient& host, std::uint16_t code, std::uint8_t item, std::chrono::milliseconds timeout) {
    return readDataBlock(host, blockReadRequest(code, item), timeout);
}

Bytes readDataBlock(TcpHostClient& host, const Bytes& request, std::chrono::milliseconds timeout) {
    if (!host.send(request)) return {};
    // One frame (0xF1, 8-byte header), or for a long answer parts (0xF9,
    // 26-byte header: part count at 12, index at 14) whose bodies join.
    Bytes answer;
    for (;;) {
        Bytes head = host.receive(8, timeout);
        if (head.size() < 8 || (head[0] != 0xF1 && head[0] != 0xF9)) return {};
        const std::size_t length = head[3] | head[4] << 8;
        if (length < 8) return {};
        const Bytes rest = host.receive(length - 8, timeout);
        if (rest.size() != length - 8) return {};
        if (head[0] == 0xF1) return rest;
        constexpr std::size_t kPartHead = 26;
        if (length < kPartHead) return {};
        answer.insert(answer.end(), rest.begin() + (kPartHead - 8), rest.end());
        const std::size_t count = rest[12 - 8] | rest[13 - 8] << 8, index = rest[14 - 8] | rest[15 - 8] << 8;
        if (index + 1 >= count) return answer;
    }
}

std::string nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace zelvotest
