// The host road through the main loop run in the test process, with command
// classes of this test registered: real TCP and UDP sockets in, immediate
// answers out. Shows the protected payloads and the upgrade refusal the way
// a host meets them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CHtaParser.h"
#include "protocol/HostGroupFrames.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/FrameClassOverride.h"
#include "tests/support/HostClient.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace hostframes;
using namespace std::chrono_literals;

namespace {

// Answers with result 0, value 3 and the first 12 payload bytes it sees, so
// the host reads back what the handler got (decrypted or not).
template <typename GroupBase>
class EchoCommand : public GroupBase {
public:
    using GroupBase::GroupBase;
    std::list<FrameWrapperPtr> localProcess() override {
        const auto payload = this->copyPayload(12, 0);
        this->send(this->host_answer_immediately(0, 3, payload.data(), payload.size()));
        return {};
    }
};

// A group-0x00 command of this test: answered even during an upgrade.
Bytes probe() {
    Header h;
    h.mainType = 0x00ab;
    h.subCmd = 0x00;
    return frame(h);
}
bool isProbeAnswer(const Bytes& answer) { return answer.size() == 36 && answer[10] == 0xab && answer[11] == 0x00; }

class HostRoadLoop : public testing::Test {
protected:
    // The device as a host meets its setters: ready.
    void SetUp() override { m_wasReady = setReady(true); }
    void TearDown() override {
        setUpgradeBusy(false);
        setReady(m_wasReady);
    }

    // Gives the readiness it replaced.
    static bool setReady(bool ready) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const bool was = CDeviceSimulatorHelper::getInstance()->isDeviceParamReady();
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(ready);
        return was;
    }

    static void setUpgradeBusy(bool busy) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setWorkBusy(DeviceWork_FirmwareUpgrade, busy);
    }

    // Sends a frame, then the probe; everything that comes back until the
    // probe's answer is the frame's (nothing, or its answer).
    Bytes tcpAnswerTo(const Bytes& frame) {
        EXPECT_TRUE(tcp.send(frame));
        EXPECT_TRUE(tcp.send(probe()));
        Bytes got = tcp.receive(36);
        if (isProbeAnswer(got)) return {};
        EXPECT_TRUE(isProbeAnswer(tcp.receive(36)));
        return got;
    }
    Bytes udpAnswerTo(const Bytes& frame) {
        EXPECT_TRUE(udp.sendTo(loop.udpPort(), frame));
        EXPECT_TRUE(udp.sendTo(loop.udpPort(), probe()));
        Bytes got = udp.receive();
        if (isProbeAnswer(got)) return {};
        EXPECT_TRUE(isProbeAnswer(udp.receive()));
        return got;
    }

    TempRoot root;
    // Made before the loop and dropped after it.
    FrameClassOverride classes{{"CHostToArmFrame001600", &zelvo::detail::createObject<EchoCommand<CHostToArmFrame00>>},
                               {"CHostToArmFrame00aa00", &zelvo::detail::createObject<EchoCommand<CHostToArmFrame00>>},
                               {"CHostToArmFrame04aa01", &zelvo::detail::createObject<EchoCommand<CHostToArmFrame04>>},
                               {"CHostToArmFrame00ab00", &zelvo::detail::createObject<EchoCommand<CHostToArmFrame00>>}};
    MainLoopThread loop;
    TcpHostClient tcp{loop.tcpPort()};
    UdpHostClient udp;
    bool m_wasReady = false;
};

Bytes loopSecretBytes(std::size_t n) {
    Bytes s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(0x30 + i);
    return s;
}

// Result code and the echoed payload bytes of an answer.
uint16_t resultOf(const Bytes& answer) { return static_cast<uint16_t>(answer[20] | (answer[21] << 8)); }
Bytes dataOf(const Bytes& answer) { return Bytes(answer.begin() + 24, answer.end()); }

}  // namespace

TEST_F(HostRoadLoop, ProtectedPayloadIsDecryptedAndCheckedOverTcpAndUdp) {
    const Bytes secret = loopSecretBytes(32);
    const Bytes plain12(secret.begin(), secret.begin() + 12);
    const Bytes good = protectedFrame(0x0016, {}, secret);
    const Bytes badCheck = protectedFrame(0x0016, {}, secret, true, false);
    const Bytes notEncrypted = protectedFrame(0x0016, {}, secret, false);
    ASSERT_NE(Bytes(good.begin() + 16, good.begin() + 28), plain12) << "the payload travels encrypted";

    for (bool overUdp : {false, true}) {
        SCOPED_TRACE(overUdp ? "udp" : "tcp");
        auto answerTo = [&](const Bytes& f) { return overUdp ? udpAnswerTo(f) : tcpAnswerTo(f); };
        const Bytes answer = answerTo(good);
        ASSERT_EQ(answer.size(), 36u);
        EXPECT_EQ(resultOf(answer), 0);
        EXPECT_EQ(dataOf(answer), plain12) << "the handler saw the decrypted payload";
        EXPECT_TRUE(answerTo(badCheck).empty()) << "a wrong check byte";
        EXPECT_TRUE(answerTo(notEncrypted).empty()) << "0x0016 must come encrypted";
    }
}

TEST_F(HostRoadLoop, SettingCommandsAreRefusedDuringAFirmwareUpgradeWhileGroupZeroPasses) {
    Header setting;
    setting.mainType = 0x04aa;
    setting.subCmd = 0x01;
    Header groupZero;
    groupZero.mainType = 0x00aa;
    groupZero.subCmd = 0x00;

    EXPECT_EQ(tcpAnswerTo(frame(setting)).size(), 36u) << "no upgrade: handled";
    setUpgradeBusy(true);
    // Refused while the chips upgrade, and told so: busy.
    for (const Bytes& refused : {tcpAnswerTo(frame(setting)), udpAnswerTo(frame(setting))}) {
        ASSERT_EQ(refused.size(), 36u);
        EXPECT_EQ(resultOf(refused), 13);
    }
    EXPECT_EQ(tcpAnswerTo(frame(groupZero)).size(), 36u);
    EXPECT_EQ(udpAnswerTo(frame(groupZero)).size(), 36u);
    setUpgradeBusy(false);
    EXPECT_EQ(udpAnswerTo(frame(setting)).size(), 36u) << "handled again once the upgrade ended";
}

TEST_F(HostRoadLoop, SplitPartsOfAClosedConnectionAreDropped) {
    Header h;
    h.mainType = 0x00aa;
    h.subCmd = 0x00;
    const Bytes data(20, 0x5A);
    const Bytes first = splitPart(h, 2 * (16 + 12 + 20), 2, 0, data);
    TcpHostClient sender(loop.tcpPort());
    ASSERT_TRUE(sender.send(first));
    ASSERT_TRUE(waitUntil([] { return CHtaParser::getInstance()->splitSourceCount() == 1; }));

    const int senderPort = sender.localPort();
    auto senderUsable = [&] {
        for (TcpClientHandle h = 1; h < 256; ++h) {
            auto context = CLibevent::getInstance().getTcpClientContext(h);
            if (context && context->port == senderPort) return context->usable;
        }
        return false;
    };
    sender.close();
    ASSERT_TRUE(waitUntil([&] { return !senderUsable(); }));
    // The closed connection is freed at the next accept, its parts with it.
    TcpHostClient next(loop.tcpPort());
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(waitUntil([] { return CHtaParser::getInstance()->splitSourceCount() == 0; }));
    // The set is not joined from a new connection's part either.
    EXPECT_TRUE(tcpAnswerTo(splitPart(h, 2 * (16 + 12 + 20), 2, 1, data)).empty());
}
