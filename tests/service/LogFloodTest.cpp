// A sender outside the device writes a bounded few log lines a second,
// whatever it varies in what it sends and whichever door it uses: every line
// such a sender can repeat is one cause (the place that logs), let out a few
// times and then once a second.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/LogRateLimit.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/PtyLines.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr int kSends = 200;  // far more lines than the bound below, were each logged
// The places a flood of one kind reaches (its own refusal, the connection's,
// the answer's, the round trip that ends it, the jobs it starts) stay few.
constexpr std::size_t kCauses = 10;
constexpr const char* kWebListening = "CHttpServerThread: listening on port ";

Bytes command(uint32_t code, const Bytes& payload, uint16_t serial = 0x0201) {
    return hostframes::command(code, payload, serial);
}

// A preset load (its fields: screen, preset id) whose checksum is wrong.
Bytes wrongChecksum(int i) {
    Bytes f = command(0x100200, {0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    f[11] = static_cast<uint8_t>(0x80 | ((f[11] + 1) & 0x7f));
    return f;
}

// A frame whose length field says one byte more than came.
Bytes wrongLength(int i) {
    Bytes f = command(0x100200, {0, static_cast<uint8_t>(i), 0});
    f[3] = static_cast<uint8_t>(f.size() + 1 + i % 50);
    return f;
}

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class LogFlood : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panel.ok());
        zelvo = std::make_unique<zelvotest::ZelvoProcess>(root.path(), std::vector<std::string>{std::to_string(udpPort)});
        tcpPort = zelvotest::tcpPortOf(*zelvo);
        ASSERT_GT(tcpPort, 0) << zelvo->output();
        ASSERT_TRUE(zelvo->waitForOutput("setDeviceParamReady ready", 180s)) << zelvo->output();
        ASSERT_TRUE(zelvo->waitForOutput(kWebListening, 60s)) << zelvo->output();
        ASSERT_TRUE(zelvo->waitForOutput(": metrics on ", 60s)) << zelvo->output();
        const std::string line = zelvo->outputLines(kWebListening).front();
        webPort = std::stoi(line.substr(line.find(kWebListening) + std::string(kWebListening).size()));
        ASSERT_TRUE(host.connect(tcpPort));
    }
    void TearDown() override {
        if (!zelvo) return;
        zelvo->signal(SIGINT);
        zelvo->waitExit(60s);
    }

    // A round trip on the host connection (or the UDP port): the frames sent
    // before it were taken.
    void settleTcp() { zelvotest::exchange(host, zelvotest::kNetworkStateRequest); }
    void settleUdp() {
        // Asked again until answered: a datagram may be lost in a flood. From
        // a port of its own: bytes the flood left waiting for the rest of a
        // frame are no part of it.
        zelvotest::UdpHostClient fresh;
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(fresh.sendTo(udpPort, zelvotest::kNetworkStateRequest));
            answered = zelvotest::networkStateAt(fresh.receive(1s)) != std::string::npos;
        }
        EXPECT_TRUE(answered) << "no network-state answer over UDP";
        settleTcp();
    }

    zelvotest::TempRoot root;
    zelvotest::PtyLine panel{root.path(), "/dev/ttyS6"};  // the front panel's serial line
    int udpPort = zelvotest::freePort(SOCK_DGRAM);
    std::unique_ptr<zelvotest::ZelvoProcess> zelvo;
    int tcpPort = -1;
    int webPort = -1;
    zelvotest::TcpHostClient host;
    zelvotest::UdpHostClient udp;
};

TEST_F(LogFlood, EveryDoorCostsAFewLinesPerCauseWhateverTheSenderVaries) {
    zelvotest::UDiskPlug disk(root.path());
    struct Door {
        const char* name;
        std::function<bool(int)> send;    // the i-th message; false when it could not go
        std::function<void()> settle;     // returns once the service took them all
    };
    auto tcp = [&](std::function<Bytes(int)> make) {
        return [this, make](int i) { return host.send(make(i)); };
    };
    auto overUdp = [&](std::function<Bytes(int)> make) {
        return [this, make](int i) { return udp.sendTo(udpPort, make(i)); };
    };
    auto web = [&](int port, bool post) {
        return [port, post](int i) {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            const std::string path = "/monitor/nothing/" + std::to_string(i);
            auto res = post ? c.Post("/monitor/check/device/cpu", "{\"bad\":" + std::to_string(i), "application/json")
                            : c.Get(path);
            return static_cast<bool>(res);
        };
    };
    const std::vector<Door> doors = {
        {"TCP: wrong checksums", tcp(wrongChecksum), [this] { settleTcp(); }},
        {"TCP: 0x0016 in the clear, varied",
         tcp([](int i) { return command(0x001600, Bytes(32, static_cast<uint8_t>(i))); }), [this] { settleTcp(); }},
        {"TCP: 0x100c03 cut at every length",
         tcp([](int i) { return command(0x100c03, Bytes(static_cast<size_t>(i % 65), 0)); }), [this] { settleTcp(); }},
        {"TCP: preset loads naming missing screens",
         tcp([](int i) { return command(0x100200, {static_cast<uint8_t>(2 + i % 250), 1, 0}); }),
         [this] { settleTcp(); }},
        {"TCP: captures into missing slots",
         tcp([](int i) { return command(0x100705, {0, static_cast<uint8_t>(i), static_cast<uint8_t>(1 + i / 256), 0}); }),
         [this] { settleTcp(); }},
        {"TCP: unknown commands",
         tcp([](int i) { return command(static_cast<uint32_t>(0x7000 + i) << 8 | 0x01, {}); }), [this] { settleTcp(); }},
        {"TCP: image-library replies that are no JSON",
         tcp([](int i) {
             const std::string text = "{\"command\":" + std::to_string(i);
             return command(0x010100, Bytes(text.begin(), text.end()));
         }),
         [this] { settleTcp(); }},
        {"TCP: peer registrations",
         tcp([](int i) { return command(0x008200, {static_cast<uint8_t>(i), 0, 0, 0, 1}, static_cast<uint16_t>(i)); }),
         [this] { settleTcp(); }},
        {"TCP: frames shorter than their header",
         // Cut from a stream that says a frame is shorter than its header:
         // the length ends the connection, so each comes on a connection of
         // its own, as a host that connects again would send it.
         [this](int i) {
             Bytes f = command(0x100200, {});
             f.resize(static_cast<size_t>(8 + i % 8));
             f[3] = static_cast<uint8_t>(f.size());
             zelvotest::TcpHostClient c(tcpPort);
             return c.connected() && c.send(f) && c.send(f) && c.closedByPeer(30s);
         },
         [this] { settleTcp(); }},
        {"TCP: connections opened and closed",
         [this](int) {
             zelvotest::TcpHostClient c(tcpPort);
             return c.connected();
         },
         [this] { settleTcp(); }},
        {"UDP: wrong checksums", overUdp(wrongChecksum), [this] { settleUdp(); }},
        {"UDP: length fields that are not what came", overUdp(wrongLength), [this] { settleUdp(); }},
        {"serial: wrong checksums from the front panel", [this](int i) { return panel.write(wrongChecksum(i)); },
         [this] { settleTcp(); }},
        {"U disk: hot-plug messages",
         [&disk](int i) { return disk.sendUevent("change@/devices/platform/usb/" + std::to_string(i)); },
         [this] { settleTcp(); }},
        {"HTTP: requests for routes that are not there", web(webPort, false), [this] { settleTcp(); }},
        {"HTTP: bodies that are no JSON", web(webPort, true), [this] { settleTcp(); }},
        {"metrics: requests for routes that are not there", web(zelvo->metricsPort(), false),
         [this] { settleTcp(); }},
    };
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        const std::size_t mark = zelvo->output().size();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSends; ++i) ASSERT_TRUE(door.send(i)) << "message " << i;
        door.settle();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        const std::string grown = zelvo->output().substr(mark);
        // Each cause: its burst, then one a second.
        const std::size_t bound = kCauses * (::zelvo::LogRateLimit::kBurst + static_cast<std::size_t>(seconds) + 1);
        EXPECT_LE(lineCount(grown), bound) << lineCount(grown) << " lines in " << seconds << " s, the first:\n"
                                           << grown.substr(0, 1500);
    }
}

}  // namespace
