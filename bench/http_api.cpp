// Web API figures on loopback, in one process: requests per second of GET
// "/monitor/device/temperature" through the service's HTTP server (its
// guard, routing and JSON reply from the device store) against a plain
// cpp-httplib server answering "hello", with the same client threads and
// keep-alive connections; then the latency of "/monitor/receiver/infos" with
// the store holding 8 ports x 128 cards and the size of its reply.
#include <httplib.h>
#include <stdio.h>
#include <sys/socket.h>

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
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "platform/DeviceRoot.h"
#include "web/CommManager.h"

namespace {

using bench::Clock;
constexpr int kClients = 4;
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr int kPorts = 8;
constexpr int kCardsPerPort = 128;
constexpr int kInfoRounds = 30;

// GETs of `path` per second from kClients threads, one connection each.
double requestRate(int port, const std::string& path) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    const auto until = Clock::now() + kRateWindow;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            while (Clock::now() < until) {
                auto res = client.Get(path);
                if (res && res->status == 200) {
                    ++done;
                } else {
                    ++failed;
                }
            }
        });
    }
    const auto start = Clock::now();
    for (auto& thread : threads) thread.join();
    if (failed) printf("  %ld failed requests on %s\n", failed.load(), path.c_str());
    return double(done) / (bench::msSince(start) / 1000.0);
}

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
        MonitorManager monitor;
        SDeviceInfoSample sample;
        sample.temperature = 4500;
        monitor.getStorageManager()->storeDeviceInfo(sample);
        monitor.getStorageManager()->storeRecvInfo(cardTable());

        CommManager api;
        HttpApiMap routes;
        monitor.getHttpGetApis(routes);
        for (auto& [path, handler] : routes) api.addHttpHandler(0, path, handler);
        monitor.getHttpPostApis(routes);
        for (auto& [path, handler] : routes) api.addHttpHandler(1, path, handler);
        const int apiPort = bench::freeLoopbackPort(SOCK_STREAM);
        if (!api.startHttpServer(apiPort)) return 1;

        httplib::Server hello;
        hello.set_tcp_nodelay(true);  // as the service's server
        hello.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        const int helloPort = hello.bind_to_any_port("127.0.0.1");
        std::thread helloThread([&] { hello.listen_after_bind(); });
        while (!hello.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        requestRate(apiPort, "/monitor/device/temperature");  // warm-up
        const double apiRate = requestRate(apiPort, "/monitor/device/temperature");
        const double helloRate = requestRate(helloPort, "/hello");
        printf("GET /monitor/device/temperature  %.0f requests/s\n", apiRate);
        printf("plain cpp-httplib hello          %.0f requests/s\n", helloRate);
        printf("ratio                            %.2f\n", apiRate / helloRate);
        hello.stop();
        helloThread.join();

        httplib::Client client("127.0.0.1", apiPort);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        size_t replyBytes = 0;
        auto samples = bench::timeRuns(kInfoRounds, [&] {
            auto res = client.Post("/monitor/receiver/infos", "{}", "application/json");
            if (res) replyBytes = res->body.size();
        });
        bench::printSummary("POST /monitor/receiver/infos 8x128", bench::summarize(samples));
        printf("  reply %.2f MB\n", double(replyBytes) / 1e6);
    }
    printf("peak memory %ld KiB\n", bench::peakKiB());
    return 0;
}
