// Network and identity commands as a host sends them over TCP and UDP: what
// the model keeps, what reaches the bridge (shell lines and properties under
// the data root) and which blocks are queued for the hosts.
#include <algorithm>
#include <cstring>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "core/NetUtils.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "platform/PropertyStore.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace devicetest;
using namespace std::chrono_literals;
using zelvotest::hexBytes;

namespace {

struct Network {
    // The stored property runs the other way round: dhcp 1 is expected as mode "0" and dhcp 0 as
    // mode "1".
    uint8_t dhcp;
    uint8_t ip[4];
    uint8_t mask[4];
    uint8_t gate[4];
    uint16_t port = 5000;
};

// The 32-byte record: reserved bytes filled so that every byte must arrive.
Bytes networkPayload(const Network& n) {
    // Bytes 15 to 31 keep the 0x5a fill, so a handler that dropped or cleared them would fail the
    // comparison with storedNetwork().
    Bytes p(32, 0x5a);
    p[0] = n.dhcp;
    std::memcpy(&p[1], n.ip, 4);
    std::memcpy(&p[5], n.mask, 4);
    std::memcpy(&p[9], n.gate, 4);
    // The port goes low byte first: 5000 is 0x1388, so p[13] is 0x88 and p[14] is 0x13.
    p[13] = static_cast<uint8_t>(n.port);
    p[14] = static_cast<uint8_t>(n.port >> 8);
    return p;
}

// Copies the model's record under the model lock and returns its raw bytes. Comparing them with a
// payload works only while tagSNetworkParam has exactly the 32-byte layout that networkPayload()
// builds.
Bytes storedNetwork() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSNetworkParam p = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getNetworkParam();
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    return Bytes(b, b + sizeof p);
}

class NetworkCommands : public DeviceLoop {};

}  // namespace

// Each case differs from the one before it, which matters because a repeated record queues
// nothing. The model keeps the last case, and the check after the loop relies on that.
TEST_F(NetworkCommands, StaticOrDhcpSettingsReachTheBridgeThenBlock61IsQueued) {
    struct Case {
        Network network;
        const char* mode;
        const char* staticInfoStart;
    } cases[] = {
        {{0, {192, 168, 1, 50}, {255, 255, 255, 0}, {192, 168, 1, 1}}, "1", "192.168.1.50,24,192.168.1.1,"},
        // With DHCP the static fields are not used: any values are taken, a zero mask too.
        {{1, {0, 0, 0, 0}, {255, 255, 0, 0}, {0, 0, 0, 0}}, "0", "0.0.0.0,16,0.0.0.0,"},
        {{1, {192, 168, 1, 50}, {0, 0, 0, 0}, {192, 168, 1, 1}}, "0", "192.168.1.50,0,192.168.1.1,"},
        {{0, {10, 0, 0, 9}, {255, 255, 255, 255}, {10, 0, 0, 1}}, "1", "10.0.0.9,32,10.0.0.1,"},
    };
    // Raised before each command, so the cases use 0x0301 to 0x0304 and a block left from an
    // earlier case cannot pass for the current one.
    uint16_t serial = 0x0300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.staticInfoStart);
        zelvotest::LogCapture log;
        // bridgeCommands() keeps growing over the test, so each case looks only at the lines added
        // after this count.
        const size_t before = bridgeCommands().size();
        const Bytes payload = networkPayload(c.network);
        const Bytes frame = command(0x001000, payload, ++serial);
        EXPECT_TRUE(exchange(frame).empty()) << "no answer of its own";
        EXPECT_EQ(storedNetwork(), payload);
        EXPECT_EQ(log.count("CHostToArmFrame001000: network change from ip: 127.0.0.1 port: " +
                            std::to_string(tcp.localPort())),
                  1u)
            << "who changed the network";

        // The reconfiguration runs beside the loop and the block is queued after it. Waiting here
        // is what makes the bridge lines and properties below ready to read.
        ASSERT_TRUE(waitForUpload(0x61));
        // Taking the list also empties it, which is why each pass expects exactly one block.
        const auto queued = uploadsSoFar();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(codesOf(queued), std::vector<uint16_t>{0x61});
        EXPECT_EQ(queued[0].inputBoardKey, tagSUploadBoardKey{}) << "a device block";
        EXPECT_EQ(queued[0].hostSerial, serial);
        const uint8_t* peer = queued[0].requesterLink.peer;
        EXPECT_TRUE(std::any_of(peer, peer + sizeof queued[0].requesterLink.peer, [](uint8_t b) { return b != 0; }))
            << "the requesting link";

        const auto lines = bridgeCommands();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
                  (std::vector<std::string>{"ip link set br0 down", "ip link set br0 up"}));
        EXPECT_EQ(platform::getProperty("persist.net.br0.mode"), c.mode);
        EXPECT_TRUE(platform::getProperty("persist.net.br0.staticinfo").starts_with(c.staticInfoStart))
            << platform::getProperty("persist.net.br0.staticinfo");
    }

    // The same settings again: nothing touches the bridge, nothing is queued.
    const size_t before = bridgeCommands().size();
    // The last case is what the model holds now, so this record matches it in all 32 bytes, port
    // and fill included.
    EXPECT_TRUE(exchange(command(0x001000, networkPayload(std::rbegin(cases)->network))).empty());
    EXPECT_TRUE(uploadsSoFar().empty());
    EXPECT_EQ(bridgeCommands().size(), before);
}

// All cases have dhcp 0, where the address and mask are checked. The same zero mask is accepted
// with dhcp 1 in the test above.
TEST_F(NetworkCommands, SettingsThatCannotWorkAreRefusedWithoutTouchingAnything) {
    // Taken once before the loop: since no case may change the model, every case is compared with
    // this same record.
    const Bytes kept = storedNetwork();
    struct Case {
        const char* why;
        Network network;
    } cases[] = {
        {"mask 0.0.0.0", {0, {192, 168, 1, 50}, {0, 0, 0, 0}, {192, 168, 1, 1}}},
        {"mask with a gap", {0, {192, 168, 1, 50}, {255, 0, 255, 0}, {192, 168, 1, 1}}},
        {"mask not from the top", {0, {192, 168, 1, 50}, {0, 255, 255, 255}, {192, 168, 1, 1}}},
        {"static 0.0.0.0", {0, {0, 0, 0, 0}, {255, 255, 255, 0}, {192, 168, 1, 1}}},
        {"static 255.255.255.255", {0, {255, 255, 255, 255}, {255, 255, 255, 0}, {192, 168, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        zelvotest::LogCapture log;
        const size_t before = bridgeCommands().size();
        EXPECT_TRUE(exchange(command(0x001000, networkPayload(c.network))).empty());
        EXPECT_EQ(log.find("CHostToArmFrame001000:SSetDeviceNetwork refused", spdlog::level::err).size(), 1u);
        EXPECT_EQ(storedNetwork(), kept);
        EXPECT_TRUE(uploadsSoFar().empty());
        EXPECT_EQ(bridgeCommands().size(), before);
    }
}

TEST_F(NetworkCommands, TheBridgeIsReconfiguredWhileTheLoopGoesOnServingHosts) {
    // Only the port differs: any byte of the record counts as a change.
    Network n{0, {192, 168, 7, 2}, {255, 255, 255, 0}, {192, 168, 7, 1}, 6000};
    ASSERT_TRUE(exchange(command(0x001000, networkPayload(n))).empty());
    ASSERT_TRUE(waitForUpload(0x61));
    // Discards the block of the first change. Otherwise the next waitForUpload() would be met by
    // it and not by the port change.
    uploadsSoFar();
    n.port = 6001;
    const size_t before = bridgeCommands().size();
    // The bridge stays down for half a second; the loop answers meanwhile.
    EXPECT_TRUE(exchange(command(0x001000, networkPayload(n))).empty());
    // At this moment "down" may already be recorded but "up" must not be. Two new lines would mean
    // that the loop had waited for the whole reconfiguration.
    EXPECT_LE(bridgeCommands().size(), before + 1) << "answered only after the bridge came up";
    ASSERT_TRUE(waitForUpload(0x61));
    EXPECT_EQ(bridgeCommands().size(), before + 2);
}

// Each reconfiguration applies the newest settings: a burst of changes costs
// at most the one running and one waiting, however many a host sends, and
// the last host to ask is answered.
TEST_F(NetworkCommands, ChangesWhileOneWaitsJoinItAndTheLastSettingsWin) {
    zelvotest::LogCapture log;
    Network n{0, {192, 168, 9, 2}, {255, 255, 255, 0}, {192, 168, 9, 1}, 7000};
    const size_t before = bridgeCommands().size();
    constexpr int kChanges = 20;
    Bytes burst;
    uint16_t serial = 0x0900;
    for (int i = 0; i < kChanges; ++i) {
        // The last octet runs from 10 to 29, so every record is a change and the final one is
        // 192.168.9.29.
        n.ip[3] = static_cast<uint8_t>(10 + i);
        const Bytes frame = command(0x001000, networkPayload(n), ++serial);
        // All 20 frames go out as one piece, so later changes arrive while the first
        // reconfiguration is still running.
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    EXPECT_TRUE(quickExchange(burst).empty());
    // The model takes each change at once, so it already holds the last record although the bridge
    // may still be catching up.
    EXPECT_EQ(storedNetwork(), networkPayload(n));
    std::vector<tagSUploadBlock> seen;
    // Waits for the block with the last serial, 0x0914. A block for an earlier change can come
    // first, so stopping at any 0x61 would read the bridge too early. The blocks are gathered in
    // seen because each uploadsSoFar() call empties the queue.
    ASSERT_TRUE(zelvotest::waitUntil(
        [&] {
            for (const auto& r : uploadsSoFar()) seen.push_back(r);
            return std::any_of(seen.begin(), seen.end(), [&](const tagSUploadBlock& r) {
                return r.isProtocolBlock && r.aProtocolBlock == 0x61 && r.hostSerial == serial;
            });
        },
        30s));
    // Two reconfigurations of two lines each give 4; one for every change would give 40.
    EXPECT_LE(bridgeCommands().size() - before, 4u) << "each change went down and up on its own";
    EXPECT_TRUE(log.contains("the network change joins the one waiting"));
    EXPECT_TRUE(platform::getProperty("persist.net.br0.staticinfo").starts_with("192.168.9.29,24,"))
        << platform::getProperty("persist.net.br0.staticinfo");
}

TEST_F(NetworkCommands, IdentitySettersQueueTheirBlockOnlyOnAChange) {
    // Payloads fill the whole field, zeros included, because the stored bytes are compared over
    // the full width.
    Bytes name(64, 0);
    std::memcpy(name.data(), "Hall-A", 6);
    Bytes serialNumber(32, 0);
    std::memcpy(serialNumber.data(), "ZV-0042", 7);
    Bytes productName(17, 'P');  // fills the field: no ending zero
    struct Case {
        uint32_t code;
        Bytes payload;
        uint16_t block;
        // Reads the field back from the model. It takes no lock itself, so the caller must hold
        // the model lock while it runs.
        Bytes (*stored)();
    } cases[] = {
        {0x001100, name, 0x60,
         [] {
             const uint8_t* n = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getDeviceName();
             return Bytes(n, n + 64);
         }},
        {0x001900, serialNumber, 0x67,
         [] {
             const uint8_t* s = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getSerialNumber();
             return Bytes(s, s + 32);
         }},
        {0x001e01, {1}, 0x7e,
         [] {
             const auto t = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getCustomProductType();
             return Bytes{t.enable};
         }},
        {0x001e02, productName, 0x7e,
         [] {
             const auto t = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getCustomProductType();
             return Bytes(t.name, t.name + sizeof t.name);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(deviceCommandClassName(c.code));
        EXPECT_TRUE(exchange(command(c.code, c.payload, 0x0777)).empty());
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            EXPECT_EQ(c.stored(), c.payload);
        }
        auto queued = uploadsSoFar();
        EXPECT_EQ(codesOf(queued), std::vector<uint16_t>{c.block});
        // EXPECT_EQ above does not stop the test, so an empty list must not be indexed here.
        if (!queued.empty()) {
            EXPECT_EQ(queued[0].hostSerial, 0x0777);
        }

        // The first block was already taken from the queue, so anything found after this repeat
        // would come from the repeat itself.
        EXPECT_TRUE(exchange(command(c.code, c.payload)).empty());
        EXPECT_TRUE(uploadsSoFar().empty()) << "the same value again";
    }
}

TEST_F(NetworkCommands, NetworkStateAnswerGoesBackOnTheRequestsLink) {
    {
        // The record is set directly in the model, not by a command, and the lock is released
        // before the request is sent.
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSNetworkParam p{};
        p.dhcp = 1;
        p.port = 0x1388;
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setNetworkParam(p);
    }
    // What the system reports for the bridge now (zeros when it is down or absent, as on most PCs).
    zelvo::tagSNetworkState live{};
    // Cleared again on failure, so the expected bytes are zeros whatever the call left in live.
    if (!zelvo::getNetworkState(live, "br0")) live = {};
    // 2F 00 is 47, the length of the whole answer, and 88 13 is port 0x1388, both low byte first.
    Bytes expected = hexBytes("EA 00 2F 00 01 01 01 88 13");
    expected.insert(expected.end(), live.ip, live.ip + 4);
    expected.insert(expected.end(), live.netmask, live.netmask + 4);
    expected.insert(expected.end(), live.broadcast, live.broadcast + 4);
    for (uint8_t b : {0x01, 0x02, 0x2A}) expected.push_back(b);
    // The bytes so far are 9 + 12 + 3 = 24; the other 23 must be zero.
    expected.resize(47, 0);

    ASSERT_TRUE(tcp.send(kNetworkStateRequest));
    EXPECT_EQ(tcp.receive(47), expected);
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), kNetworkStateRequest));
    EXPECT_EQ(udp.receive(), expected);
    EXPECT_TRUE(tcp.receiveFor(100ms).empty()) << "only the sender is answered";
}

TEST_F(NetworkCommands, AnUnregisteredCodeIsLoggedAndGetsNothing) {
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(hexBytes("35 0B 00 10 00 00 00 00 00 04 00 D8 04 00 00 00")).empty());
    EXPECT_EQ(log.count("Failed to create frame: CHostToArmFrame0b3500"), 1u);
    // An empty handler of the catalogue answers nothing either, even when asked to.
    hostframes::Header h;
    h.mainType = 0x001f;
    h.subCmd = 0;
    EXPECT_TRUE(exchange(hostframes::frame(h)).empty());
    // Still one, counted over both requests: the second code was found and its handler stayed
    // silent.
    EXPECT_EQ(log.count("Failed to create frame"), 1u);
}
