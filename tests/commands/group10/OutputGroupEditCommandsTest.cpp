// Split lines and creating, deleting, renaming and moving output groups,
// sent over TCP: the model after each, the answer of the create command, the
// pushes and the reports, and the cyclic preset loading around a delete.
#include <cstring>

#include "core/CThreadManager.h"
#include "device/CBasicData.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "tests/commands/group10/ScreenCommandLoop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// The 84-byte create payload.
Bytes newGroupPayload(uint8_t screenType, const std::string& name, uint32_t width, uint32_t height,
                      uint8_t lineCnt, uint8_t columnCnt) {
    // Zero-filled, so bytes that are not set below stay 0. The two counts are the last two of the
    // 84 bytes.
    Bytes p(84, 0);
    p[0] = screenType;
    // The name takes bytes 4 to 67. A longer one is cut, and one of 64 bytes fills its field with
    // no zero behind it.
    std::memcpy(p.data() + 4, name.data(), std::min<size_t>(name.size(), 64));
    put(p, 72, width);
    put(p, 76, height);
    p[82] = lineCnt;
    p[83] = columnCnt;
    return p;
}

// Three leading bytes and 64 positions make the 67. Every position carries the same fill byte, so
// one value is enough to recognise the line in the model. Direction 1 sets the vertical lines and
// 0 the horizontal ones.
Bytes positions(uint8_t group, uint8_t count, uint8_t direction, uint8_t fill) {
    Bytes p(67, fill);
    p[0] = group;
    p[1] = count;
    p[2] = direction;
    return p;
}

}  // namespace

// Reads the model's split lines for the checks and sets up preset cycling. Its readers hold the
// model lock just for the read and return by value, so a test compares the results after the lock
// is released.
class OutputGroupEditCommands : public ScreenCommandLoop {
protected:
    tagSOGSplitLine splitLine(bool outputPort = false) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return outputPort ? group->getOutputPortSplitLine() : group->getSplitLine();
    }
    std::vector<tagSOGCustomLayerSplitLine> customLines() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->getCustomLayerSplitLines();
    }
    CLoadPresetSceneCyclicallyThread* cyclic() { return getThreadManager()->getPresetCyclicThread(); }
    // A group that cycles through a captured preset of its own scene group.
    void makeCycling(COutputGroup& g) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        g.replacePresetScene(3);
        uint16_t id = 0;
        // The id is filled in here and the two calls below depend on it. A failed ASSERT leaves
        // just this helper: the calling test would run on.
        ASSERT_EQ(g.newOGSceneGroup(id), 1);
        // Preset 3 with an interval of 60 seconds: long enough that a second load does not fall
        // into a test.
        g.setOGSceneGroupPresetScenes(id, {{3, 60}});
        g.enableOGSceneGroupPolling(id, 1);
    }
};

TEST_F(OutputGroupEditCommands, SplitLineCommandsStoreWhatTheHostSentAndReportOnlyChanges) {
    struct Case {
        const char* name;
        uint32_t code;
        bool outputPort;
        std::string block;
    } cases[] = {{"current", 0x100a00, false, "g0:49"}, {"output port", 0x100d02, true, "g0:4d"}};
    for (const Case& c : cases) {
        // Three vertical lines, yet all 64 positions are stored: the last one, at index 63, reads
        // 0x11 too. The horizontal half must stay at zero.
        exchange(command(c.code, positions(0, 3, 1, 0x11)));
        tagSOGSplitLine line = splitLine(c.outputPort);
        EXPECT_EQ(+line.vLineCnt, 3) << c.name;
        EXPECT_EQ(+line.vPosition[63], 0x11) << c.name;
        EXPECT_EQ(+line.hLineCnt, 0) << c.name;
        EXPECT_EQ(+line.hPosition[0], 0) << c.name;
        EXPECT_EQ(queuedAll(), std::vector<std::string>{c.block}) << c.name;
        // None of these may report: the first repeats the stored line, the second has direction 2,
        // which is neither vertical nor horizontal, and the third names group 5, which does not
        // exist.
        for (const Bytes& same : {positions(0, 3, 1, 0x11), positions(0, 4, 2, 0x22), positions(5, 1, 0, 1)}) {
            exchange(command(c.code, same));
            EXPECT_TRUE(queuedAll().empty()) << c.name << " unchanged, other direction or missing group";
        }
        // Each of the two lines has its own show command; the payload is group 0 and show 1. Sent
        // a second time below, it changes nothing and so reports nothing.
        exchange(command(c.code == 0x100a00 ? 0x100900 : 0x100d01, {0, 1}));
        EXPECT_EQ(+splitLine(c.outputPort).show, 1) << c.name;
        EXPECT_EQ(queuedAll(), std::vector<std::string>{c.block}) << c.name;
        exchange(command(c.code == 0x100a00 ? 0x100900 : 0x100d01, {0, 1}));
        EXPECT_TRUE(queuedAll().empty()) << c.name;
    }
    EXPECT_EQ(pushed(), "") << "split lines never reach the FPGA";
}

TEST_F(OutputGroupEditCommands, SavingASplitLineWhenEveryIdIsTakenDropsTheOldest) {
    {
        // The lock ends with the braces, so no command is exchanged while it is held.
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (int i = 0; i < 255; ++i) group->saveSplitLineAsCustomLayerSplitLine();
    }
    const auto before = customLines();
    ASSERT_EQ(before.size(), 255u);
    // Gives the current line two horizontal lines, because the save command names just the group
    // and stores whatever line is current. The report of this step is drained, so that the next
    // check sees the save alone.
    exchange(command(0x100a00, positions(0, 2, 0, 0x44)));
    queuedAll();
    exchange(command(0x100b01, {0}));
    const auto after = customLines();
    ASSERT_EQ(after.size(), 255u);
    // With the first entry gone, the former second one leads the list. The new entry goes to the
    // back under the id just freed, so the list order, not the id, tells the age.
    EXPECT_EQ(+after.front().id, before[1].id) << "the oldest went";
    EXPECT_EQ(+after.back().id, before.front().id) << "and gave its id";
    EXPECT_EQ(+after.back().line.hLineCnt, 2);
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:44"});

    // Loading one reports when the current line differs from it; deleting a
    // missing id reports nothing.
    const uint8_t id = after.back().id;
    // Makes the current line differ from the saved one, three lines against two; otherwise the
    // load below would have nothing to change and report.
    exchange(command(0x100a00, positions(0, 3, 0, 0x55)));
    queuedAll();
    exchange(command(0x100b03, {0, id}));
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:44"});
    exchange(command(0x100b03, {0, id}));
    EXPECT_TRUE(queuedAll().empty()) << "the current line equals it already";
    exchange(command(0x100b02, {0, id}));
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:44"});
    // The id is already gone here, so neither this delete nor the load after it may report. The
    // count of 254 shows that one entry was removed, not two.
    exchange(command(0x100b02, {0, id}));
    exchange(command(0x100b03, {0, id}));
    EXPECT_TRUE(queuedAll().empty());
    EXPECT_EQ(customLines().size(), 254u);
}

TEST_F(OutputGroupEditCommands, CreatingAGroupAnswersItsNewIndexBeforeAnythingElse) {
    std::vector<uint16_t> serials;
    const Bytes frame = answeredCommand(0x100c01, newGroupPayload(1, "Wall", 3840, 1080, 2, 3), 0x1234);
    // The answer repeats the serial 0x1234 low byte first, as 34 12. Bytes 20 and 21 hold the
    // result 0, bytes 22 and 23 the new index 1. Byte 7 is the sum of the others with the top bit
    // set: they add up to 0x177, whose low byte 0x77 becomes 0xF7.
    const Bytes answer = exchange(frame);
    // Group 0 exists: the new screen takes index 1.
    EXPECT_EQ(answer, zelvotest::hexBytes("EF 00 00 24 00 00 00 F7 34 12 0C 10 01 00 00 00 00 00 00 00 00 00 01 00 "
                                          "00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(groupIndexes(), (std::vector<int>{0, 1}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* created = helper->getOutputGroup(1);
        ASSERT_NE(created, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(created->getOGName()), "Wall");
        EXPECT_EQ(+created->getCanvasInfo().width, 3840u);
        const tagSOGPortJoint joint = created->getOutputPortJoint();
        EXPECT_EQ(+joint.lineCnt, 2);
        EXPECT_EQ(+joint.columnCnt, 3);
        EXPECT_STRNE(reinterpret_cast<const char*>(group->getOGName()), "Wall") << "screen 0 is left alone";
        // Ready for the OSD, background and layer commands: its empty slots,
        // and the default layers laid out on its own canvas.
        EXPECT_EQ(created->getOsdList(false).size(), 18u);
        EXPECT_EQ(created->getBackgroundIds(false).size(), 8u);
        const auto layers = created->getOGLayers();
        ASSERT_EQ(layers.size(), 9u);
        // Layer 0 spans the whole 3840 canvas and layer 2 half of it, which shows that the layout
        // used the requested size and not the default width of 1920.
        EXPECT_EQ(+layers[0].width, 3840);
        EXPECT_EQ(+layers[2].x, 672);  // 0.175 of the width
        EXPECT_EQ(+layers[2].width, 1920);
        EXPECT_EQ(+layers[8].width, 256);  // the logo: 1080 * 256 / 1080
    }
    const auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    // What a start writes for the screen, its first report's subtitle frame too.
    std::set<EFpgaParamType> made = getNewOutputGroupParamTypes();
    // The set keeps the codes ascending and free of duplicates, so the string joined from it lists
    // each code once, in rising order, as the push must.
    made.insert(static_cast<EFpgaParamType>(39));
    std::string startCodes;
    for (EFpgaParamType c : made)
        startCodes += (startCodes.empty() ? "" : ",") + std::to_string(int(c));
    EXPECT_EQ(p[0].codes, startCodes);
    EXPECT_EQ(p[0].groups, std::vector<int>{1});
    EXPECT_EQ(queuedAll(), (std::vector<std::string>{"b1:g1", "10cb", "3cb"}));

    // A canvas side the frames cannot carry keeps the default canvas.
    exchange(answeredCommand(0x100c01, newGroupPayload(1, "Big", 70000, 1080, 1, 1), 0x1235));
    // 70000 is above 65535, the most two bytes can hold. The group is still created, at the next
    // index 2, but with the default width.
    zelvo::ModelLock lock(zelvo::modelMutex());
    ASSERT_NE(helper->getOutputGroup(2), nullptr);
    EXPECT_EQ(+helper->getOutputGroup(2)->getCanvasInfo().width, 1920u);
}

TEST_F(OutputGroupEditCommands, CreatingAGroupWithNoIndexLeftAnswersResourceExceeded) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Index 0xFF stays free: it means "no group" where a record names one.
        for (int i = 2; i <= 0xFE; ++i) helper->addOutputGroup(static_cast<uint8_t>(i), 1, 0);
        // Together with group 0 this takes the indexes 0 to 254.
        helper->addOutputGroup(1, 1, 0);
    }
    zelvotest::LogCapture log;
    const Bytes answer = exchange(answeredCommand(0x100c01, newGroupPayload(1, "X", 1920, 1080, 1, 1), 0x1234));
    // Result 12 (0C) and FF FF in place of an index. The other bytes add up to 0x380, so byte 7 is
    // the low byte 0x80, whose top bit is set already.
    EXPECT_EQ(answer, zelvotest::hexBytes("EF 00 00 24 00 00 00 80 34 12 0C 10 01 00 00 00 00 00 00 00 0C 00 FF FF "
                                          "00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(log.contains("cann't new outputGroup"));
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(queuedAll().empty());
    // Without the answer bit nothing comes back.
    EXPECT_TRUE(exchange(command(0x100c01, newGroupPayload(1, "X", 1920, 1080, 1, 1))).empty());
}

TEST_F(OutputGroupEditCommands, DeletingAGroupPushesItsDefaultsThenTheAreasAndRefreshesTheCycling) {
    COutputGroup* second = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The pointer is good until the delete command below; after that the group has to be
        // looked up by index.
        second = helper->addOutputGroup(2, 1, 0);
        group->setParamDeferred(false);
    }
    makeCycling(*group);
    {
        // Its first load comes at once, the next one a minute later.
        zelvotest::LogCapture loads;
        cyclic()->refreshCycleState();
        ASSERT_FALSE(cyclic()->isPaused()) << "group 0 cycles";
        // Waiting for the first load keeps it from running in the middle of the delete checks.
        ASSERT_TRUE(loads.waitFor("Last Load Preset: 3"));
    }
    exchange(devicetest::kNetworkStateRequest);
    // Takes out what the set-up pushed and reported, so that the counts below belong to the
    // delete.
    pushes();
    queuedAll();
    // Reads the canvas width of a pushed group. The width is set to 800 next, so 1920 in the push
    // proves that the group was reset before it was sent.
    probe = [](const COutputGroup& g) { return g.getCanvasInfo().width; };
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        second->setCanvasSize(800, 600);
    }
    // Capturing starts before the command, since the background job may write its line at any
    // moment after it.
    zelvotest::LogCapture log;
    exchange(command(0x100c02, {2}));
    EXPECT_EQ(groupIndexes(), (std::vector<int>{0}));
    const auto p = pushes();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].codes, "0,1,2,4,15,19,23,27,29,30,31,32,41,42,43,44");
    EXPECT_EQ(p[0].groups, std::vector<int>{2});
    EXPECT_EQ(p[0].probe, 1920) << "pushed with the defaults";
    EXPECT_EQ(p[1].codes, "19,27") << "the areas and the net ports' brightness, once no screen owns its ports";
    EXPECT_TRUE(p[1].groups.empty());
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"b1:g2"});
    EXPECT_TRUE(log.contains("CLoadPresetSceneCyclicallyThread pending"));
    EXPECT_FALSE(cyclic()->isPaused()) << "the cycling of the other group goes on";
    // Its background job runs once the group is gone and clears its record.
    ASSERT_TRUE(log.waitFor("end process backgroundimage groupId=2, imageId=255"));
    {
        // Read after the job's end line, because the job runs on its own and an earlier look could
        // find the old record. 0xFF is the imageId=255 of that line.
        zelvo::ModelLock lock(zelvo::modelMutex());
        uint32_t record = 0;
        EXPECT_TRUE(helper->getProcessorParam().getBgImageProcess(2, record));
        EXPECT_EQ(record, 0xFFu);
    }

    // A group that does not exist: its log line only.
    exchange(command(0x100c02, {9}));
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(queuedAll().empty());
}

TEST_F(OutputGroupEditCommands, RenamingLogsTheNameSafelyAndReportsOnlyAChange) {
    zelvotest::LogCapture log;
    Bytes p(65, 0);
    p[0] = 0;
    const std::string name = "A\nforged line";
    // The name starts behind the group byte; the zeros left after it end it.
    std::memcpy(p.data() + 1, name.data(), name.size());
    exchange(command(0x100c03, p));
    EXPECT_EQ(queuedAll(), std::vector<std::string>{"g0:38"});
    // The newline is logged as the four characters \x0a, so a name cannot start a log line of its
    // own.
    EXPECT_TRUE(log.contains("name=A\\x0aforged line"));
    for (const auto& line : log.texts()) EXPECT_EQ(line.find("\nforged"), std::string::npos);
    exchange(command(0x100c03, p));
    EXPECT_TRUE(queuedAll().empty());
    // All 64 bytes when none is zero.
    std::fill(p.begin() + 1, p.end(), 'n');
    exchange(command(0x100c03, p));
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The length is given explicitly, since a name of 64 bytes has no zero within them to stop at.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(group->getOGName()), 64), std::string(64, 'n'));
}

TEST_F(OutputGroupEditCommands, MovingReordersTheGroupsAndSavesReportsAndPushesTheirAudioChoiceWhenTheOrderChanges) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->addOutputGroup(1, 1, 0);
        helper->addOutputGroup(2, 1, 0);
    }
    struct Case {
        // Both are group indexes, not places in the list, and the moved group takes the place of
        // the other. Each case starts from the order the one before left: 0 to 2 turns 0,1,2 into
        // 1,2,0, then 0 to 1 puts 0 where 1 stands, at the front, giving 0,1,2 again.
        uint8_t from, to;
        std::vector<int> order;
        bool reported;  // a missing screen is refused; the same order saves nothing
    } cases[] = {{0, 2, {1, 2, 0}, true}, {0, 1, {0, 1, 2}, true}, {2, 2, {0, 1, 2}, false},
                 {9, 1, {0, 1, 2}, false}, {1, 9, {0, 1, 2}, false}};
    // Drops the pushes made so far, so that the first case counts its own.
    pushes();
    for (const Case& c : cases) {
        exchange(command(0x100c04, {c.from, c.to}));
        EXPECT_EQ(groupIndexes(), c.order) << int(c.from) << "->" << int(c.to);
        EXPECT_EQ(queuedAll(), c.reported ? std::vector<std::string>{"b1"} : std::vector<std::string>{})
            << int(c.from) << "->" << int(c.to);
        // A screen with no layer to take its audio from takes that of the
        // screens before it: a new order brings every screen's audio choice.
        const std::vector<SPush> pushed = pushes();
        if (!c.reported) {
            EXPECT_TRUE(pushed.empty()) << int(c.from) << "->" << int(c.to);
            continue;
        }
        ASSERT_EQ(pushed.size(), 1u) << int(c.from) << "->" << int(c.to);
        EXPECT_EQ(pushed[0].codes, "15");
        // One push carries all the groups, listed in the new order.
        EXPECT_EQ(pushed[0].groups, c.order);
    }
}
