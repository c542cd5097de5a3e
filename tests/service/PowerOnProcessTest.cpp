// The running service on a PC root with the emulated chassis: the first FPGA
// reports post the power-on job, the device becomes ready, the host's block
// reads wait for it, and SIGINT ends the run cleanly. A second start on the
// same root keeps the bridge settings it persisted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// Generous: sanitizer builds side by side on a loaded machine.
constexpr auto kTimeout = 90s;

// A block read of code 0xFFFF, which has no writer: served, it logs
// kNotFound. With `earlyByte` the 48-byte header carries that byte at frame
// byte 22, where the parser looks for the low byte of the code before the
// device is ready (0x60 and 0x80 are served all the same).
constexpr const char* kNotFound = "Code: ffff matched function not found";

Bytes powerOnBlockRead(int earlyByte = -1) {
    Bytes payload(18, 0);
    payload[6] = 0xFF;
    payload[7] = 0xFF;
    hostframes::Header h;
    h.mainType = 0x0001;
    h.subCmd = 0x00;
    h.flags = 0x00;
    h.checksum = false;
    if (earlyByte < 0) return hostframes::frame(h, payload);
    h.flags = 0x01;
    for (int p = 0; p < 256; ++p) h.bitmapPositions.push_back(p);
    Bytes f = hostframes::frame(h, payload);
    f[22] = static_cast<uint8_t>(earlyByte);
    hostframes::seal(f, false);
    return f;
}

// Reads served: the kNotFound lines and the lines held back among them, whose
// count goes out with the next line.
std::size_t servedReads(const std::string& out) {
    std::size_t served = 0;
    for (std::size_t at = out.find(kNotFound); at != std::string::npos; at = out.find(kNotFound, at + 1)) {
        ++served;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        const std::size_t open = line.find(" (");
        if (open != std::string::npos && line.find("repeated lines left out)") != std::string::npos)
            served += std::stoul(line.substr(open + 2));
    }
    return served;
}

// Frames of one connection are handled in order: the heartbeat's echo means
// those sent before it were handled.
void sync(zelvotest::TcpHostClient& host) {
    const Bytes heartbeat = zelvotest::hexBytes("99 99 00 08 00 00 00 00");
    ASSERT_TRUE(host.send(heartbeat));
    ASSERT_EQ(host.receive(heartbeat.size(), 30s), heartbeat);
}


bool sanitizerClean(const std::string& out) {
    return out.find("runtime error") == std::string::npos && out.find("AddressSanitizer") == std::string::npos &&
           out.find("LeakSanitizer") == std::string::npos;
}

}  // namespace

TEST(PowerOnProcess, FreshRootBecomesReadyAndASecondStartKeepsTheBridge) {
    zelvotest::TempRoot root;
    const std::string shellLog = root.at("/platform/shell-commands.log");
    {
        zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        const int port = zelvotest::tcpPortOf(zelvo, kTimeout);
        ASSERT_GT(port, 0) << zelvo.output();
        zelvotest::TcpHostClient host(port);
        ASSERT_TRUE(host.connected());

        // Before the device is ready only block codes with the low byte 0x60 or 0x80 are served.
        ASSERT_TRUE(host.send(powerOnBlockRead()));
        sync(host);
        ASSERT_TRUE(zelvo.waitForOutput("Class:  CHostToArmFrame000100  isReady :false", kTimeout));
        ASSERT_TRUE(host.send(powerOnBlockRead(0x60)));
        ASSERT_TRUE(host.send(powerOnBlockRead(0x80)));
        sync(host);
        // Both were handled once the heartbeat behind them was answered.
        ASSERT_EQ(zelvo.output().find("setDeviceParamReady ready"), std::string::npos)
            << "the test needs these block reads before the device is ready";
        ASSERT_TRUE(zelvo.waitForOutput(std::string(kNotFound), kTimeout));
        // The second early one may be held back: its count goes out with the next line.
        EXPECT_GE(servedReads(zelvo.output()), 1u);

        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kTimeout)) << zelvo.output();
        ASSERT_TRUE(host.send(powerOnBlockRead()));
        sync(host);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (servedReads(zelvo.output()) < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(servedReads(zelvo.output()), 3u) << "only the two early ones were served, and this one once ready";

        const std::string out = zelvo.output();
        EXPECT_NE(out.find("process: load param faild, init default param!"), std::string::npos);
        EXPECT_LT(out.find("rcvfile loadRcvFileInDevice ready"), out.find("setDeviceParamReady ready"));
        const std::string commands = zelvotest::readFile(shellLog);
        EXPECT_LT(commands.find("ip link set br0 down"), commands.find("ip link set br0 up"));
        EXPECT_NE(commands.find("sysctl -w net.ipv4.tcp_congestion_control=bbr"), std::string::npos);

        zelvo.signal(SIGINT);
        EXPECT_EQ(zelvo.waitExit(kTimeout), 0);
        EXPECT_TRUE(sanitizerClean(zelvo.output())) << zelvo.output();
    }
    {
        // No package was saved (nothing can write one yet): the defaults again,
        // but the bridge keeps the settings persisted by the first run.
        zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", kTimeout)) << zelvo.output();
        EXPECT_NE(zelvo.output().find("getpropIsExist: getprop persist.net exist!"), std::string::npos);
        const std::string commands = zelvotest::readFile(shellLog);
        EXPECT_EQ(zelvotest::countOccurrences(commands, "ip link set br0 down"), 1u);
        EXPECT_EQ(zelvotest::countOccurrences(commands, "sysctl -w net.core.rmem_max=2048000"), 2u);

        // The status steps follow the chassis as edited while the service runs.
        const char* hotter = "dealDeviceTemperatureChange change = TRUE";
        const size_t before = zelvotest::countOccurrences(zelvo.output(), hotter);
        nlohmann::json chassis = nlohmann::json::parse(zelvotest::readFile(root.at("/platform/chassis.json")));
        chassis["mainBoard"]["temperatureC"] = 80;
        chassis["mainBoard"]["autoBright"] = 0x3201;
        zelvotest::writeFile(root.at("/platform/chassis.json"), chassis.dump());
        ASSERT_TRUE(zelvo.waitForOutput("dealDeviceAutoBrightChange change = TRUE", kTimeout)) << zelvo.output();
        const auto until = std::chrono::steady_clock::now() + kTimeout;
        while (zelvotest::countOccurrences(zelvo.output(), hotter) <= before &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_GT(zelvotest::countOccurrences(zelvo.output(), hotter), before);
        zelvo.signal(SIGINT);
        EXPECT_EQ(zelvo.waitExit(kTimeout), 0);
        EXPECT_TRUE(sanitizerClean(zelvo.output())) << zelvo.output();
    }
}
