// The frame kinds every host door answers, on the service as it runs on a PC
// (the emulated FPGA, pseudo-terminals for its serial lines): the heartbeat,
// the readiness probe and a block read, over TCP, UDP and the serial lines
// that take host frames. A check added to one door must keep them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/PtyLines.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// One door: sends a frame and returns the first answer frame (a datagram,
// or on a stream as many bytes as its length field at bytes 3-4 says).
struct SDoor {
    const char* name;
    std::function<Bytes(const Bytes& frame)> ask;
};

struct SKind {
    const char* name;
    Bytes frame;
    std::function<bool(const Bytes& answer)> answered;
};

// The next answer frame on a stream, read by `read(count)`.
Bytes nextFrame(const std::function<Bytes(std::size_t)>& read) {
    Bytes frame = read(8);
    if (frame.size() < 8) return frame;
    const std::size_t length = frame[3] | frame[4] << 8;
    if (length <= 8) return frame;
    const Bytes rest = read(length - 8);
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
}

}  // namespace

TEST(HostDoors, EveryDoorAnswersTheHeartbeatTheProbeAndABlockRead) {
    zelvotest::TempRoot root;
    zelvotest::PtyLine cascade(root.path(), "/dev/ttyS0");
    zelvotest::PtyLine video(root.path(), "/dev/ttyS5");
    zelvotest::PtyLine front(root.path(), "/dev/ttyS6");
    ASSERT_TRUE(cascade.ok() && video.ok() && front.ok());
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int tcpPort = zelvotest::tcpPortOf(zelvo);
    const int udpPort = zelvotest::udpPortOf(zelvo);
    ASSERT_GT(tcpPort, 0) << zelvo.output();
    ASSERT_GT(udpPort, 0) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 90s)) << zelvo.output();

    zelvotest::TcpHostClient tcp(tcpPort);
    zelvotest::UdpHostClient udp;
    const auto serial = [](zelvotest::PtyLine& line) {
        return [&line](const Bytes& frame) { return line.write(frame) ? line.readAnswer(60s) : Bytes{}; };
    };
    const std::vector<SDoor> doors = {
        {"TCP", [&](const Bytes& frame) {
             if (!tcp.send(frame)) return Bytes{};
             return nextFrame([&](std::size_t count) { return tcp.receive(count, 60s); });
         }},
        {"UDP", [&](const Bytes& frame) {
             if (!udp.sendTo(udpPort, frame)) return Bytes{};
             return udp.receive(60s);
         }},
        {"serial cascade line", serial(cascade)},
        {"serial front-panel line", serial(front)},
    };
    const Bytes blockRead = zelvotest::blockReadRequest(0x60);
    // 000200, answered at once (EF): the network-state probe (EB 00) would read
    // as a cascaded device's answer on the cascade line.
    hostframes::Header probeHeader;
    probeHeader.mainType = 0x0002;
    probeHeader.subCmd = 0x00;
    const Bytes readinessProbe = hostframes::frame(probeHeader);
    const std::vector<SKind> kinds = {
        {"heartbeat", zelvotest::kHeartbeat, [](const Bytes& got) { return got == zelvotest::kHeartbeat; }},
        {"readiness probe", readinessProbe,
         [&](const Bytes& got) { return zelvotest::immediateAnswerTo(got, readinessProbe).size() == 36; }},
        {"block read", blockRead, [](const Bytes& got) { return got.size() > 8 && got[0] == 0xF1; }},
    };
    for (const SDoor& door : doors) {
        for (const SKind& kind : kinds) {
            SCOPED_TRACE(std::string(door.name) + ", " + kind.name);
            const Bytes got = door.ask(kind.frame);
            EXPECT_TRUE(kind.answered(got)) << got.size() << " bytes came back";
        }
    }
}
