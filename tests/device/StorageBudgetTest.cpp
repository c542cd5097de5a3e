// The storage budget's question (admit) and its refusal line, on the model of
// a fresh chassis.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "tests/device/DeviceFixture.h"

namespace sb = storagebudget;

namespace {

class StorageBudget : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        group = helper->addOutputGroup(0, 1, 0);
        used = sb::modelDocumentBytes();
    }
    void TearDown() override {
        sb::setLimits({});
        sb::forgetFiles(sb::EFileKind::QuickFile);
        sb::forgetFiles(sb::EFileKind::Picture);
        ChassisTest::TearDown();
    }

    COutputGroup* group = nullptr;
    uint64_t used = 0;
};

}  // namespace

TEST_F(StorageBudget, AChangeIsAdmittedWithinEveryBoundAndAChangeThatGrowsNothingAlways) {
    sb::setLimits({used + 1000, 5000});
    const uint64_t document = sb::groupDocumentBytes(*group);
    struct Case {
        const char* name;
        sb::SChange change;
        sb::SChange partner;
        bool admitted;
    };
    const Case cases[] = {
        {"to the last byte", {document, document + 1000, 0, 0}, {}, true},
        {"one byte past", {document, document + 1001, 0, 0}, {}, false},
        {"the partner's share counts", {document, document + 600, 0, 0}, {document, document + 600, 0, 0}, false},
        {"the pair within", {document, document + 500, 0, 0}, {document, document + 500, 0, 0}, true},
        {"a shrink elsewhere makes room", {document, document + 1500, 0, 0}, {document, document - 600, 0, 0}, true},
        {"a document past its own bound", {0, sb::kDocumentBytes + 1, 0, 0}, {}, false},
        {"no growth though the budget is passed", {document + 5000, document + 5000, 0, 0}, {}, true},
        {"files to the last byte", {0, 0, 0, 5000}, {}, true},
        {"files one byte past", {0, 0, 0, 5001}, {}, false},
        {"files that shrink", {0, 0, 9000, 8000}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sb::admit("test", c.change, c.partner), c.admitted);
    }
    // What the ledger holds counts: 4000 bytes of pictures leave 1000.
    sb::setFileBytes(sb::EFileKind::Picture, 0, 3, 4000);
    EXPECT_TRUE(sb::admit("test", {0, 0, 0, 1000}));
    EXPECT_FALSE(sb::admit("test", {0, 0, 0, 1001}));
    sb::forgetFiles(sb::EFileKind::Picture, 0);
    EXPECT_EQ(sb::filesBytes(), 0u);
}

// A preset costs only once something the package keeps is in it: a capture,
// a name, a colour; a slot emptied again costs nothing.
TEST_F(StorageBudget, APresetCostsFromItsFirstWrittenField) {
    COGPresetScene p;
    ASSERT_EQ(group->getDesignatedPresetScene(9, p), 1);
    EXPECT_EQ(sb::presetBytes(p), 0u);
    p.setPresetAttributeColor(0x11223344);
    EXPECT_EQ(sb::presetBytes(p), sb::kPresetBytes);
    EXPECT_EQ(sb::presetChange(*group, 9, p).documentAfter - sb::presetChange(*group, 9, p).documentBefore,
              sb::kPresetBytes);
    COGPresetScene captured;
    captured.capturePresetScene(9, *group);
    EXPECT_EQ(sb::presetBytes(captured), sb::kPresetBytes + group->getOGLayerCount() * sb::kLayerBytes);
}

// However many commands are refused, the log gets at most a line a second,
// and the next line tells how many were left out.
TEST_F(StorageBudget, ABurstOfRefusalsWritesAFewLines) {
    devtest::LogCapture log;
    const uint64_t before = sb::refusals();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) sb::refuse("test", "no room");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(sb::refusals(), before + 1000);
    EXPECT_LE(log.count("no room: refused"), size_t(seconds.count()) + 1) << log.text();
    // Refused on until a line comes (the second is over): it counts the rest.
    // A loaded machine may stretch the burst over several seconds, so every
    // line and every count held back are summed.
    uint64_t refused = 1000;
    const size_t lines = log.count("no room: refused");
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        sb::refuse("test", "no room");
        ++refused;
        return log.count("no room: refused") > lines;
    }));
    static const std::regex left("([0-9]+) not logged since the last line");
    uint64_t accounted = 0;
    for (const auto& line : log.find("no room: refused")) {
        std::smatch held;
        ASSERT_TRUE(std::regex_search(line.text, held, left)) << line.text;
        accounted += 1 + std::stoull(held[1]);
    }
    EXPECT_EQ(accounted, refused) << log.text();
}

// The screen keeps what its presets cost until one may have changed: after
// every kind of preset change the count it gives is the count made anew.
TEST_F(StorageBudget, AScreensPresetCostFollowsEveryPresetChange) {
    auto fresh = [&] {
        uint64_t bytes = 0;
        for (const COGPresetScene& p : group->getPresetScenes()) bytes += sb::presetBytes(p);
        return bytes;
    };
    const uint8_t name[64] = "Stage";
    COGPresetScene captured;
    captured.capturePresetScene(3, *group);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"capture", [&] { group->replacePresetScene(1); }},
        {"name", [&] { group->setPresetSceneName(2, name); }},
        {"colour", [&] { group->setPresetSceneAttributeColor(4, 7); }},
        {"load flag", [&] { group->setLoadColorAndBrightParam(5, 1); }},
        {"set whole", [&] { group->setDesignatedPresetScene(6, captured); }},
        {"emptied", [&] { group->setPresetSceneResourceNull(1, 1); }},
        {"emptied by list", [&] { group->setPresetScenesResourceNull({6}); }},
        {"deleted", [&] { group->deletePresetScene(2); }},
        {"moved", [&] { group->movePresetScene(4, 0, 1); }},
        {"sorted", [&] { group->resetPresetSceneSort(); }},
        {"image references cleared", [&] { group->getPresetScenesUsingDeletedImages({0}); }},
        {"replaced by a load", [&] { group->setPresetScenes(std::vector<COGPresetScene>(3, captured)); }},
        {"all deleted", [&] { group->deletePresetScene(0xFFFF); }},
        {"group reset", [&] { group->initParam(); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        group->getPresetStorageBytes();  // known before the change
        change();
        EXPECT_EQ(group->getPresetStorageBytes(), fresh());
    }
}
