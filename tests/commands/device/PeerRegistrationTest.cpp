// Registration of the image-library application: every registration as peer
// 15, over TCP or UDP, has the library read again; a claim from outside the
// device is refused and starts nothing.
#include "core/CLibevent.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using namespace std::chrono_literals;

namespace {

// Peer id, then the flags at payload byte 4; an immediate answer is asked for.
Bytes registration(uint8_t peerId, uint8_t flags) {
    hostframes::Header h;
    h.mainType = 0x0082;
    h.subCmd = 0;
    h.checksum = false;  // this main type needs none
    return hostframes::frame(h, {peerId, 0, 0, 0, flags});
}

uint16_t registrationResult(const Bytes& answer) {
    return answer.size() == 36 ? static_cast<uint16_t>(answer[20] | (answer[21] << 8)) : 0xFFFF;
}

// The registration's answer on a connection that also gets the image-library
// requests the registration starts: whatever comes first.
uint16_t registrationResultOn(zelvotest::TcpHostClient& peer) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Bytes more = peer.receiveFor(20ms);
        got.insert(got.end(), more.begin(), more.end());
        for (size_t i = 0; i + 36 <= got.size(); ++i)
            if (got[i] == 0xEF && got[i + 3] == 36 && got[i + 10] == 0x82)
                return static_cast<uint16_t>(got[i + 20] | (got[i + 21] << 8));
    }
    return 0xFFFF;
}

constexpr const char* kStart = "CHostToArmFrame008200: start update imageLib!";
constexpr const char* kJob = "CImageLibOpHandle run fileOp=9!";

class PeerRegistration : public DeviceLoop {};

}  // namespace

TEST_F(PeerRegistration, EveryImageLibraryRegistrationPostsTheLibraryUpdate) {
    zelvotest::LogCapture log;
    // Flags do not matter, nor does a repeat.
    zelvotest::TcpHostClient peer(loop.tcpPort());
    ASSERT_TRUE(peer.send(registration(kTcpPeerImageLibrary, 0x00)));
    EXPECT_EQ(registrationResultOn(peer), 0);
    ASSERT_TRUE(peer.send(registration(kTcpPeerImageLibrary, 0x01)));
    EXPECT_EQ(registrationResultOn(peer), 0);
    EXPECT_NE(CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary), kNoTcpClient);
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), registration(kTcpPeerImageLibrary, 0x00)));
    EXPECT_EQ(registrationResult(udp.receive()), 0);
    EXPECT_TRUE(log.waitFor(kJob, 3));
    EXPECT_EQ(log.count(kStart), 3u);

    // Other peers and hosts start nothing.
    EXPECT_EQ(registrationResult(exchange(registration(kTcpPeerHost, 0x01))), 0);
    EXPECT_EQ(registrationResult(exchange(registration(kTcpPeerPreviewBoard, 0x00))), 0);
    EXPECT_EQ(log.count(kStart), 3u);
}

TEST_F(PeerRegistration, AClaimFromOutsideTheDeviceStartsNothing) {
    const std::string address = zelvotest::nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "no address besides loopback to connect from";
    zelvotest::LogCapture log;
    zelvotest::TcpHostClient remote;
    ASSERT_TRUE(remote.connect(loop.tcpPort(), address));
    ASSERT_TRUE(remote.send(registration(kTcpPeerImageLibrary, 0x01)));
    EXPECT_EQ(registrationResult(remote.receive(36)), 10);
    exchange({});  // the loop is done with the remote frame too
    EXPECT_EQ(log.count(kStart), 0u);
    EXPECT_EQ(CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary), kNoTcpClient);
}
