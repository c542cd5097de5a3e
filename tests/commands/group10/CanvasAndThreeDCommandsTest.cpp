// The name, canvas and 3D commands sent over TCP: the canvas reset of the
// group and its double-canvas partner with the cycling around it, refused
// sizes, the 3D record and the right-eye list read only from the request.
#include <cstring>

#include "core/CThreadManager.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "tests/commands/group10/ScreenCommandLoop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// The group is byte 0, the width starts at offset 1 and the height at offset 5. Both are passed on
// as full 32-bit values, so the refused sizes below, such as 65536 and 0xFFFFFFFF, reach the
// command uncut.
Bytes canvasPayload(uint8_t group, uint32_t width, uint32_t height) {
    Bytes p(9, 0);
    p[0] = group;
    put(p, 1, width);
    put(p, 5, height);
    return p;
}

}  // namespace

class CanvasAndThreeDCommands : public ScreenCommandLoop {
protected:
    CLoadPresetSceneCyclicallyThread* cyclic() { return getThreadManager()->getPresetCyclicThread(); }
    // Returns a copy made under the model lock, so the tests can look at it, list included, after
    // the lock is released.
    tagSOG3DInfo threeD() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->get3DInfo();
    }
};

// Both groups are moved away from their defaults first, because a reset of an untouched group
// would show nothing. The reports of that setup are then drained, and a single canvas command has
// to account for all that follows.
TEST_F(CanvasAndThreeDCommands, ANewCanvasResetsTheGroupAndItsPartnerAndRefreshesTheCycling) {
    COutputGroup* partner = addPartner();
    COutputGroup* third = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Laid out on the old canvas: a moved layer, scene groups, split
        // lines, a captured preset, a used OSD and background of the partner.
        tagSOGLayerInfo l{};
        // The layer record is read, changed and written back, so only its x differs. The 77 must
        // be 0 again after the reset.
        group->getOGLayer(kVideoLayer, l);
        l.x = 77;
        group->setOGLayer(kVideoLayer, l, false);
        uint16_t id = 0;
        group->newOGSceneGroup(id);
        group->enableSplitLine(1);
        group->replacePresetScene(5);
        partner->setOsdEnable(0, 1);
        partner->resetBackgroundList();
        SOGImageInfo bg;
        partner->getBackground(0, bg);
        // Type 1 differs from the type 0 expected after the reset, so the check at the end cannot
        // pass on a list nobody rebuilt.
        bg.flag = 0;
        bg.type = 1;
        partner->updateBackground(0, bg);
        // Another group cycles, so that the refresh at the end shows.
        third = helper->addOutputGroup(2, 1, 0);
        third->setParamDeferred(true);
        third->replacePresetScene(3);
        third->newOGSceneGroup(id);
        third->setOGSceneGroupPresetScenes(id, {{3, 60}});
        third->enableOGSceneGroupPolling(id, 1);
    }
    {
        // The capture starts before the refresh, so the load line cannot slip by. Waiting for it
        // proves that group 2 is cycling before the canvas changes; otherwise the later check for
        // a pause would prove little.
        zelvotest::LogCapture loads;
        cyclic()->refreshCycleState();
        ASSERT_TRUE(loads.waitFor("Last Load Preset: 3"));
    }
    // One exchange and a drain take away the reports left by the setup, so the next drain starts
    // with those of the canvas command.
    exchange(devicetest::kNetworkStateRequest);
    queuedAll();

    zelvotest::LogCapture log;
    EXPECT_EQ(exchange(command(0x107300, canvasPayload(0, 3840, 2160))), Bytes{});
    EXPECT_TRUE(log.contains("CLoadPresetSceneCyclicallyThread pending"));
    EXPECT_FALSE(cyclic()->isPaused()) << "refreshed: group 2 still cycles";
    EXPECT_EQ(pushed(), "22,23,36,39,41,42,66,68,69");
    EXPECT_EQ(pushed(partner), "22,23,36,39,41,42,66,68,69");
    // After whatever the recount of the resource usage reported: presets,
    // then details of both groups, then the device blocks.
    const std::vector<std::string> tail = {"b10:g0", "b10:g1", "b9:g0", "b9:g1", "10cb", "3cb", "71"};
    const auto reported = queuedAll();
    // The size is asserted before the iterator arithmetic: with fewer than seven reports, end()
    // minus seven would point before begin(). Only the tail is compared, since the number of
    // reports ahead of it is not fixed here.
    ASSERT_GE(reported.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(reported.end() - static_cast<std::ptrdiff_t>(tail.size()), reported.end()),
              tail);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (COutputGroup* g : {group, partner}) {
            EXPECT_EQ(+g->getCanvasInfo().width, 3840u);
            EXPECT_EQ(+g->getCanvasInfo().height, 2160u);
            // The setup added a scene group to the first group, so finding exactly one with id 0
            // shows that the list was rebuilt and not just kept.
            ASSERT_EQ(g->getOGSceneGroups().size(), 1u);
            EXPECT_EQ(+g->getOGSceneGroups().front().id, 0);
            EXPECT_EQ(g->getSplitLine().show, 0);
            for (const COGPresetScene& preset : g->getPresetScenes()) {
                // Starts at 0, so a preset passes only if the call itself writes 1. Preset 5,
                // captured in the setup, is the one that would fail without the reset.
                uint8_t empty = 0;
                g->isPresetSceneResourceNull(preset.getPresetSceneId(), empty);
                EXPECT_EQ(empty, 1);
            }
            const auto layers = g->getOGLayers();
            ASSERT_FALSE(layers.empty());
            EXPECT_EQ(+layers.front().width, 3840) << "default layers of the new canvas";
        }
        tagSOGLayerInfo l{};
        group->getOGLayer(kVideoLayer, l);
        EXPECT_EQ(+l.x, 0);
        EXPECT_FALSE(partner->isOsdEnabled(0)) << "the partner's OSD list is rebuilt";
        SOGImageInfo bg;
        partner->getBackground(0, bg);
        EXPECT_EQ(+bg.type, 0);
    }

    // The same size again, and sizes the frames cannot carry: nothing.
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{3840, 2160}, {0, 0}, {0, 1080}, {65536, 100},
                              {0xFFFFFFFF, 1080}}) {
        // Each size gets its own capture, so the pending line of the accepted change cannot be
        // taken for one of these. 65536 is the first width that no longer fits 16 bits.
        zelvotest::LogCapture quiet;
        exchange(command(0x107300, canvasPayload(0, w, h)));
        EXPECT_EQ(pushed(), "") << w << "x" << h;
        EXPECT_TRUE(queuedAll().empty()) << w << "x" << h;
        EXPECT_FALSE(quiet.contains("CLoadPresetSceneCyclicallyThread pending")) << w << "x" << h;
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(+group->getCanvasInfo().width, 3840u);
}

TEST_F(CanvasAndThreeDCommands, NameCalculationMethodAndBoxesAreStoredAsSentAndReported) {
    // Byte 0 is the group and 64 bytes are left for the name. The zero fill ends "Hall", which the
    // string comparison at the end relies on.
    Bytes name(65, 0);
    std::memcpy(name.data() + 1, "Hall", 4);
    exchange(command(0x107000, name));
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:38"});
    exchange(command(0x107000, name));
    EXPECT_TRUE(queuedAll().empty());

    zelvotest::LogCapture log;
    // The value 2 is logged as autoCalculation=0, yet the calcFlag read back below is 2: the byte
    // is stored as sent, whatever the log line shows.
    exchange(command(0x107301, {0, 2}));
    EXPECT_TRUE(log.contains("SSetOGCanvasCalculationMethod groupIdx=0,autoCalculation=0"));
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:34"});

    // The group is followed by two 16-bit counts, rows at 1 and columns at 3, then by the box
    // width at 5 and the box height at 9.
    Bytes boxes(13, 0);
    put(boxes, 1, 2, 2);
    put(boxes, 3, 3, 2);
    put(boxes, 5, 640);
    put(boxes, 9, 360);
    exchange(command(0x107302, boxes));
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:34"});
    exchange(command(0x107302, boxes));
    EXPECT_TRUE(queuedAll().empty());
    // The first look at the pushed codes in this test, so it covers the name, the method and the
    // boxes together: they are reported but push nothing.
    EXPECT_EQ(pushed(), "");
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_STREQ(reinterpret_cast<const char*>(group->getOGName()), "Hall");
    const tagSOGCanvasInfo c = group->getCanvasInfo();
    EXPECT_EQ(+c.calcFlag, 2);
    EXPECT_EQ(+c.boxRowCnt, 2);
    EXPECT_EQ(+c.boxColumnCnt, 3);
    EXPECT_EQ(+c.boxWidth, 640u);
    EXPECT_EQ(+c.boxHeight, 360u);
}

TEST_F(CanvasAndThreeDCommands, ThreeDSettingsPushTheirCodeAndReportTheThreeDBlock) {
    struct Case {
        uint32_t code;
        Bytes payload;
        std::string codes;
    } cases[] = {
        {0x108001, {0, 1}, "33"},
        {0x108002, {0, 1, 0x10, 0x27, 0, 0}, "35"},
        {0x108003, {0, 2, 0x10, 0x00, 0x20, 0x00}, "36"},
    };
    // The cases run in turn on one group and touch different fields, so the record read after the
    // loop must hold the values of all three.
    for (const Case& c : cases) {
        zelvotest::LogCapture log;
        exchange(command(c.code, c.payload));
        EXPECT_EQ(pushed(), c.codes) << std::hex << c.code;
        EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:53"}) << std::hex << c.code;
        // The log names the two starts in the opposite order to the payload, where 0x0010 = 16 is
        // the row start and 0x0020 = 32 the line start.
        if (c.code == 0x108003) EXPECT_TRUE(log.contains("lineStart=32,rowStart=16"));
        exchange(command(c.code, c.payload));
        EXPECT_EQ(pushed(), "") << std::hex << c.code;
        EXPECT_TRUE(queuedAll().empty()) << std::hex << c.code;
    }
    const tagSOG3DInfo d = threeD();
    EXPECT_EQ(+d.bytes.enable, 1);
    EXPECT_EQ(+d.bytes.eyeOrder, 1);
    // The payload bytes 10 27 00 00, low byte first, are 0x2710 = 10000.
    EXPECT_EQ(+d.bytes.delayTime, 10000u);
    EXPECT_EQ(+d.bytes.mode, 2);
    EXPECT_EQ(+d.bytes.rowStart, 16);
    EXPECT_EQ(+d.bytes.lineStart, 32);
}

TEST_F(CanvasAndThreeDCommands, TheRightEyeListIsTheRecordsItCounts) {
    // The 34-byte record holds three; a longer request holds more.
    auto request = [](uint8_t count, size_t records) {
        // The count byte and the number of records filled in are set apart, so a request can count
        // more than it holds. Three records need 4 + 10 * 3 = 34 bytes, the minimum; seven make
        // 74.
        Bytes p(std::max<size_t>(34, 4 + 10 * records), 0);
        p[1] = count;
        for (size_t i = 0; i < records; ++i) {
            put(p, 4 + 10 * i, static_cast<uint32_t>(0x100 + i), 2);
            p[4 + 10 * i + 2] = 0x22;
            put(p, 4 + 10 * i + 6, static_cast<uint32_t>(i + 1));
        }
        return p;
    };
    // Two records in payload order; the same again changes nothing.
    exchange(command(0x108004, request(2, 2)));
    EXPECT_EQ(pushed(), "36");
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:53"});
    exchange(command(0x108004, request(2, 2)));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queuedAll().empty());
    auto inputs = threeD().rightEyeInputs;
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(+inputs[0].slot, 0x100);
    EXPECT_EQ(+inputs[1].slot, 0x101);
    EXPECT_EQ(+inputs[1].clipId, 2u);

    // Count 0: nothing, the list stays.
    exchange(command(0x108004, request(0, 3)));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(queuedAll().empty());
    EXPECT_EQ(threeD().rightEyeInputs.size(), 2u);

    // Count 200 in the usual 34 bytes: refused, the list stays.
    exchange(command(0x108004, request(200, 3)));
    EXPECT_EQ(pushed(), "");
    EXPECT_EQ(threeD().rightEyeInputs.size(), 2u);
    // A longer request: every record it counts.
    exchange(command(0x108004, request(7, 7)));
    inputs = threeD().rightEyeInputs;
    ASSERT_EQ(inputs.size(), 7u);
    EXPECT_EQ(+inputs[6].clipId, 7u);
    // Three counted, one filled in: the record's zero bytes are records too.
    exchange(command(0x108004, request(3, 1)));
    // The new list replaces the seven records and is not merged into them. Records two and three
    // lie in the zero fill, hence slot 0.
    inputs = threeD().rightEyeInputs;
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(+inputs[2].slot, 0);
}
