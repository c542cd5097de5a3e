// Fan-out latency of the websocket channel: the time from
// CommManager::sendWebsocketText until a client has the message, for 1 and 16
// clients on loopback. One message at a time (the next is sent when every
// client has the last), so the figures are latency, not queueing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Timing.h"
#include "web/CommManager.h"

namespace {

// A minimal websocket client: the upgrade, then unmasked server frames.
class RawClient {
public:
    // True only once the server has answered the upgrade with status 101. A failed connect, a
    // short send, or a connection that ends before the reply's blank line gives false.
    bool connectTo(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: my-echo-protoco\r\n\r\n";
        if (::send(m_fd, upgrade.data(), upgrade.size(), 0) != static_cast<ssize_t>(upgrade.size())) return false;
        // The reply may come in several pieces, so the whole buffer is searched again after each
        // read.
        while (m_buffer.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) return false;
        }
        const bool switched = m_buffer.find(" 101 ") != std::string::npos;
        // Only the reply's header goes, its four closing bytes included. Anything read beyond it
        // already belongs to the first frame and stays for nextMessage.
        m_buffer.erase(0, m_buffer.find("\r\n\r\n") + 4);
        return switched;
    }
    // The payload of the next frame; false when the connection ended.
    bool nextMessage(std::string& payload) {
        if (!need(2)) return false;
        // The low seven bits are the length itself up to 125; 126 and 127 announce a 16-bit or
        // 64-bit length after them. The benchmark's 64-byte text gives length 64 and header 2, so
        // 66 bytes are awaited.
        uint64_t length = static_cast<uint8_t>(m_buffer[1]) & 0x7f;
        size_t header = 2;
        if (length == 126) {
            if (!need(4)) return false;
            // High byte first: 0x01 0x00 is 256. The casts keep bytes from 0x80 up from turning
            // negative where char is signed.
            length = (static_cast<uint8_t>(m_buffer[2]) << 8) | static_cast<uint8_t>(m_buffer[3]);
            header = 4;
        } else if (length == 127) {
            if (!need(10)) return false;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(m_buffer[2 + i]);
            header = 10;
        }
        if (!need(header + length)) return false;
        payload = m_buffer.substr(header, length);
        // One read can bring more than one frame; what follows this one stays for the next call.
        m_buffer.erase(0, header + length);
        return true;
    }
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Wakes a reader blocked in recv, which then sees the end. The descriptor itself stays open
    // until the destructor, so its number cannot be reused while the reader still has it.
    void shutdownSocket() { ::shutdown(m_fd, SHUT_RDWR); }

private:
    bool fill() {
        char chunk[4096];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    bool need(size_t n) {
        while (m_buffer.size() < n) {
            if (!fill()) return false;
        }
        return true;
    }
    int m_fd = -1;
    std::string m_buffer;
};

void runFanout(int clientCount, int rounds) {
    CommManager manager;
    std::atomic<int> connected{0};
    // A client that has its 101 may not be counted by the server yet, so the rounds wait for this
    // count as well.
    manager.setWebsocketConnectHandler([&](int n) { connected = n; });
    manager.startWebsocketServer(0);
    while (!manager.websocketServer()->isListening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int port = manager.websocketServer()->listenPort();

    std::mutex mutex;
    std::condition_variable cond;
    // The mutex guards this count and both vectors, which all the readers share.
    int received = 0;
    std::vector<double> perClient;     // every delivery, in microseconds
    std::vector<double> allClients;    // per round: until the last client had it
    bench::Clock::time_point sentAt;

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        if (!clients.back()->connectTo(port)) {
            std::printf("client %d could not connect\n", i);
            return;
        }
    }
    while (connected < clientCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<std::thread> readers;
    for (auto& client : clients) {
        readers.emplace_back([&, c = client.get()] {
            std::string payload;
            while (c->nextMessage(payload)) {
                // Taken before the lock, so waiting for another reader is not measured as delivery
                // time.
                const double us = bench::usSince(sentAt);
                std::lock_guard<std::mutex> lock(mutex);
                perClient.push_back(us);
                // With 16 clients a full round adds 16 figures to perClient and one to allClients.
                if (++received == clientCount) {
                    allClients.push_back(us);
                    cond.notify_all();
                }
            }
        });
    }
    const std::string message(64, 'f');
    for (int round = 0; round < rounds; ++round) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Reset before the send, or an early delivery would be counted and then wiped.
            received = 0;
            sentAt = bench::Clock::now();
        }
        manager.sendWebsocketText(message);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked under the lock before sleeping, so a round that finished
        // earlier is not missed. A timeout ends the rounds, but the readers are still joined and
        // the figures so far printed.
        if (!cond.wait_for(lock, std::chrono::seconds(5), [&] { return received == clientCount; })) {
            std::printf("round %d: only %d of %d clients got the message\n", round, received, clientCount);
            break;
        }
    }
    // Must come before the joins: the readers leave their loop only when their connection ends.
    for (auto& client : clients) client->shutdownSocket();
    for (auto& reader : readers) reader.join();

    const std::string label = std::to_string(clientCount) + (clientCount == 1 ? " client" : " clients");
    bench::printSummary(label + ", each delivery", bench::summarize(perClient), "us");
    bench::printSummary(label + ", all delivered", bench::summarize(allClients), "us");
}

}  // namespace

int main() {
    const int rounds = 2000;
    std::printf("websocket fan-out latency, 64-byte text, %d messages one at a time\n", rounds);
    // With one client both summaries hold the same figures, since its delivery is also the last.
    runFanout(1, rounds);
    runFanout(16, rounds);
    return 0;
}
