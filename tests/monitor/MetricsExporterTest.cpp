// The metrics exporter on a real port: what "/metrics" serves from the
// receiving-card store and the hardware monitor, checked by promtool; new
// card layouts; a port that is taken. Also the one-second timer's bridge rule.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "monitor/CTimer1s.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "tests/monitor/MetricsText.h"
#include "tests/support/HostileClients.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

namespace {

// Each exporter test fills the receiving-card store, and one also the hardware monitor, then reads
// the result back over HTTP from an exporter on a loopback port. The exporter copies figures into
// its gauges on its own refresh, so a change made while it runs is polled for with waitUntil, not
// checked at once. The helper here builds one card record from port, index, temperature and
// voltage; scrape fetches the text and seriesLines cuts out one family, sorted. The last test
// needs no port: it walks the shared one-second timer through a sequence of bridge states.
SRcvCardEntry metricsCard(int32_t netPort, uint32_t index, float temperature, float voltage) {
    SRcvCardEntry e;
    e.portMark.interfaceId = netPort;
    e.card.write(RcvCard_recvIndex, index);
    e.card.write(RcvCard_temperature, temperature);
    e.card.write(RcvCard_batteryVoltage, voltage);
    return e;
}

using metricstest::promtoolSays;
using metricstest::scrape;
using metricstest::seriesLines;

// The temporary root is declared before the monitor, so it exists when the monitor is built and is
// still there when the monitor is destroyed.
class MetricsExporterTest : public ::testing::Test {
protected:
    MonitorRecvInfoStore& cards() { return *monitor.getStorageManager()->getRecvInfoStore(); }
    // Starts the exporter on loopback and waits for its first refresh.
    static void startRefreshingEverySecond(CPrometheusUpdateParamThread& exporter) {
        exporter.setInterval(1);
        exporter.start("127.0.0.1");
        // An ASSERT in a helper only returns from the helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. Listening alone is not enough: the
        // first refresh must also be counted before a scrape can be expected to show the stores.
        ASSERT_TRUE(exporter.waitUntilListening(60000));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return exporter.getRefreshCount() >= 1; }));
    }

    zelvotest::TempRoot root;
    MonitorManager monitor;
};

}  // namespace

TEST_F(MetricsExporterTest, ServesCardsAndDeviceTemperatureAndFollowsTheLayout) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Port 2 has records for cards 0, 1 and 5. Its count is the number of records, 3, so its cards
    // are taken as 0 to 2: card 5 gets no sample and card 2 has no record to read.
    cards().set({metricsCard(1, 0, 40.5f, 5.0f), metricsCard(1, 1, 143.0f, 5.1f), metricsCard(1, 2, 142.9f, 5.2f),
                 metricsCard(2, 0, 30.0f, 4.9f), metricsCard(2, 1, kNaN, -kInf), metricsCard(2, 5, 99.0f, 9.9f)});
    CHardwareMonitor& hw = hardwareMonitor();
    hw.setTempState(45000);

    // Port 0 lets the system pick a free port; the real number is known only once the exporter
    // listens, hence the later listeningPort call.
    CPrometheusUpdateParamThread exporter(0);
    ASSERT_NO_FATAL_FAILURE(startRefreshingEverySecond(exporter));
    const int port = exporter.listeningPort();

    const std::string body = scrape(port);
    // promtool has one remark only: the "_count" suffix of a gauge's name.
    const std::string lint = promtoolSays(body);
    // This remark must be present, which also shows that promtool really ran: the absence checks
    // below would pass on empty output.
    EXPECT_NE(lint.find("netport_receiving_card_count"), std::string::npos) << lint;
    for (const char* other : {"device_", "receiving_card_temperature", "receiving_card_voltage", "error"}) {
        EXPECT_EQ(lint.find(other), std::string::npos) << other << ": " << lint;
    }

    EXPECT_EQ(seriesLines(body, "netport_receiving_card_count"),
              (std::vector<std::string>{"netport_receiving_card_count{netport_id=\"1\"} 3",
                                        "netport_receiving_card_count{netport_id=\"2\"} 3"}));
    // No reading, no sample: the NaN and infinite figures of port 2's card 1
    // and the card 2 counted on port 2 that has no record of its own.
    const auto temps = seriesLines(body, "receiving_card_temperature");
    // Three samples from port 1 and one from port 2. The count is asserted because the lines below
    // index into the vector; sorting puts port 1 ahead of port 2.
    ASSERT_EQ(temps.size(), 4u) << body;
    EXPECT_EQ(temps[0], "receiving_card_temperature{netport_1_receiving_card_id=\"0\"} 40.5");
    // The limit lies between 142.9, which is served as it is, and 143.0, which is served as 0. A
    // misreading keeps its sample, unlike NaN.
    EXPECT_EQ(temps[1], "receiving_card_temperature{netport_1_receiving_card_id=\"1\"} 0") << "143.0 is a misreading";
    // The float nearest to 142.9 is slightly below it and prints as 142.89999..., so only the
    // start of the line is compared. rfind with position 0 is a starts-with test.
    EXPECT_EQ(temps[2].rfind("receiving_card_temperature{netport_1_receiving_card_id=\"2\"} 142.899", 0), 0u)
        << temps[2];
    EXPECT_EQ(temps[3], "receiving_card_temperature{netport_2_receiving_card_id=\"0\"} 30");
    EXPECT_EQ(seriesLines(body, "receiving_card_voltage").size(), 4u);
    for (const char* notANumber : {"NaN", "Inf"}) EXPECT_EQ(body.find(notANumber), std::string::npos) << body;
    EXPECT_EQ(seriesLines(body, "device_temperature"), (std::vector<std::string>{"device_temperature 45000"}));
    EXPECT_EQ(seriesLines(body, "device_detect_status"), (std::vector<std::string>{"device_detect_status 1"}));
    EXPECT_EQ(seriesLines(body, "receiving_card_detect_status"),
              (std::vector<std::string>{"receiving_card_detect_status 1"}));

    // The device temperature follows within one refresh, signed; without a
    // reading its sample goes, and comes back with the next one.
    struct Step {
        // An empty optional means no reading, which differs from a reading of 0: the last step
        // expects a sample with the value 0, the step before it none at all.
        std::optional<int64_t> reading;
        std::vector<std::string> lines;
    } steps[] = {{50000, {"device_temperature 50000"}},
                 {-5000, {"device_temperature -5000"}},
                 {std::nullopt, {}},
                 {0, {"device_temperature 0"}}};
    for (const Step& step : steps) {
        hw.setTempState(step.reading);
        EXPECT_TRUE(zelvotest::waitUntil([&] { return seriesLines(scrape(port), "device_temperature") == step.lines; }))
            << scrape(port);
    }
    // A card coming back to readings gets its samples back.
    cards().set({metricsCard(1, 0, 40.5f, 5.0f), metricsCard(1, 1, 143.0f, 5.1f), metricsCard(1, 2, 142.9f, 5.2f),
                 metricsCard(2, 0, 30.0f, 4.9f), metricsCard(2, 1, 31.0f, 4.8f), metricsCard(2, 2, 32.0f, 4.7f)});
    // Port 2 now has cards 0, 1 and 2, all with finite figures. Its count stays 3, while the
    // voltage samples rise from 4 to 3 + 3 = 6.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return seriesLines(scrape(port), "receiving_card_voltage").size() == 6u; }))
        << scrape(port);
    EXPECT_TRUE(promtoolSays(scrape(port)).find("error") == std::string::npos);

    // A card gone from port 1: a new registry with the new layout only.
    cards().set({metricsCard(1, 0, 40.5f, 5.0f), metricsCard(1, 1, 41.0f, 5.1f)});
    // Comparing the whole vector also demands that port 2's line is gone, not just that port 1 now
    // says 2.
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        return seriesLines(scrape(port), "netport_receiving_card_count") ==
               std::vector<std::string>{"netport_receiving_card_count{netport_id=\"1\"} 2"};
    }));
    // Read once without polling: when the count shows the new layout, the temperature series must
    // have changed with it.
    EXPECT_EQ(seriesLines(scrape(port), "receiving_card_temperature").size(), 2u);

    // No cards: no labelled series, the device gauges still served.
    cards().set({});
    // Both status gauges are taken from one scrape, so they describe the same response and not two
    // different refreshes.
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        const std::string now = scrape(port);
        return seriesLines(now, "receiving_card_detect_status") ==
                   std::vector<std::string>{"receiving_card_detect_status 0"} &&
               seriesLines(now, "device_detect_status") == std::vector<std::string>{"device_detect_status 1"};
    }));
    EXPECT_TRUE(seriesLines(scrape(port), "receiving_card_temperature").empty());
    exporter.stop();
    EXPECT_TRUE(scrape(port).empty());
}

TEST_F(MetricsExporterTest, APortTakenIsLoggedOnceAndTriedAgainUntilFree) {
    zelvotest::LogCapture log;
    auto holder = std::make_unique<httplib::Server>();
    const int port = holder->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop is called, so it needs its own thread, and the thread
    // object is given the stop call along with it.
    zelvotest::JoiningThread holding([&] { holder->listen_after_bind(); }, [&] { holder->stop(); });

    CPrometheusUpdateParamThread exporter(port);
    exporter.start("127.0.0.1");
    ASSERT_TRUE(log.waitFor("cannot listen on 127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(exporter.waitUntilListening(100));

    // The order matters: stop makes the listen call return, join waits until the thread has left
    // the server object, and only then may reset destroy it.
    holder->stop();
    holding.join();
    holder.reset();
    // The exporter is not started again here; it has to get the port through its own retries.
    EXPECT_TRUE(exporter.waitUntilListening(60000));
    EXPECT_EQ(exporter.listeningPort(), port);
    EXPECT_EQ(log.count("cannot listen on"), 1u);
}

// Idle connections and ones that send their headers a byte a second do not
// hold a scrape, and the server ends them.
TEST_F(MetricsExporterTest, SlowAndIdleConnectionsDoNotHoldAScrape) {
    CPrometheusUpdateParamThread exporter(0);
    ASSERT_NO_FATAL_FAILURE(startRefreshingEverySecond(exporter));
    const int port = exporter.listeningPort();

    zelvotest::HostileClients hostile(port);
    EXPECT_EQ(hostile.openIdle(200), 200u);
    EXPECT_EQ(hostile.openSlowHeaders(20), 20u);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    // With a time limit, a scrape that is held up gives an empty result and fails the assertion
    // below instead of hanging the test.
    client.set_read_timeout(10);
    for (int i = 0; i < 3; ++i) {
        auto res = client.Get("/metrics");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(seriesLines(res->body, "device_detect_status").size(), 1u) << res->body;
    }
    // The 220 connections must be ended from the server's side, so the client object stays alive
    // through the wait, which is allowed 90 seconds.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return hostile.closedByServer() == hostile.opened(); },
                                     std::chrono::seconds(90)))
        << hostile.closedByServer() << " of " << hostile.opened() << " ended";
}

TEST(OneSecondTimer, BridgeTransitionsQueueTheNetworkBlocks) {
    // The timer is a shared instance that remembers the last state it saw. The first step expects
    // no blocks, so nothing earlier in the process may have left it with the bridge up.
    CTimer1s* timer = CTimer1s::getInstance();
    zelvo::tagSNetworkState down{};
    zelvo::tagSNetworkState up{};
    up.running = 1;
    up.ip[0] = 192;
    up.ip[1] = 168;
    up.ip[3] = 10;
    zelvo::tagSNetworkState moved = up;
    moved.ip[3] = 11;
    // Each state is a copy of the one before with a single change, the last address byte from 10
    // to 11 and then one MAC byte, so a reported block can be put down to that field.
    zelvo::tagSNetworkState otherMac = moved;
    otherMac.mac[5] = 0x42;
    struct Step {
        const char* what;
        const zelvo::tagSNetworkState* state;
        // Compared in order: going up or down must give 0x61 before 0x60, while a changed address
        // or MAC gives 0x61 alone.
        std::vector<uint16_t> blocks;
    } steps[] = {
        {"down at start", &down, {}},
        {"comes up", &up, {0x61, 0x60}},
        {"first look at the cache", &up, {0x61}},
        {"unchanged", &up, {}},
        {"new address", &moved, {0x61}},
        {"still the new address", &moved, {}},
        {"new MAC", &otherMac, {0x61}},
        {"goes down", &down, {0x61, 0x60}},
        {"comes up again", &otherMac, {0x61, 0x60}},
    };
    // The steps build on each other and cannot be reordered. The same up state is passed three
    // times: it gives both blocks, then 0x61 once more because the cache is first compared then,
    // and then nothing.
    for (const Step& s : steps) EXPECT_EQ(timer->bridgeChange(*s.state), s.blocks) << s.what;
}
