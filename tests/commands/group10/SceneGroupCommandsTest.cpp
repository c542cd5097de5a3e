// The scene-group commands sent over TCP: new ids, deleting, polling (and the
// pair made equal again when polling stops), dwell times, names and lists.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/StorageBudget.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StorageBudgetRoom.h"

using namespace group10test;
using devicetest::command;

namespace {

// A 100801 request: name, then `entries` of (preset id, dwell time); `count` announced.
Bytes newSceneGroup(const std::string& name, const std::vector<std::pair<uint16_t, uint16_t>>& entries,
                    int count = -1) {
    Bytes p(50, 0);
    std::memcpy(&p[4], name.data(), std::min<size_t>(name.size(), 32));
    put(p, 44, count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count), 2);
    for (auto [id, dwell] : entries) {
        Bytes e(8, 0);
        put(e, 0, id, 2);
        put(e, 2, dwell, 2);
        p.insert(p.end(), e.begin(), e.end());
    }
    return p;
}

Bytes sceneGroupPayload(uint16_t id, size_t size) {
    Bytes p(size, 0);
    put(p, 4, id, 2);
    return p;
}

using Entries = std::vector<std::pair<uint16_t, uint16_t>>;

class SceneGroupCommands : public Group10Loop {
protected:
    std::vector<uint16_t> sceneGroupIds(COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<uint16_t> ids;
        for (const auto& s : (g ? g : group)->getOGSceneGroups()) ids.push_back(s.id);
        return ids;
    }
    Entries entries(uint16_t id, COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSOGPresetSceneGroup s;
        Entries out;
        if ((g ? g : group)->getOGSceneGroup(id, s) == 1)
            for (const auto& e : s.entries) out.push_back({e.presetId, e.interval});
        return out;
    }
    void addSceneGroups(std::initializer_list<uint16_t> ids) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (uint16_t id : ids) group->addOGSceneGroup(id);
    }
};

}  // namespace

TEST_F(SceneGroupCommands, ANewSceneGroupTakesTheSmallestFreeIdAndIsSavedAndReported) {
    addSceneGroups({1, 2, 4});
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("Lobby", {{3, 10}, {5, 20}}), 0x0777)).empty());
    EXPECT_EQ(sceneGroupIds(), (std::vector<uint16_t>{0, 1, 2, 4, 3}));
    EXPECT_EQ(entries(3), (Entries{{3, 10}, {5, 20}}));
    std::vector<uint16_t> serials;
    EXPECT_EQ(queued(&serials), (std::vector<std::string>{"g0:45", "g0:4f"}));
    EXPECT_EQ(serials, (std::vector<uint16_t>{0x0777, 0x0777}));
    // Empty name, no entries: made, so saved and reported as well.
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("", {}))).empty());
    EXPECT_EQ(sceneGroupIds().back(), 5);
    EXPECT_EQ(queued(), (std::vector<std::string>{"g0:45", "g0:4f"}));
}

TEST_F(SceneGroupCommands, NoSceneGroupIsMadeOnceIds1To255AreTaken) {
    {
        // A 16-bit id the parameter file could not keep must never be given.
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (uint16_t id = 1; id <= 254; ++id) group->addOGSceneGroup(id);
    }
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("last", {{1, 5}}))).empty());
    EXPECT_EQ(sceneGroupIds().back(), 255);
    queued();
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("one more", {{1, 5}}))).empty());
    EXPECT_EQ(sceneGroupIds().size(), 256u);
    EXPECT_TRUE(log.contains("CHostToArmFrame100801: groupIdx=0: scene group ids 1 to 255 are all in use, none made"));
    EXPECT_TRUE(queued().empty());
}

TEST_F(SceneGroupCommands, ACountAboveTheEntriesSentIsRefused) {
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("x", {{7, 9}}, 3))).empty());
    EXPECT_EQ(sceneGroupIds().size(), 1u) << "no scene group made";
    EXPECT_TRUE(log.contains("CHostToArmFrame100801: 58 payload bytes, its fields need 74: refused"));
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("x", {{7, 9}}))).empty());
    EXPECT_EQ(entries(1), (Entries{{7, 9}}));
    Bytes p = sceneGroupPayload(1, 12);
    put(p, 6, 0xFFFF, 2);
    Bytes e(8, 0);
    put(e, 0, 4, 2);
    put(e, 2, 6, 2);
    p.insert(p.end(), e.begin(), e.end());
    queued();
    EXPECT_TRUE(exchange(command(0x100806, p)).empty());
    EXPECT_EQ(entries(1), (Entries{{7, 9}}));
    EXPECT_TRUE(queued().empty());

    // The largest frame carries 2000 entries, and takes them all.
    Entries many;
    for (uint16_t i = 0; i < 2000; ++i) many.push_back({uint16_t(i % 128), 5});
    EXPECT_TRUE(exchange(command(0x100801, newSceneGroup("many", many))).empty());
    EXPECT_EQ(entries(2), many);
}

TEST_F(SceneGroupCommands, DeletingAllLeavesOneEmptySceneGroupWithIdZero) {
    addSceneGroups({1, 2});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setOGSceneGroupPresetScenes(0, {{1, 1}});
    }
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x100802, sceneGroupPayload(0xFFFF, 6))).empty());
    EXPECT_EQ(sceneGroupIds(), std::vector<uint16_t>{0});
    EXPECT_TRUE(entries(0).empty());
    EXPECT_FALSE(log.find("CLoadPresetSceneCyclicallyThread pending running").empty());
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:45"});
    // Deleting all again, or an id that names nothing, changes nothing (the latter is refused).
    EXPECT_TRUE(exchange(command(0x100802, sceneGroupPayload(0xFFFF, 6))).empty());
    EXPECT_TRUE(exchange(command(0x100802, sceneGroupPayload(9, 6))).empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(SceneGroupCommands, PollingOffOnAPairCopiesTheLayoutPushesItAndReportsTheOtherGroup) {
    COutputGroup* partner = addPartner();
    Bytes on = sceneGroupPayload(0, 7);
    on[6] = 1;
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x100803, on)).empty());
    EXPECT_EQ(queued(), std::vector<std::string>{"g0:5a"});
    EXPECT_TRUE(log.find("SetParamToFpga end").empty());
    // The leader's layer changed; polling off copies the layout to the follower.
    editLayer(kVideoLayer, [](tagSOGLayerInfo& l) { l.transparency = 77; });
    Bytes off = sceneGroupPayload(0, 7);
    EXPECT_TRUE(exchange(command(0x100803, off)).empty());
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:36", "10cb", "g0:5a"}));
    EXPECT_EQ(+layer(kVideoLayer, partner).transparency, 77);
    EXPECT_EQ(log.find("SetParamToFpga end").size(), 1u);
    // The same value again: no change, nothing reported.
    EXPECT_TRUE(exchange(command(0x100803, off)).empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(SceneGroupCommands, DwellTimesChangeOnlyWhereThePositionHoldsTheNamedPreset) {
    COutputGroup* partner = addPartner();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setOGSceneGroupPresetScenes(0, {{3, 10}, {5, 20}});
        partner->setOGSceneGroupPresetScenes(0, {{3, 10}, {5, 20}});
    }
    auto intervals = [](std::vector<std::array<uint16_t, 3>> items) {
        Bytes p = sceneGroupPayload(0, 8);
        put(p, 6, static_cast<uint32_t>(items.size()), 2);
        for (auto [pos, id, dwell] : items) {
            Bytes e(10, 0);
            put(e, 0, pos, 2);
            put(e, 2, id, 2);
            put(e, 4, dwell, 2);
            p.insert(p.end(), e.begin(), e.end());
        }
        return command(0x100804, p);
    };
    EXPECT_TRUE(exchange(intervals({{5, 3, 99}, {1, 3, 99}})).empty());  // beyond the list; wrong preset
    EXPECT_EQ(entries(0), (Entries{{3, 10}, {5, 20}}));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(exchange(intervals({{1, 5, 40}, {1, 5, 45}})).empty());  // the last entry wins
    EXPECT_EQ(entries(0), (Entries{{3, 10}, {5, 45}}));
    EXPECT_EQ(entries(0, partner), (Entries{{3, 10}, {5, 45}}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:4f", "g0:4f"}));
    EXPECT_TRUE(exchange(intervals({{0, 3, 10}})).empty());  // the same dwell time: nothing
    EXPECT_TRUE(queued().empty());
}

TEST_F(SceneGroupCommands, NamesAndListsReachThePartnerOnlyOnChange) {
    addPartner();
    Bytes name = sceneGroupPayload(0, 38);
    std::memcpy(&name[6], "Hall", 4);
    EXPECT_TRUE(exchange(command(0x100805, name)).empty());
    EXPECT_EQ(queued(), (std::vector<std::string>{"g1:4f", "g0:4f"}));
    EXPECT_TRUE(exchange(command(0x100805, name)).empty());
    EXPECT_TRUE(queued().empty());
    // An equal list changes nothing but the thread is still paused and refreshed.
    zelvotest::LogCapture log;
    Bytes list = sceneGroupPayload(0, 12);
    EXPECT_TRUE(exchange(command(0x100806, list)).empty());
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(log.find("CLoadPresetSceneCyclicallyThread pending running").empty());
}

// Scene groups are weighed by the storage budget: a new one, or a list that
// grows, past the room left is refused with the resource answer and changes
// nothing; a list that shrinks or keeps its length always goes, and room made
// on one screen is room on another, to the last entry.
TEST_F(SceneGroupCommands, AGrowingListIsWeighedByTheStorageBudget) {
    using storagebudget::kSceneEntryBytes;
    using storagebudget::kSceneGroupBytes;
    COutputGroup* other = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->addOGSceneGroup(3);
        group->setOGSceneGroupPresetScenes(3, std::vector<tagSOGPresetSceneEntry>(100, tagSOGPresetSceneEntry{1, 5}));
        other = helper->addOutputGroup(1, 1, 0);
    }
    // Room for one new scene group of ten entries.
    zelvotest::StorageBudgetRoom room(kSceneGroupBytes + 10 * kSceneEntryBytes);
    auto listOf = [](uint16_t id, size_t count) {
        Bytes p = sceneGroupPayload(id, 12);
        put(p, 6, static_cast<uint32_t>(count), 2);
        for (size_t i = 0; i < count; ++i) {
            Bytes e(8, 0);
            put(e, 0, static_cast<uint32_t>(i % 128), 2);
            put(e, 2, 7, 2);
            p.insert(p.end(), e.begin(), e.end());
        }
        return p;
    };
    auto onGroup = [](Bytes p, uint8_t groupIdx) {
        p[0] = groupIdx;
        return p;
    };
    auto entriesOf = [](size_t count) { return Entries(count, {1, 5}); };
    zelvotest::LogCapture log;
    EXPECT_EQ(resultIn(exchange(asking(0x100801, onGroup(newSceneGroup("more", entriesOf(11)), 1)))),
              12);  // resource exceeded
    EXPECT_EQ(sceneGroupIds(other), (std::vector<uint16_t>{0}));
    EXPECT_TRUE(log.contains("the documents would hold")) << log.text();
    EXPECT_EQ(resultIn(exchange(asking(0x100801, onGroup(newSceneGroup("fits", entriesOf(10)), 1)))), -1);
    EXPECT_EQ(sceneGroupIds(other), (std::vector<uint16_t>{0, 1}));
    // Full: the same length still goes, one entry more does not.
    EXPECT_EQ(resultIn(exchange(asking(0x100806, listOf(3, 100)))), -1);
    EXPECT_EQ(entries(3).front(), (std::pair<uint16_t, uint16_t>{0, 7}));
    EXPECT_EQ(resultIn(exchange(asking(0x100806, listOf(3, 101)))), 12);
    EXPECT_EQ(entries(3).size(), 100u);
    EXPECT_EQ(resultIn(exchange(asking(0x100801, onGroup(newSceneGroup("empty", {}), 1)))), 12);
    // Room made on screen 0 is room on screen 1.
    exchange(asking(0x100806, listOf(3, 50)));
    EXPECT_EQ(entries(3).size(), 50u);
    EXPECT_EQ(resultIn(exchange(asking(0x100806, onGroup(listOf(1, 61), 1)))), 12);
    EXPECT_EQ(entries(1, other).size(), 10u);
    EXPECT_EQ(resultIn(exchange(asking(0x100806, onGroup(listOf(1, 60), 1)))), -1);
    EXPECT_EQ(entries(1, other).size(), 60u);
}
