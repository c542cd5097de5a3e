// Registration of the image-library application: every registration as peer
// 15, over TCP or UDP, has the library read again; a registration is never
// answered, though it asks for an answer; a claim from outside the device is
// refused (answered 10) and starts nothing.
#include <functional>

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

// True when `bytes` (which may hold the image-library requests a
// registration starts) hold an immediate answer to a registration.
bool holdsRegistrationAnswer(const Bytes& bytes) {
    for (size_t i = 0; i + 36 <= bytes.size(); ++i)
        if (bytes[i] == 0xEF && bytes[i + 3] == 36 && bytes[i + 10] == 0x82) return true;
    return false;
}

constexpr const char* kStart = "CHostToArmFrame008200: start update imageLib!";
constexpr const char* kJob = "CImageLibOpHandle run fileOp=9!";

class PeerRegistration : public DeviceLoop {};

}  // namespace

TEST_F(PeerRegistration, EveryImageLibraryRegistrationPostsTheLibraryUpdate) {
    // Flags do not matter, nor does a repeat: each registration posts its update.
    zelvotest::TcpHostClient peer(loop.tcpPort());
    zelvotest::UdpHostClient udp;
    const std::function<void()> registrations[] = {
        [&] {
            EXPECT_FALSE(holdsRegistrationAnswer(zelvotest::exchange(peer, registration(kTcpPeerImageLibrary, 0x00))));
        },
        [&] {
            EXPECT_FALSE(holdsRegistrationAnswer(zelvotest::exchange(peer, registration(kTcpPeerImageLibrary, 0x01))));
            EXPECT_NE(CLibevent::getInstance().getBevByClientType(kTcpPeerImageLibrary), kNoTcpClient);
        },
        [&] { EXPECT_TRUE(zelvotest::exchange(udp, loop.udpPort(), registration(kTcpPeerImageLibrary, 0x00)).empty()); },
    };
    for (std::size_t i = 0; i < std::size(registrations); ++i) {
        zelvotest::LogCapture each;
        registrations[i]();
        EXPECT_TRUE(each.waitFor(kJob)) << i;
        EXPECT_EQ(each.count(kStart), 1u) << i;
    }

    // Other peers and hosts start nothing.
    zelvotest::LogCapture log;
    // Neither is answered; uploads may reach the connection once it asked for them.
    EXPECT_TRUE(zelvotest::withoutLeadingUploads(exchange(registration(kTcpPeerHost, 0x01))).empty());
    EXPECT_TRUE(zelvotest::withoutLeadingUploads(exchange(registration(kTcpPeerPreviewBoard, 0x00))).empty());
    EXPECT_EQ(log.count(kStart), 0u);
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
