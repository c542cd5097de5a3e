// The screen control commands sent over TCP: what each stores, the codes it
// pushes (or leaves in an open batch), the blocks it reports, and the batch
// itself: what it defers, what closing sends, and a batch whose host left.
#include <chrono>

#include "tests/commands/group10/ScreenCommandLoop.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

Bytes payload(std::initializer_list<int> bytes) {
    Bytes p;
    for (int b : bytes) p.push_back(static_cast<uint8_t>(b));
    return p;
}

}  // namespace

class ScreenControlCommands : public ScreenCommandLoop {
protected:
    tagSOGScreenCtrl screen() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->getScreenCtrl();
    }
    void pushNow(COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        (g ? g : group)->setParamDeferred(false);
    }
};

TEST_F(ScreenControlCommands, EnablePushesWithTheFadeTimeItBringsAndAlwaysSavesTheTime) {
    pushNow();
    probe = [](const COutputGroup& g) { return g.getBlackFadeTime(); };
    // Enable on with 300 ms: the enable push already sees 300.
    EXPECT_TRUE(exchange(command(0x101000, payload({0, 1, 0x2C, 0x01}))).empty());
    auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].codes, "29");
    EXPECT_EQ(p[0].probe, 300);
    EXPECT_EQ(queuedAll(), (std::vector<std::string>{"g0:4b", "g0:57"}));
    // Off again with 500 ms: the frame of this request fades with 500.
    exchange(command(0x101000, payload({0, 0, 0xF4, 0x01})));
    p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].probe, 500);
    queuedAll();
    // The stored enable with a new time: no push, no status block, the time
    // stored, saved and reported all the same.
    exchange(command(0x101000, payload({0, 0, 0x10, 0x00})));
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:57"});
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(group->getBlackFadeTime(), 16);
}

TEST_F(ScreenControlCommands, ValueCommandsPushTheirCodeOnceAndReportWhatTheyReport) {
    struct Case {
        const char* name;
        uint32_t code;
        Bytes payload;
        std::string codes;
        std::vector<std::string> blocks;
    } cases[] = {
        {"freeze", 0x101100, payload({0, 1}), "30", {"g0:4b"}},
        {"test colour", 0x101300, payload({0, 0x10, 0, 0x20, 0, 0x30, 0}), "32", {"g0:4b"}},
        {"trimming", 0x101400, payload({0, 1, 0x80, 0x07, 0x38, 0x04, 1, 2, 3, 4, 5, 6}), "41", {}},
        {"crosshair", 0x101500, payload({0, 1, 0x10, 0, 1, 0x20, 0, 1, 0, 2, 0, 3, 0, 4, 0}), "41", {}},
        {"camera", 0x101600, Bytes(29, 7), "42", {}},
    };
    for (Case& c : cases) {
        c.payload[0] = 0;
        EXPECT_TRUE(exchange(command(c.code, c.payload)).empty()) << c.name;
        EXPECT_EQ(pushed(), c.codes) << c.name;
        EXPECT_EQ(queuedAll(), c.blocks) << c.name;
        // Again: nothing.
        exchange(command(c.code, c.payload));
        EXPECT_EQ(pushed(), "") << c.name;
        EXPECT_TRUE(queuedAll().empty()) << c.name;
        // A group that does not exist: nothing.
        Bytes other = c.payload;
        other[0] = 7;
        other[1] ^= 1;
        exchange(command(c.code, other));
        EXPECT_EQ(pushed(), "") << c.name;
        EXPECT_TRUE(queuedAll().empty()) << c.name;
    }
    const tagSOGScreenCtrl s = screen();
    EXPECT_EQ(+s.freeze, 1);
    EXPECT_EQ(+s.testR, 0x10);
    EXPECT_EQ(+s.testG, 0x20);
    EXPECT_EQ(+s.testB, 0x30);
    EXPECT_EQ(+s.trimming.enable, 1);
    EXPECT_EQ(+s.trimming.width, 1920);
    EXPECT_EQ(+s.trimming.height, 1080);
    EXPECT_EQ(+s.trimming.backR, 1);
    EXPECT_EQ(+s.trimming.frontB, 6);
    // The crosshair record as the trimming frame reads it: y line first.
    const uint8_t* crosshair = reinterpret_cast<const uint8_t*>(&s) + 30;
    const Bytes expect = payload({1, 0x10, 0, 1, 0x20, 0, 1, 0, 2, 0, 3, 0, 4, 0});
    EXPECT_EQ(Bytes(crosshair, crosshair + 14), expect);
    EXPECT_EQ(+s.cameraCorrect.enable, 7);
    EXPECT_EQ(+s.cameraCorrect.words[3], 0x0707);
    EXPECT_EQ(+s.cameraCorrect.bytes[14], 7);
}

TEST_F(ScreenControlCommands, SenderTestModePushesTheColourFramesWhenTheScreensMeasuringColourSpaceChanges) {
    addPartner();  // a second group (its pairing plays no part here)
    // Payload: group, mode, measuring colour space.
    EXPECT_TRUE(exchange(command(0x101200, payload({0, 1, 0x5A}))).empty());
    EXPECT_EQ(pushed(), "27,28,31,45,57");
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:4b"});
    // The same colour space on the other group: its own frames follow it.
    exchange(command(0x101200, payload({1, 1, 0x5A})));
    COutputGroup* partner = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        partner = helper->getOutputGroup(1);
    }
    EXPECT_EQ(pushed(partner), "27,28,31,45,57");
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g1:4b"});
    // Another mode, the colour space kept: only the test mode goes.
    exchange(command(0x101200, payload({0, 2, 0x5A})));
    EXPECT_EQ(pushed(), "31");
    // Colour space 0 turns the test mode off.
    exchange(command(0x101200, payload({0, 1, 0})));
    EXPECT_EQ(pushed(), "27,28,31,45,57");
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_FALSE(group->isMeasuringColorSpace());
}

TEST_F(ScreenControlCommands, CanvasLockReportsTheStatusAndPushesNothing) {
    EXPECT_TRUE(exchange(command(0x101900, payload({0, 1}))).empty());
    EXPECT_EQ(+screen().canvasLock, 1);
    EXPECT_EQ(pushed(), "");
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:4b"});
    exchange(command(0x101900, payload({0, 1})));
    EXPECT_TRUE(queuedAll().empty());
}

TEST_F(ScreenControlCommands, ABatchSendsEveryDeferredCodeInOneCallPerGroupWhenItCloses) {
    COutputGroup* partner = addPartner();
    pushNow();
    pushNow(partner);
    pushes();
    exchange(command(0x101700, payload({0, 1})));
    EXPECT_TRUE(pushes().empty()) << "opening sends nothing";
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(group->isParamPushImmediate());
        EXPECT_FALSE(partner->isParamPushImmediate()) << "the partner's batch opens with it";
    }
    // Two layer commands: a video layer's transparency (23), then the
    // subtitle layer's (24). Both go to the group and its partner.
    exchange(listCommand(0x102714, {valueRecord(kVideoLayer, 40, 2)}));
    exchange(listCommand(0x102714, {valueRecord(kSubtitleLayer, 40, 2)}));
    EXPECT_TRUE(pushes().empty());
    exchange(command(0x101700, payload({0, 0})));
    const auto p = pushes();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].codes, "23,24");
    EXPECT_EQ(p[0].groups, std::vector<int>{0});
    EXPECT_EQ(p[1].codes, "23,24");
    EXPECT_EQ(p[1].groups, std::vector<int>{1});
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_TRUE(group->isParamPushImmediate());
    EXPECT_TRUE(partner->isParamPushImmediate());
}

TEST_F(ScreenControlCommands, ClosingABatchThatIsNotOpenStillCallsSetParamToFpgaOnce) {
    pushNow();
    exchange(command(0x101700, payload({0, 0})));
    const auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].codes, "");
    EXPECT_EQ(p[0].groups, std::vector<int>{0});
    // A group that does not exist: nothing.
    exchange(command(0x101700, payload({9, 0})));
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(queuedAll().empty());
}

TEST_F(ScreenControlCommands, ABatchLeftOpenByAHostThatLeftIsClosedForIt) {
    pushNow();
    {
        zelvotest::TcpHostClient other(loop.tcpPort());
        ASSERT_TRUE(other.send(command(0x101700, payload({0, 1}))));
        ASSERT_TRUE(other.send(listCommand(0x102714, {valueRecord(kVideoLayer, 33, 2)})));
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            zelvo::ModelLock lock(zelvo::modelMutex());
            tagSOGLayerInfo l{};
            group->getOGLayer(kVideoLayer, l);
            return l.transparency == 33;
        }));
        EXPECT_TRUE(pushes().empty());
    }
    // The host is gone; the next frame the service sends lets it go.
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        exchange(devicetest::kNetworkStateRequest);
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->isParamPushImmediate();
    }));
    const auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].codes, "23");

    // A batch opened by the host that stays is left alone.
    exchange(command(0x101700, payload({0, 1})));
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_FALSE(group->isParamPushImmediate());
}

// A batch opened over UDP has no connection whose end would close it: once no
// command of it has come for 10 s it is closed, logged, and what it deferred
// goes to the FPGA.
TEST_F(ScreenControlCommands, ABatchWithoutACommandForTenSecondsIsClosed) {
    pushNow();
    zelvotest::LogCapture log;
    zelvotest::UdpHostClient udp;
    EXPECT_TRUE(zelvotest::exchange(udp, loop.udpPort(), command(0x101700, payload({0, 1}))).empty());
    EXPECT_TRUE(zelvotest::exchange(udp, loop.udpPort(), listCommand(0x102714, {valueRecord(kVideoLayer, 44, 2)}))
                    .empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(group->isParamPushImmediate()) << "open while its commands come";
    }
    EXPECT_TRUE(pushes().empty());
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->isParamPushImmediate();
    }));
    EXPECT_TRUE(log.contains("output group 0 batch without a command for"));
    const auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].codes, "23");
}
