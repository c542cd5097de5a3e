// The device's health as the running service reports it, on a PC root with
// fixture files in place before the start: thermal zone, CPU frequency,
// memory, the fan's pulse device (opened once at start) and a receiving-card
// description of net ports 1 and 2 with 3 and 2 cards. One service for the
// suite: the hosts' block 0x89 (read and uploaded), "/metrics", checked by
// promtool, and the web API's device routes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statfs.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/monitor/MetricsText.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UploadListener.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr const char* kThermal = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char* kFan = "/dev/pg_fan1_device";
constexpr const char* kCards = "/platform/receiving-cards.json";

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }


Bytes fromMark(const Bytes& b);

// A host's read of block 0x89, from its mark; empty when it is not answered
// with the block.
Bytes read0x89(int port) {
    zelvotest::TcpHostClient host(port);
    return fromMark(zelvotest::readDataBlock(host, 0x89, 0, std::chrono::seconds(60)));
}

// Net port 1: 3 cards (143.0 is a misreading, 142.9 is not); net port 2: 2
// cards, or 1 when `cardGone`.
std::string cardsDescription(bool cardGone) {
    std::string second = R"({"temperature": 30.0, "batteryVoltage": 4.9})";
    if (!cardGone) second += R"(, {"temperature": 31.0, "batteryVoltage": 4.8})";
    return R"({"ports": [{"boardId": 1, "boardType": 160, "interfaceId": 1, "cards": [)"
           R"({"temperature": 40.5, "batteryVoltage": 5.0}, {"temperature": 143.0, "batteryVoltage": 5.1},)"
           R"( {"temperature": 142.9, "batteryVoltage": 5.2}]},)"
           R"( {"boardId": 1, "boardType": 160, "interfaceId": 2, "cards": [)" +
           second + "]}]}";
}

class HealthReportService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = std::make_unique<zelvotest::TempRoot>();
        write(kThermal, "45000\n");
        write("/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq", "1800000\n");
        write("/proc/meminfo", "MemTotal:        8000000 kB\nMemFree:         5000000 kB\nBuffers: 1 kB\n");
        write(kFan, "0");
        write(kCards, cardsDescription(false));
        zelvo = std::make_unique<zelvotest::ZelvoProcess>(
            root->path(), std::vector<std::string>{std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        port = zelvotest::tcpPortOf(*zelvo);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(zelvo->waitForOutput("setDeviceParamReady ready", 180s));
        webPort = zelvo->webPort(120s);
    }
    static void TearDownTestSuite() {
        zelvo.reset();
        root.reset();
    }
    void SetUp() override { ASSERT_TRUE(zelvo && zelvo->running()); }

    static void write(const std::string& fixedPath, const std::string& text) {
        if (fixedPath == kFan)
            zelvotest::writeDeviceFile(root->at(fixedPath), text);
        else
            zelvotest::writeFile(root->at(fixedPath), text);
    }
    static std::string scrape() { return metricstest::scrape(zelvo->metricsPort()); }
    static bool scrapeUntil(const std::function<bool(const std::string&)>& holds) {
        return zelvotest::waitUntil([&] { return holds(scrape()); }, 120s);
    }

    static inline std::unique_ptr<zelvotest::TempRoot> root;
    static inline std::unique_ptr<zelvotest::ZelvoProcess> zelvo;
    static inline int port = -1;
    static inline int webPort = -1;
};

// The block's bytes from its 0xABABABAB mark: an upload's as the listener
// keeps them, or a block read's answer.
Bytes fromMark(const Bytes& b) {
    for (size_t at = 0; at + 4 <= b.size(); ++at)
        if (b[at] == 0xAB && b[at + 1] == 0xAB && b[at + 2] == 0xAB && b[at + 3] == 0xAB) return Bytes(b.begin() + at, b.end());
    return {};
}

// Each block uploaded to a host that registers after ready carries the
// fixture files' figures, never the monitor's start values (the power-on
// job's own test reads the block the moment the device is ready).
TEST_F(HealthReportService, UploadedBlocks0x89CarryTheReadings) {
    zelvotest::UploadListener listener(port);
    ASSERT_TRUE(listener.registered());
    const size_t mark = listener.mark();
    write(kThermal, "40000\n");  // a change of 500 or more: reported at the next check
    const Bytes moved =
        listener.waitFor(0x89, mark, [](const Bytes& b) { return b.size() > 38 && le16(b, 37) == 40000; }).bytes;
    ASSERT_FALSE(moved.empty());
    for (const zelvotest::UploadedBlock& b : listener.blocks()) {
        if (b.code != 0x89 || b.bytes.size() <= 72) continue;
        EXPECT_EQ(le16(b.bytes, 66), 180) << "1.8 GHz, never the start value 100";
        EXPECT_EQ(le16(b.bytes, 68), 286) << "memory used, never the start value 100";
        EXPECT_EQ(le16(b.bytes, 70), 762) << "memory total, never the start value 200";
    }
    write(kThermal, "45000\n");
}

TEST_F(HealthReportService, HostsGetTheReadingsInBlock0x89) {
    zelvotest::UploadListener listener(port);
    ASSERT_TRUE(listener.registered());
    // Another case may have moved the thermal file: back to 45000, a change
    // of 500 or more, or the 15 s period, brings a report. The first tick's
    // temperature report may go out before the tick's other checks have run:
    // wait for one that has their figures (no longer the start values).
    write(kThermal, "45000\n");
    const auto checked = [](const Bytes& b) {
        return b.size() > 105 && le16(b, 37) == 45000 && le16(b, 66) != 100 && le16(b, 99) != 500;
    };
    const Bytes block = listener.waitFor(0x89, 0, checked).bytes;
    ASSERT_FALSE(block.empty()) << "no 0x89 with 45000 and every check's figures";

    EXPECT_EQ(block[36], 0x01) << "a good reading";
    EXPECT_EQ(le16(block, 66), 180) << "1.8 GHz";
    EXPECT_EQ(le16(block, 68), 286) << "memory used, 1/100 GiB";
    EXPECT_EQ(le16(block, 70), 762) << "memory total";
    ASSERT_EQ(block[72], 2);
    struct statfs data {};
    struct statfs top {};
    ASSERT_EQ(::statfs(root->at("/data/").c_str(), &data), 0);
    ASSERT_EQ(::statfs(root->at("/").c_str(), &top), 0);
    const auto total = [](const struct statfs& fs) {
        return std::min<uint64_t>((uint64_t(fs.f_bsize) * 100 * fs.f_blocks) >> 30, 0xFFFF);
    };
    const auto used = [](const struct statfs& fs) {
        return std::min<uint64_t>((uint64_t(fs.f_bsize) * 100 * (fs.f_blocks - fs.f_bavail)) >> 30, 0xFFFF);
    };
    // Other work on the machine's disk moves the used figure a little.
    EXPECT_NEAR(le16(block, 73), used(data), 100);
    EXPECT_EQ(le16(block, 75), total(data));
    EXPECT_NEAR(le16(block, 77), used(top), 100);
    EXPECT_EQ(le16(block, 79), total(top));
    ASSERT_EQ(block[97], 1) << "one fan";
    EXPECT_EQ(block[98], 0) << "no pulses: stopped";
    EXPECT_EQ(le16(block, 99), 0);
    EXPECT_EQ(le16(block, 103), 14000) << "maximum speed";

    // Each change beyond its threshold reaches the hosts; hotter than the
    // 16-bit field shows its top, not a wrapped cool reading.
    struct Step {
        const char* thermal;
        uint16_t temperature;
    } steps[] = {{"50000\n", 50000}, {"70000\n", 65535}};
    for (const Step& s : steps) {
        const size_t mark = listener.mark();
        write(kThermal, s.thermal);
        const Bytes b =
            listener.waitFor(0x89, mark, [&](const Bytes& x) { return x.size() > 38 && le16(x, 37) == s.temperature; })
                .bytes;
        EXPECT_FALSE(b.empty()) << "no 0x89 with " << s.temperature;
    }

    // Pulses from the fan: running at the duty the main board's temperature
    // sets (20 % to 100 %) of 14000.
    const size_t mark = listener.mark();
    write(kFan, "1234");
    const Bytes fan = listener.waitFor(0x89, mark, [](const Bytes& b) { return b.size() > 100 && b[98] == 1; }).bytes;
    ASSERT_FALSE(fan.empty()) << "no report of the running fan";
    const uint16_t speed = le16(fan, 99);
    EXPECT_EQ(speed % 140, 0) << speed;
    EXPECT_GE(speed, 14000 * 20 / 100);
    EXPECT_LE(speed, 14000);
}

TEST_F(HealthReportService, MetricsShowTheDeviceAndTheCardsAsTheyAre) {
    write(kCards, cardsDescription(false));
    write(kThermal, "47000\n");
    ASSERT_TRUE(scrapeUntil([](const std::string& body) {
        return metricstest::seriesLines(body, "receiving_card_temperature").size() == 5 &&
               metricstest::seriesLines(body, "device_temperature") == std::vector<std::string>{"device_temperature 47000"};
    })) << scrape();
    const std::string body = scrape();

    // promtool's one remark: the "_count" suffix of a name the hosts' dashboards use.
    const std::string lint = metricstest::promtoolSays(body);
    EXPECT_NE(lint.find("netport_receiving_card_count"), std::string::npos) << lint;
    for (const char* other : {"device_", "receiving_card_temperature", "receiving_card_voltage", "error"})
        EXPECT_EQ(lint.find(other), std::string::npos) << other << ": " << lint;

    EXPECT_EQ(metricstest::seriesLines(body, "netport_receiving_card_count"),
              (std::vector<std::string>{"netport_receiving_card_count{netport_id=\"1\"} 3",
                                        "netport_receiving_card_count{netport_id=\"2\"} 2"}));
    const auto temperatures = metricstest::seriesLines(body, "receiving_card_temperature");
    ASSERT_EQ(temperatures.size(), 5u);
    EXPECT_EQ(temperatures[0], "receiving_card_temperature{netport_1_receiving_card_id=\"0\"} 40.5");
    EXPECT_EQ(temperatures[1], "receiving_card_temperature{netport_1_receiving_card_id=\"1\"} 0");
    EXPECT_EQ(temperatures[2].rfind("receiving_card_temperature{netport_1_receiving_card_id=\"2\"} 142.899", 0), 0u)
        << temperatures[2];
    EXPECT_EQ(temperatures[3], "receiving_card_temperature{netport_2_receiving_card_id=\"0\"} 30");
    EXPECT_EQ(temperatures[4], "receiving_card_temperature{netport_2_receiving_card_id=\"1\"} 31");
    const auto voltages = metricstest::seriesLines(body, "receiving_card_voltage");
    ASSERT_EQ(voltages.size(), 5u);
    EXPECT_EQ(voltages[0], "receiving_card_voltage{netport_1_receiving_card_id=\"0\"} 5");
    EXPECT_EQ(voltages[4].rfind("receiving_card_voltage{netport_2_receiving_card_id=\"1\"} 4.8", 0), 0u) << voltages[4];
    EXPECT_EQ(metricstest::seriesLines(body, "device_detect_status"), std::vector<std::string>{"device_detect_status 1"});
    EXPECT_EQ(metricstest::seriesLines(body, "receiving_card_detect_status"),
              std::vector<std::string>{"receiving_card_detect_status 1"});

    // The thermal file moves: the gauge follows at a refresh.
    write(kThermal, "52000\n");
    EXPECT_TRUE(scrapeUntil([](const std::string& b) {
        return metricstest::seriesLines(b, "device_temperature") == std::vector<std::string>{"device_temperature 52000"};
    }));

    // A card gone from net port 2: the new layout, and only it.
    write(kCards, cardsDescription(true));
    EXPECT_TRUE(scrapeUntil([](const std::string& b) {
        return metricstest::seriesLines(b, "netport_receiving_card_count") ==
               std::vector<std::string>{"netport_receiving_card_count{netport_id=\"1\"} 3",
                                        "netport_receiving_card_count{netport_id=\"2\"} 1"};
    }));
    EXPECT_EQ(metricstest::seriesLines(scrape(), "receiving_card_voltage").size(), 4u);
    write(kCards, cardsDescription(false));
}

// Every reading the metrics, the web routes and block 0x89 publish is the
// reading, signed and whole, or says there is none: no sample in "/metrics"
// (never 0, an absolute value, a wrapped figure or an infinity), a failed
// reply on the route, the failed flag with 0 in the block. A card figure of
// 1e39 is an infinity as the card's single-precision field holds it; JSON
// cannot say NaN: the exporter's own test covers a NaN card.
TEST_F(HealthReportService, EveryReadingIsTheReadingOrSaysThereIsNone) {
    ASSERT_GT(webPort, 0) << "the web API never listened";
    const std::string good = R"({"temperature": 40.5, "batteryVoltage": 5.0})";
    const auto cardsWith = [&](const std::string& odd1, const std::string& odd2) {
        return R"({"ports": [{"boardId": 1, "boardType": 160, "interfaceId": 1, "cards": [)" + good + ", " + odd1 +
               ", " + good + R"(]}, {"boardId": 1, "boardType": 160, "interfaceId": 2, "cards": [)" + odd2 + ", " +
               good + "]}]}";
    };
    struct Row {
        const char* name;
        const char* thermal;          // nullptr: no thermal zone
        std::string cards;            // net port 1 card 1 and net port 2 card 0 carry the case
        const char* meminfo;
        std::string deviceTemperature;  // the series line, or "" for none
        std::vector<std::string> card1Temperature, card1Voltage, card2Temperature, card2Voltage;  // {} for none
        std::string temperatureRoute;
        std::string memoryRoute;
        uint8_t blockFlags;
        uint16_t blockTemperature;
    };
    const std::string failed = R"({"ret":1,"message":"reading the temperature failed"})";
    const std::string memory8000000 =
        R"({"ret":0,"message":"success","data":{"memoryTotal":8000000,"memoryAvailable":6000000}})";
    const char* meminfo = "MemTotal: 8000000 kB\nMemFree: 5000000 kB\nMemAvailable: 6000000 kB\n";
    const std::string t1 = "receiving_card_temperature{netport_1_receiving_card_id=\"1\"} ";
    const std::string v1 = "receiving_card_voltage{netport_1_receiving_card_id=\"1\"} ";
    const std::string t2 = "receiving_card_temperature{netport_2_receiving_card_id=\"0\"} ";
    const std::string v2 = "receiving_card_voltage{netport_2_receiving_card_id=\"0\"} ";
    const Row rows[] = {
        {"negative", "-5000\n",
         cardsWith(R"({"temperature": -1e39, "batteryVoltage": 1e39})", R"({"temperature": -12.5, "batteryVoltage": -1.5})"),
         meminfo, "device_temperature -5000", {}, {}, {t2 + "-12.5"}, {v2 + "-1.5"},
         R"({"ret":0,"message":"success","data":{"temperature":-500}})", memory8000000, 0x03, 0},
        {"zero", "0\n",
         cardsWith(R"({"temperature": 0, "batteryVoltage": 0})", R"({"temperature": 1e39, "batteryVoltage": -1e39})"),
         meminfo, "device_temperature 0", {t1 + "0"}, {v1 + "0"}, {}, {},
         R"({"ret":0,"message":"success","data":{"temperature":0}})", memory8000000, 0x03, 0},
        {"unreadable", "warm\n", cardsWith(good, good), meminfo, "", {t1 + "40.5"}, {v1 + "5"}, {t2 + "40.5"}, {v2 + "5"},
         failed, memory8000000, 0x03, 0},
        {"no thermal zone", nullptr, cardsWith(good, good), meminfo, "", {t1 + "40.5"}, {v1 + "5"}, {t2 + "40.5"},
         {v2 + "5"}, failed, memory8000000, 0x03, 0},
        {"past 32 bits", "9999999999\n", cardsWith(good, R"({"temperature": 3e38, "batteryVoltage": 1e39})"),
         "MemTotal: 8589934592 kB\nMemFree: 4294967296 kB\nMemAvailable: 4294967296 kB\n", "device_temperature 9999999999",
         {t1 + "40.5"}, {v1 + "5"}, {t2 + "0"}, {},
         R"({"ret":0,"message":"success","data":{"temperature":999999999}})",
         R"({"ret":0,"message":"success","data":{"memoryTotal":8589934592,"memoryAvailable":4294967296}})", 0x01, 65535},
    };
    const auto get = [&](const char* path) {
        httplib::Client client("127.0.0.1", webPort);
        client.set_read_timeout(30, 0);
        auto res = client.Get(path);
        return res ? res->body : std::string();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.thermal) {
            write(kThermal, row.thermal);
        } else {
            std::filesystem::remove(root->at(kThermal));
        }
        write(kCards, row.cards);
        write("/proc/meminfo", row.meminfo);
        const std::vector<std::string> device =
            row.deviceTemperature.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.deviceTemperature};
        const auto seen = [&](const std::string& body, const std::string& prefix) {
            return metricstest::seriesLines(body, prefix);
        };
        std::string body;
        const bool settled = zelvotest::waitUntil(
            [&] {
                body = scrape();
                return seen(body, "device_temperature") == device && seen(body, t1) == row.card1Temperature &&
                       seen(body, v1) == row.card1Voltage && seen(body, t2) == row.card2Temperature &&
                       seen(body, v2) == row.card2Voltage && get("/monitor/device/temperature") == row.temperatureRoute &&
                       get("/monitor/device/memory") == row.memoryRoute;
            },
            120s);
        EXPECT_TRUE(settled) << body << get("/monitor/device/temperature") << get("/monitor/device/memory");
        for (const char* infinite : {"Inf", "NaN"}) EXPECT_EQ(body.find(infinite), std::string::npos) << body;
        const std::string lint = metricstest::promtoolSays(body);
        EXPECT_EQ(lint.find("error"), std::string::npos) << lint;
        EXPECT_EQ(lint.find("device_"), std::string::npos) << lint;

        // The hosts' block says the same: a failed or non-positive reading with
        // 0, never its absolute value; a hot one held at the field's top.
        Bytes block;
        EXPECT_TRUE(zelvotest::waitUntil(
            [&] {
                block = read0x89(port);
                return block.size() > 38 && block[36] == row.blockFlags && le16(block, 37) == row.blockTemperature;
            },
            30s))
            << "flags " << int(row.blockFlags) << " and " << row.blockTemperature << " wanted, "
            << (block.size() > 38 ? int(block[36]) : -1) << " and " << (block.size() > 38 ? le16(block, 37) : -1);
    }
    write(kThermal, "45000\n");
    write(kCards, cardsDescription(false));
    write("/proc/meminfo", "MemTotal:        8000000 kB\nMemFree:         5000000 kB\nBuffers: 1 kB\n");
}

}  // namespace
