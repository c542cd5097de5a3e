// Health settings figures on loopback, in one process: setSettings requests
// per second for one user through the service's HTTP server (guard, routing,
// parse, copy, the whole document serialised and handed to the bus for every
// change), and the resident memory after 1,000 and after 10,000 of them,
// which stays flat when replaced records are freed; then the cost of a
// request once other users' records make the document 256 KiB.
#include <httplib.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "bench/support/Loopback.h"
#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorManager.h"
#include "platform/DeviceRoot.h"
#include "web/CommManager.h"
#include "web/MonitorHttpApis.h"

namespace {

constexpr int kRequests = 10000;

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A record of the size the web interface stores, varied per request.
std::string settingsBody(int n) {
    std::string signals;
    for (int i = 0; i < 8; ++i) {
        if (i) signals += ",";
        signals += R"({"slot_number":)" + std::to_string(i) +
                   R"(,"board_type":2,"signal_index":0,"is_input_selected":true,"is_expect_format":false,)"
                   R"("expect_width":1920,"expect_height":1080,"expect_frame_rate":60})";
    }
    return R"({"userID":"admin","data":{"is_video_input_alert":true,"InputSignals":[)" + signals +
           R"(],"rcv_temperature_limit":)" + std::to_string(60 + n % 20) +
           R"(,"is_fan_alert":false,"email_address":"ops@example.org","email_password":"pw)" + std::to_string(n) +
           R"(","smtp_server":"smtp.example.org","is_ssl_on":true,"send_port":465,)"
           R"("rcv_mails":["a@example.org","b@example.org"]}})";
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    const bench::FreshDataRoot root("zelvo-bench-health");
    {
        MonitorManager monitor(&makeMonitorHttpApis);
        // The parameter save thread's place: it takes each saved text.
        std::atomic<long> saves{0};
        std::atomic<size_t> savedBytes{0};
        const std::string saveTopic = getMessageTopic(EMessageTopic_MonitorInfoSaveParams);
        SelfMessager::subscribe<MonitorMessage::tagMonitorParams>(
            saveTopic, {1, 1, &saves, [&](MonitorMessage::tagMonitorParams& message) {
                            ++saves;
                            savedBytes = message.monitorParams.size();
                        }});

        CommManager api;
        HttpApiMap routes;
        monitor.getHttpPostApis(routes);
        for (auto& [path, handler] : routes) api.addHttpHandler(1, path, handler);
        if (!api.startHttpServer(0)) return 1;
        const int port = api.httpServerThread().getPort();

        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        long failed = 0;
        long afterFirstThousand = 0;
        const auto start = bench::Clock::now();
        for (int i = 0; i < kRequests; ++i) {
            auto res = client.Post("/monitor/health/setSettings", settingsBody(i), "application/json");
            if (!res || res->status != 200) ++failed;
            if (i == 999) afterFirstThousand = residentKiB();
        }
        const double seconds = bench::msSince(start) / 1000.0;
        const long afterAll = residentKiB();
        while (saves < kRequests - failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        printf("POST /monitor/health/setSettings (one user, one keep-alive client)\n");
        printf("  %.0f requests/s over %d requests, %ld failed\n", kRequests / seconds, kRequests, failed);
        printf("  saved text %zu bytes, %ld saves handed to the bus\n", savedBytes.load(), saves.load());
        printf("  resident memory after 1,000: %ld KiB, after 10,000: %ld KiB (%+ld KiB)\n", afterFirstThousand,
               afterAll, afterAll - afterFirstThousand);

        // The document grown to 256 KiB by other users' records: a change of
        // one value still saves the whole text, a request that changes
        // nothing saves the text made last.
        for (int user = 1; user < 64; ++user) {
            const std::string body = R"({"userID":"user)" + std::to_string(user) + R"(","data":{"notes":")" +
                                     std::string(4060, 'n') + "\"}}";
            auto res = client.Post("/monitor/health/setSettings", body, "application/json");
            if (!res || res->status != 200) ++failed;
        }
        constexpr int kLarge = 1000;
        auto timed = [&](bool change) {
            const auto begin = bench::Clock::now();
            for (int i = 0; i < kLarge; ++i) {
                auto res = client.Post("/monitor/health/setSettings", settingsBody(change ? i : 0), "application/json");
                if (!res || res->status != 200) ++failed;
            }
            return bench::msSince(begin) / kLarge;
        };
        const double changing = timed(true);
        const double same = timed(false);
        printf("  with a %zu-byte document: %.3f ms a request that changes a value, %.3f ms one that changes "
               "nothing, %ld failed\n",
               savedBytes.load(), changing, same, failed);
        SelfMessager::unsubscribe<MonitorMessage::tagMonitorParams>(saveTopic, {1, 1, &saves, nullptr});
    }
    printf("peak memory %ld KiB\n", bench::peakKiB());
    return 0;
}
