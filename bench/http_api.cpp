// Web API figures on loopback, in one process: requests per second of GET
// "/monitor/device/temperature" through the service's HTTP server (its
// guard, routing and JSON reply from the device store) against a plain
// cpp-httplib server answering "hello", with the same client threads and
// keep-alive connections; then the latency of "/monitor/receiver/infos" with
// the store holding 8 ports x 128 cards and the size of its reply; last the
// rate and p99 latency of the GET with and without 200 slow clients (each
// sends its request's headers one byte a second on its own connection).
// The two event-driven servers Debian offers answer "hello" too, for the
// choice between them: libevent's evhttp and libmicrohttpd (the service's
// EventHttpServer).
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/Loopback.h"
#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/EventHttpServer.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "platform/DeviceRoot.h"
#include "web/CommManager.h"
#include "web/MonitorHttpApis.h"

namespace {

using bench::Clock;
constexpr int kClients = 4;
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr int kPorts = 8;
constexpr int kCardsPerPort = 128;
constexpr int kInfoRounds = 30;
constexpr int kSlowClients = 200;
// Bounds how long a thread can sit in one read after the window ends, so a server that stops
// answering delays the join by seconds and cannot hang the bench.
constexpr int kClientTimeoutSeconds = 5;

// What one run measured. The latencies cover answers with status 200 only, joined thread after
// thread, so they are in no sorted order.
struct SRate {
    double perSecond = 0;
    std::vector<double> latenciesMs;
};

// GETs of `path` per second from kClients threads, one connection each, and
// the latency of each answered one.
SRate requestRate(int port, const std::string& path) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    // One list per thread, so the threads push without a lock. The outer vector has its full size
    // before the first thread starts and is not resized while they run.
    std::vector<std::vector<double>> latencies(kClients);
    // One deadline shared by all threads and checked only between requests: a request in flight
    // when it passes is still finished and counted.
    const auto until = Clock::now() + kRateWindow;
    for (int t = 0; t < kClients; ++t) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            client.set_read_timeout(kClientTimeoutSeconds);
            while (Clock::now() < until) {
                const auto sent = Clock::now();
                auto res = client.Get(path);
                if (res && res->status == 200) {
                    ++done;
                    latencies[t].push_back(bench::msSince(sent));
                } else {
                    ++failed;
                }
            }
        });
    }
    const auto start = Clock::now();
    for (auto& thread : threads) thread.join();
    if (failed) printf("  %ld failed requests on %s\n", failed.load(), path.c_str());
    SRate rate;
    // Divides by the time measured up to the last join and not by the nominal window, since the
    // last requests may end after it: 30000 answers in 3100 ms give about 9677 per second.
    rate.perSecond = double(done) / (bench::msSince(start) / 1000.0);
    for (auto& one : latencies) rate.latenciesMs.insert(rate.latenciesMs.end(), one.begin(), one.end());
    return rate;
}

// Connections that send a request's headers one byte a second until stopped.
class SlowClients {
public:
    // A connection that fails is left out, so count() can be below the number asked for. The
    // thread starts last, when the list of sockets is complete, which lets run() read it without a
    // lock.
    SlowClients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = bench::connectLoopback(port);
            if (fd >= 0) m_fds.push_back(fd);
        }
        m_thread = std::thread([this] { run(); });
    }
    // The thread must have ended before the sockets are closed; otherwise it could send on a
    // descriptor number already reused for another connection.
    ~SlowClients() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds) ::close(fd);
    }
    size_t count() const { return m_fds.size(); }

private:
    void run() {
        // The text ends inside a header value and the bytes after it are all 'x', so the blank
        // line that ends the headers never comes and the request stays unfinished for as long as
        // the connection lives.
        static const std::string kRequest = "GET /monitor/device/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        size_t at = 0;
        while (!m_stop) {
            const char byte = at < kRequest.size() ? kRequest[at] : 'x';
            // MSG_NOSIGNAL keeps a connection closed by the server from killing the process with
            // SIGPIPE, and MSG_DONTWAIT keeps one full socket from holding up the others. The
            // result is dropped: a closed connection is neither removed nor reopened.
            for (int fd : m_fds) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++at;
            // The second is slept in ten slices of 100 ms, so the destructor waits for about one
            // slice and not for a whole second.
            for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// libevent's HTTP server on one loop thread, answering "hello".
class EvhttpHello {
public:
    EvhttpHello() {
        // Has to come before event_base_new, as a base created earlier gets no locks.
        evthread_use_pthreads();  // the loop is broken from another thread
        m_base = event_base_new();
        m_http = evhttp_new(m_base);
        // The general callback answers any path, so "/hello" needs no registration of its own.
        evhttp_set_gencb(
            m_http,
            [](evhttp_request* req, void*) {
                evbuffer* out = evbuffer_new();
                evbuffer_add(out, "hello", 5);
                evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
                evhttp_send_reply(req, 200, "OK", out);
                // Sending moves the content out of the buffer but leaves the buffer itself to the
                // caller.
                evbuffer_free(out);
            },
            nullptr);
        // Port 0: the kernel picks one, read back from the bound socket.
        if (evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(m_http, "127.0.0.1", 0)) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            if (::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &length) == 0)
                port = ntohs(address.sin_port);
        }
        m_thread = std::thread([this] { event_base_dispatch(m_base); });
    }
    ~EvhttpHello() {
        // The loop has to be left and its thread joined before anything is freed, and the HTTP
        // server goes before the base its events are registered on.
        event_base_loopbreak(m_base);
        m_thread.join();
        evhttp_free(m_http);
        event_base_free(m_base);
    }
    // Set before the loop thread starts and not changed afterwards; stays 0 when the bind or the
    // read-back fails.
    int port = 0;

private:
    event_base* m_base = nullptr;
    evhttp* m_http = nullptr;
    std::thread m_thread;
};

// Takes its own copy because the latencies are moved into the summary; the caller's figures stay
// usable, as main needs for the ratio.
void printRate(const char* label, SRate rate) {
    const bench::Summary s = bench::summarize(std::move(rate.latenciesMs));
    printf("%-34s  %8.0f requests/s  p99 %.2f ms\n", label, rate.perSecond, s.p99);
}

// Builds 8 x 128 = 1024 entries. Four ports share a board, so port 5 becomes board 1, interface 1.
// The card index starts at 0 again on each port, so a card is told apart only by port mark and
// index together.
std::vector<SRcvCardEntry> cardTable() {
    std::vector<SRcvCardEntry> table;
    for (int p = 0; p < kPorts; ++p) {
        for (int c = 0; c < kCardsPerPort; ++c) {
            SRcvCardEntry entry;
            entry.portMark.boardId = p / 4;
            entry.portMark.boardType = 160;
            entry.portMark.interfaceId = p % 4;
            entry.card.write<uint32_t>(RcvCard_recvIndex, c);
            entry.card.write<int32_t>(RcvCard_model, 7);
            entry.card.write<float>(RcvCard_voltage, 5.1f);
            entry.card.write<float>(RcvCard_temperature, 35.5f);
            entry.card.write<uint8_t>(RcvCard_powerStatus, 0x7c);
            entry.card.write<uint32_t>(RcvCard_networkPackets, c * 1000);
            table.push_back(entry);
        }
    }
    return table;
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    const bench::FreshDataRoot root("zelvo-bench-http");
    {
        // Declared before the server that gets its handlers, so it is destroyed after it.
        MonitorManager monitor(&makeMonitorHttpApis);
        SDeviceInfoSample sample;
        sample.temperature = 4500;
        monitor.getStorageManager()->storeDeviceInfo(sample);
        monitor.getStorageManager()->storeRecvInfo(cardTable());

        CommManager api;
        HttpApiMap routes;
        monitor.getHttpGetApis(routes);
        // The first argument selects the method: 0 for the GET handlers, 1 for the POST ones
        // below.
        for (auto& [path, handler] : routes) api.addHttpHandler(0, path, handler);
        monitor.getHttpPostApis(routes);
        for (auto& [path, handler] : routes) api.addHttpHandler(1, path, handler);
        if (!api.startHttpServer(0)) return 1;
        const int apiPort = api.httpServerThread().getPort();

        httplib::Server hello;
        hello.set_tcp_nodelay(true);  // as the service's server
        hello.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        // Binding apart from listening makes the port known before the server thread runs.
        const int helloPort = hello.bind_to_any_port("127.0.0.1");
        std::thread helloThread([&] { hello.listen_after_bind(); });
        while (!hello.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        requestRate(apiPort, "/monitor/device/temperature");  // warm-up
        const SRate apiRate = requestRate(apiPort, "/monitor/device/temperature");
        const double helloRate = requestRate(helloPort, "/hello").perSecond;
        printRate("GET /monitor/device/temperature", apiRate);
        printf("plain cpp-httplib hello          %.0f requests/s\n", helloRate);
        // Below 1 the service is slower than the plain server: 24000 against 30000 requests per
        // second prints 0.80.
        printf("ratio                            %.2f\n", apiRate.perSecond / helloRate);
        // Stopped before the next servers are measured, so that its threads do not compete with
        // them for the processor.
        hello.stop();
        helloThread.join();
        {
            EvhttpHello evhttpHello;
            printf("plain evhttp hello               %.0f requests/s\n",
                   requestRate(evhttpHello.port, "/hello").perSecond);
        }
        {
            zelvo::EventHttpServer mhdHello;
            mhdHello.start("127.0.0.1", 0, {}, [](zelvo::SHttpRequest&&, zelvo::EventHttpServer::Responder respond) {
                zelvo::SHttpReply reply;
                reply.body = "hello";
                reply.headers.emplace_back("Content-Type", "text/plain");
                respond(std::move(reply));
            });
            const int mhdPort = mhdHello.port();
            printf("plain libmicrohttpd hello        %.0f requests/s\n", requestRate(mhdPort, "/hello").perSecond);
        }

        httplib::Client client("127.0.0.1", apiPort);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        // Keeps the size of the last reply that arrived, and stays 0 if none did.
        size_t replyBytes = 0;
        auto samples = bench::timeRuns(kInfoRounds, [&] {
            auto res = client.Post("/monitor/receiver/infos", "{}", "application/json");
            if (res) replyBytes = res->body.size();
        });
        bench::printSummary("POST /monitor/receiver/infos 8x128", bench::summarize(samples));
        printf("  reply %.2f MB\n", double(replyBytes) / 1e6);

        {
            // Lives only for this block: its connections are closed before the last run, which
            // shows whether the rate recovers.
            SlowClients slow(apiPort, kSlowClients);
            // By now each client has sent only a few bytes of its headers, and at one byte a
            // second they are still incomplete when the measured run ends.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            printf("%zu slow clients connected\n", slow.count());
            printRate("GET temperature, slow clients", requestRate(apiPort, "/monitor/device/temperature"));
        }
        printRate("GET temperature, after them", requestRate(apiPort, "/monitor/device/temperature"));
    }
    // The peak covers the whole process, the bench's own clients and comparison servers included,
    // and does not fall when they are destroyed.
    printf("peak memory %ld KiB\n", bench::peakKiB());
    return 0;
}
