// The signal backup, port joint, output-port area, layout, fade, low delay,
// canvas switch and added delay commands sent over TCP: what each stores,
// pushes and reports, and what a hostile area list costs.
#include <algorithm>

#include "commands/group10/LayoutCommands.h"
#include "tests/commands/group10/Group10Loop.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

// A 32-byte area sub-block.
Bytes area(uint32_t id, uint16_t slot, uint8_t boardType, uint8_t videoIdx, uint32_t x, uint32_t y, uint32_t w,
           uint32_t h) {
    Bytes r(32, 0);
    put(r, 0, id);
    put(r, 4, slot, 2);
    r[6] = boardType;
    r[7] = 0x55;  // not read: the board index is always 0
    r[8] = 0x10;
    r[9] = videoIdx;
    put(r, 16, x);
    put(r, 20, y);
    put(r, 24, w);
    put(r, 28, h);
    return r;
}

Bytes areaList(uint32_t portCnt, uint32_t subblockLen, const std::vector<Bytes>& subblocks, uint8_t group = 0) {
    Bytes p(24, 0);
    p[0] = group;
    put(p, 8, portCnt);
    put(p, 12, subblockLen);
    for (const Bytes& s : subblocks) p.insert(p.end(), s.begin(), s.end());
    return p;
}

Bytes video(uint16_t slot, uint8_t boardType, uint8_t videoIdx) {
    Bytes v(6, 0);
    put(v, 0, slot, 2);
    v[2] = boardType;
    v[5] = videoIdx;
    return v;
}

}  // namespace

class LayoutCommands : public Group10Loop {
protected:
    // The uploads since the last look as "g0:35", with "#8" for an item and
    // "[8]" for an indexed block.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            if (!r.isProtocolBlock) continue;
            char line[48];
            if (r.oneOutputGroup)
                std::snprintf(line, sizeof line, "g%u:%x", r.outputGroupIdx, r.aProtocolBlock);
            else if (r.itemId)
                std::snprintf(line, sizeof line, "g%u:%x", r.itemOutputGroupIdx, r.aProtocolBlock);
            else
                std::snprintf(line, sizeof line, "%x", r.aProtocolBlock);
            std::string s = line;
            if (r.outputGroupItemKind) s += "[" + std::to_string(r.outputGroupItemKind) + "]";
            if (r.itemId) s += "#" + std::to_string(r.itemId);
            out.push_back(s);
        }
        return out;
    }
    std::vector<tagSOGOutputPortArea> areas() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return group->getOutputPortAreas();
    }
};

TEST_F(LayoutCommands, AddedAreasTakeFreshIdsAndAreReported) {
    exchange(command(0x10a806, areaList(2, 32, {area(99, 24, 0x84, 1, 0, 0, 416, 312),
                                                area(99, 24, 0x84, 2, 416, 0, 416, 312)})));
    EXPECT_EQ(pushed(), "19");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:33[8]", "g0:35"}));
    const auto a = areas();
    ASSERT_EQ(a.size(), 2u);
    // Ids come from one counter of the process: earlier cases may have taken some.
    const uint32_t first = a[0].id, second = first + 1;
    EXPECT_GE(first, 6655u);
    EXPECT_EQ(+a[1].id, second);
    EXPECT_EQ(+a[1].boardSlot, 24);
    EXPECT_EQ(+a[1].boardIdx, 0);
    EXPECT_EQ(+a[1].videoType, 0x10);
    EXPECT_EQ(+a[1].videoIdx, 2);
    EXPECT_EQ(+a[1].x, 416);
    EXPECT_EQ(+a[1].height, 312u);

    // Update keeps the id and the place; the same again changes nothing.
    const Bytes update = command(0x10a809, areaList(1, 32, {area(first, 24, 0x84, 1, 10, 20, 30, 40)}));
    exchange(update);
    EXPECT_EQ(pushed(), "19");
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:35"});
    EXPECT_EQ(+areas()[0].id, first);
    EXPECT_EQ(+areas()[0].width, 30u);
    exchange(update);
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(reports().empty());

    // Delete: one id exists, one does not; one push.
    exchange(command(0x10a807, areaList(2, 32, {area(first, 0, 0, 0, 0, 0, 0, 0), area(1, 0, 0, 0, 0, 0, 0, 0)})));
    EXPECT_EQ(pushed(), "19");
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:35#8"});
    ASSERT_EQ(areas().size(), 1u);
    EXPECT_EQ(+areas()[0].id, second);
    exchange(command(0x10a807, areaList(1, 32, {area(first, 0, 0, 0, 0, 0, 0, 0)})));
    EXPECT_EQ(pushed(), "");

    // Replace-all with no sub-block empties the list and is a change.
    exchange(command(0x10a80a, areaList(0, 32, {})));
    EXPECT_EQ(pushed(), "19");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:33[8]", "g0:35"}));
    EXPECT_TRUE(areas().empty());
    // A clear of an empty list is none.
    exchange(command(0x10a808, Bytes(24, 0)));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(reports().empty());
    // Add with no sub-block: nothing.
    exchange(command(0x10a806, areaList(0, 32, {})));
    EXPECT_EQ(pushed(), "");
}

TEST_F(LayoutCommands, NewIdsNeverRepeatALoadedOne) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSOGOutputPortArea loaded{};
        loaded.id = 7000;
        group->addOutputPortArea(loaded, true);
    }
    exchange(command(0x10a806, areaList(1, 32, {area(0, 24, 0x84, 1, 0, 0, 1, 1)})));
    ASSERT_EQ(areas().size(), 2u);
    EXPECT_EQ(+areas()[1].id, 7001u);
}

TEST_F(LayoutCommands, AreaListsAreBoundedByTheRequestAndTheGroup) {
    const std::vector<Bytes> two = {area(0, 1, 2, 3, 0, 0, 4, 4), area(0, 1, 2, 4, 4, 0, 4, 4)};
    exchange(command(0x10a806, areaList(2, 32, two)));
    ASSERT_EQ(areas().size(), 2u);
    reports();
    pushed();
    // More sub-blocks announced than sent, a length of 0, a last sub-block
    // cut short: refused at once, the areas as they were.
    Bytes cut = areaList(1, 32, {area(0, 9, 2, 3, 5, 6, 7, 8)});
    cut.resize(24 + 20);
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& p : {areaList(0x10001, 32, two), areaList(0xFFFFFFFF, 0, {area(0, 1, 2, 3, 0, 0, 4, 4)}), cut}) {
        exchange(command(0x10a80a, p));
        EXPECT_EQ(areas().size(), 2u);
        EXPECT_EQ(pushed(), "");
        EXPECT_TRUE(reports().empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A sub-block shorter than ours (an older host's) reads as zeros after its end.
    Bytes shortBlock = areaList(1, 20, {});
    const Bytes whole = area(0, 9, 2, 3, 5, 6, 7, 8);
    shortBlock.insert(shortBlock.end(), whole.begin(), whole.begin() + 20);
    exchange(command(0x10a80a, shortBlock));
    ASSERT_EQ(areas().size(), 1u);
    EXPECT_EQ(+areas()[0].boardSlot, 9);
    EXPECT_EQ(+areas()[0].x, 5);
    EXPECT_EQ(+areas()[0].y, 0);
    EXPECT_EQ(+areas()[0].width, 0u);
}

TEST_F(LayoutCommands, PortJointEmptiesTheAreasAndCountsThatAsAChange) {
    const auto joint = [](uint32_t portCnt, uint8_t flag, uint32_t lineCnt, uint32_t columnCnt) {
        Bytes p(20, 0);
        put(p, 4, portCnt);
        p[8] = flag;
        put(p, 12, lineCnt);
        put(p, 16, columnCnt);
        return command(0x10a801, p);
    };
    exchange(joint(0x1FF, 1, 2, 3));
    EXPECT_EQ(pushed(), "20");
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:34"});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const tagSOGPortJoint j = group->getOutputPortJoint();
        EXPECT_EQ(j.portCnt, 0xFF);
        EXPECT_EQ(j.lineCnt, 2);
        EXPECT_EQ(j.columnCnt, 3);
    }
    exchange(joint(0x1FF, 1, 2, 3));
    EXPECT_EQ(pushed(), "");
    EXPECT_TRUE(reports().empty());
    exchange(command(0x10a806, areaList(1, 32, {area(0, 1, 2, 3, 0, 0, 4, 4)})));
    pushed();
    reports();
    // The same joint with areas present: they are emptied, pushed and saved.
    exchange(joint(0x1FF, 1, 2, 3));
    EXPECT_EQ(pushed(), "20");
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:34"});
    EXPECT_TRUE(areas().empty());
}

TEST_F(LayoutCommands, SignalBackupHoldsEachVideoOnce) {
    Bytes p = {0, 3, 0, 0};
    put(p, 4, 3, 2);
    for (const Bytes& v : {video(0x18, 0x10, 1), video(0x18, 0x10, 1), video(0x19, 0x10, 2)})
        p.insert(p.end(), v.begin(), v.end());
    exchange(command(0x10a600, p));
    EXPECT_EQ(pushed(), "18");
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:54"});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(group->getInputSignalBackup().videos.size(), 2u);
    }
    exchange(command(0x10a600, p));
    EXPECT_TRUE(reports().empty());

    // 1000 announced, one sent: refused, the list as it was.
    Bytes few = {0, 3, 0, 0};
    put(few, 4, 1000, 2);
    const Bytes v = video(0x18, 0x10, 1);
    few.insert(few.end(), v.begin(), v.end());
    exchange(command(0x10a600, few));
    EXPECT_TRUE(reports().empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const auto videos = group->getInputSignalBackup().videos;
        EXPECT_EQ(videos.size(), 2u);
        EXPECT_EQ(videos.count(tagSVideoId{}), 0u);
    }
    // Another way: the list is empty whatever follows.
    p[1] = 2;
    exchange(command(0x10a600, p));
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(group->getInputSignalBackup().backWay, 2);
    EXPECT_TRUE(group->getInputSignalBackup().videos.empty());
}

TEST_F(LayoutCommands, LayoutFadeAndDelaySettings) {
    exchange(command(0x10aa01, Bytes{0, 1}));
    exchange(command(0x10aa01, Bytes{0, 0xFE}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(group->isLayoutEnabled()) << "only bit 0 counts";
    }
    EXPECT_EQ(pushed(), "") << "the layout frames do not wait for the batch";
    reports();
    exchange(command(0x10aa01, Bytes{0, 0xFE}));
    EXPECT_TRUE(reports().empty());

    // Fade settings are saved and reported when they change, and only then
    // (a new group fades, in 1000 ms).
    exchange(command(0x10b101, Bytes{0, 0}));
    exchange(command(0x10b102, Bytes{0, 0xF4, 0x01}));
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:57", "g0:57"}));
    exchange(command(0x10b101, Bytes{0, 0}));
    exchange(command(0x10b102, Bytes{0, 0xF4, 0x01}));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(pushed(), "");
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(group->getFadeInOut(), 0u | 500u << 8);
    }
    // 10b001 only logs.
    zelvotest::LogCapture log(spdlog::level::info);
    Bytes status(24, 0);
    status[20] = 9;
    exchange(command(0x10b001, status));
    EXPECT_TRUE(log.contains("CHostToArmFrame10b001: groupIdx=0,bStatus=9"));
    EXPECT_TRUE(reports().empty());
}

TEST_F(LayoutCommands, LowDelayGoesToThePartnerFirstThenEveryGroupsVsync) {
    COutputGroup* partner = addPartner();
    zelvotest::LogCapture log(spdlog::level::debug);
    exchange(command(0x10b201, Bytes{0, 1}));
    EXPECT_EQ(pushed(partner), "0,40");
    EXPECT_EQ(pushed(), "0,40");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:57", "g0:57", "g0:55", "g1:55", "10cb"}));
    // The line comes before the request dump.
    const auto texts = log.texts();
    const auto line = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("CHostToArmFrame10b201:SetLowDelayStatus groupIdx=0, enable=1") != std::string::npos;
    });
    const auto dump = std::find_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.rfind(" 0x00:", 0) == 0; });
    ASSERT_NE(line, texts.end());
    ASSERT_NE(dump, texts.end());
    EXPECT_LT(line, dump);
    exchange(command(0x10b201, Bytes{0, 1}));
    EXPECT_TRUE(reports().empty());

    exchange(command(0x10b501, Bytes{0, 3}));
    EXPECT_EQ(pushed(partner), "7");
    EXPECT_EQ(pushed(), "7");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:57", "g0:57"}));

    exchange(command(0x10b402, Bytes{0, 2}));
    EXPECT_EQ(pushed(), "");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:34", "g0:34"}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(partner->getAddedDelayCnt(), 3);
    EXPECT_TRUE(partner->isLowDelayEnabled());
    EXPECT_EQ(group->getDoubleCanvasInfo().switchMode, 2);
}

TEST_F(LayoutCommands, CanvasSwitchModeNeedsAValidDoubleCanvas) {
    exchange(command(0x10b402, Bytes{0, 2}));
    EXPECT_TRUE(reports().empty());
}
