/*
 * Runs the cyclic preset loader pass by pass on a virtual clock and checks which preset it loads,
 * when, and how a pause or stop in the middle of a load ends it. The fixture stores presets 1 and
 * 3 and lists them with dwell times in a polled scene group. A test calls refreshCycleState to
 * build the cycle entries before checkCyclicOutputGroups can load from them. The last test uses a
 * real thread and clock instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ModelLock.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "tests/device/PresetFixture.h"
#include "tests/support/JoiningThread.h"

using namespace presettest;

class PresetCyclicTest : public PresetTest {
protected:
    static constexpr int64_t kSecond = 1'000'000'000;

    // Presets 1 (A) and 3 (C) hold a layer each; 2 (B) stays empty.
    void SetUp() override {
        PresetTest::SetUp();
        // replacePresetScene captures the layers the group holds at that moment, so setOGLayers
        // must come before it for each preset.
        group->setOGLayers({videoLayer(10, 0, 0, 100, 100)});
        group->replacePresetScene(1);
        group->setOGLayers({videoLayer(30, 0, 0, 300, 300)});
        group->replacePresetScene(3);
        // Pairs are preset id and dwell in seconds: 5 s for preset 1 and 7 s for preset 3 make a
        // round of 12 s.
        group->setOGSceneGroupPresetScenes(0, {{1, 5}, {2, 5}, {3, 7}});
        group->enableOGSceneGroupPolling(0, 1);
    }

    // Preset 1 shows a library logo: its load sends pictures and waits a second.
    void showLibraryLogoInPresetOne() {
        helper->getProcessorParam().getImageLibInfo().addImageLibImageInfo(900, SImageLibImageInfo{});
        group->resetOsdList();
        COGPresetScene p;
        ASSERT_EQ(group->getDesignatedPresetScene(1, p), 1);
        tagSOGLayerInfo logoLayer = videoLayer(11, 0, 0, 64, 64);
        logoLayer.sourceType = 5;
        p.presetSceneOGInfo().OGLayerInfo = {logoLayer};
        COGOsdInfo& logo = p.presetSceneOGInfo().og_logo_info;
        logo.flag = 0;
        logo.type = 1;
        logo.fromImageLib = 1;
        logo.citedImageId = 900;
        group->setDesignatedPresetScene(1, p);
    }

    // Runs passes every 100 virtual ms for `seconds`; returns the presets
    // loaded with the virtual time (ms) of each load.
    std::vector<std::pair<uint16_t, int64_t>> runFor(CLoadPresetSceneCyclicallyThread& t, int seconds) {
        std::vector<std::pair<uint16_t, int64_t>> loads;
        const int64_t start = presetServices.virtualNanos;
        // The bound is inclusive, so 3 seconds make 31 passes and a load due exactly at the end is
        // still seen.
        for (int step = 0; step <= seconds * 10; ++step) {
            devtest::LogCapture log;
            t.checkCyclicOutputGroups();
            const std::string text = log.text();
            const auto at = text.find("Last Load Preset: ");
            if (at != std::string::npos) {
                // The searched text is 18 characters long, so stoi starts at the id. The time is
                // read after the pass and includes virtual sleeps made inside it.
                loads.emplace_back(static_cast<uint16_t>(std::stoi(text.substr(at + 18))),
                                   (presetServices.virtualNanos - start) / 1'000'000);
            }
            presetServices.virtualNanos += kSecond / 10;
        }
        return loads;
    }
};

TEST_F(PresetCyclicTest, CyclesASkipsEmptyBAndKeepsDwellTimes) {
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    EXPECT_FALSE(t.isPaused());
    ASSERT_EQ(t.getCycleEntries().size(), 1u);

    // Loads are due at 0, 5000, 12000 and 17000 ms, so 20 s covers the return to preset 1.
    const auto loads = runFor(t, 20);
    ASSERT_GE(loads.size(), 3u);
    EXPECT_EQ(loads[0].first, 1);
    EXPECT_EQ(loads[1].first, 3);
    EXPECT_EQ(loads[2].first, 1);
    EXPECT_EQ(loads[1].second - loads[0].second, 5000) << "A's dwell";
    EXPECT_EQ(loads[2].second - loads[1].second, 7000) << "C's dwell";
    tagSOGPresetSceneGroup scene;
    group->getOGSceneGroup(0, scene);
    EXPECT_EQ(+scene.pollState, loads.back().first);
}

TEST_F(PresetCyclicTest, DwellOfZeroWaitsTheShortestDwellInsteadOfReloadingEveryPass) {
    group->setOGSceneGroupPresetScenes(0, {{1, 0}, {3, 0}});
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    // Loads at 0, 1000, 2000 and 3000 ms give four; a dwell taken literally as zero would give one
    // in each of the 31 passes.
    const auto loads = runFor(t, 3);
    ASSERT_EQ(loads.size(), 4u) << "one load a second, not one every pass";
    for (size_t i = 1; i < loads.size(); ++i) {
        EXPECT_EQ(loads[i].second - loads[i - 1].second, 1000);
        EXPECT_NE(loads[i].first, loads[i - 1].first) << "A and C alternate";
    }
}

TEST_F(PresetCyclicTest, ModelIsFreeForCommandsWhileThePicturesGoOut) {
    showLibraryLogoInPresetOne();
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    // Stays -1 if the loader makes no wait, so a missing wait fails the check too.
    std::atomic<int> freeDuringWait{-1};
    presetServices.onSleep = [&](int64_t) {
        // Another thread (a host command) tries the model during the wait.
        zelvotest::JoiningThread other([&] {
            const bool got = zelvo::modelMutex().try_lock();
            if (got) zelvo::modelMutex().unlock();
            freeDuringWait = got ? 1 : 0;
        });
        // Joining inside the hook keeps the loader in its wait until the answer is in.
        other.join();
    };
    // The test's own hold has to go first, or try_lock would fail whatever the loader does.
    modelHold.unlock();
    t.checkCyclicOutputGroups();
    modelHold.lock();
    EXPECT_TRUE(presetServices.saw("picture 38"));
    EXPECT_EQ(freeDuringWait.load(), 1);
    EXPECT_EQ(t.getCycleEntries().at(0).lastPresetId, 1);
}

TEST_F(PresetCyclicTest, PauseDuringThePictureWaitStopsThePush) {
    showLibraryLogoInPresetOne();
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    // A host's preset load pauses the loader while its pictures settle.
    presetServices.onSleep = [&](int64_t) { t.pending(); };
    t.checkCyclicOutputGroups();
    EXPECT_TRUE(presetServices.saw("picture 38"));
    EXPECT_FALSE(presetServices.saw("push 15 23 39 44 72 | 0 mode 0")) << "a paused loader never pushes";
    EXPECT_NE(t.getCycleEntries().at(0).lastPresetId, 1);

    // Once resumed, the next pass loads and pushes the preset.
    presetServices.onSleep = nullptr;
    // The hook is cleared first, or the wait would pause the loader again. The recorded calls are
    // kept, so the push found below must come from this second pass.
    t.refreshCycleState();
    t.checkCyclicOutputGroups();
    EXPECT_TRUE(presetServices.saw("push 15 23 39 44 72 | 0 mode 0"));
    EXPECT_EQ(t.getCycleEntries().at(0).lastPresetId, 1);
}

TEST_F(PresetCyclicTest, AStopDuringThePictureWaitEndsThePassUnpushed) {
    showLibraryLogoInPresetOne();
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    // The flag is set inside the pause, so pauseJob has already counted its 1000 ms when it
    // returns false. Later pauseJob calls add no time.
    presetServices.onSleep = [&](int64_t) { presetServices.stopping = true; };
    t.checkCyclicOutputGroups();
    EXPECT_TRUE(presetServices.saw("picture 38"));
    EXPECT_FALSE(presetServices.saw("push 15 23 39 44 72 | 0 mode 0")) << "a load went on after the stop";
    EXPECT_EQ(presetServices.sleptMs, 1000);
}

TEST_F(PresetCyclicTest, NoValidPresetMeansNoEntryAndStaysPaused) {
    group->setPresetSceneResourceNull(1, 1);
    group->setPresetSceneResourceNull(3, 1);
    CLoadPresetSceneCyclicallyThread t;
    // Pausing first shows that a refresh without entries leaves the pause in place, while one that
    // finds entries lifts it.
    t.pending();
    t.refreshCycleState();
    EXPECT_TRUE(t.isPaused());
    EXPECT_TRUE(t.getCycleEntries().empty());
}

TEST_F(PresetCyclicTest, OneValidPresetLoadsOnceThenOnlyRefreshes) {
    // Preset 2 is empty, so 1 is the sole candidate; its 2 s dwell runs out several times in 10 s
    // without another load.
    group->setOGSceneGroupPresetScenes(0, {{1, 2}, {2, 2}});
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    const auto loads = runFor(t, 10);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].first, 1);
}

TEST_F(PresetCyclicTest, PollingOffOrAnotherSceneGroupRebuildsTheList) {
    CLoadPresetSceneCyclicallyThread t;
    t.refreshCycleState();
    runFor(t, 1);
    ASSERT_EQ(t.getCycleEntries().size(), 1u);
    EXPECT_EQ(t.getCycleEntries()[0].visited, 1);

    uint16_t other = 0;
    group->newOGSceneGroup(other);
    group->setOGSceneGroupPresetScenes(other, {{3, 1}});
    // Polling moves to the new scene group. The entry count stays 1, so the id and the cleared
    // visited mark are what show the rebuild.
    group->enableOGSceneGroupPolling(0, 0);
    group->enableOGSceneGroupPolling(other, 1);
    t.refreshCycleState();
    ASSERT_EQ(t.getCycleEntries().size(), 1u);
    EXPECT_EQ(t.getCycleEntries()[0].sceneGroupId, other);
    EXPECT_EQ(t.getCycleEntries()[0].visited, 0) << "a new scene group starts over";

    group->enableOGSceneGroupPolling(other, 0);
    t.refreshCycleState();
    EXPECT_TRUE(t.getCycleEntries().empty());
    EXPECT_TRUE(t.isPaused());
}

TEST_F(PresetCyclicTest, RunningThreadLoadsAndStopsPromptly) {
    // Real thread, real clock: the first preset is loaded at once.
    setModelServices(&services);
    modelHold.unlock();
    CLoadPresetSceneCyclicallyThread t;
    t.start();
    // It starts paused; refresh once it runs.
    for (int i = 0; i < 12000 && !t.isPaused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A refresh made before the thread sets its starting pause could be undone by that pause,
    // hence the wait above of up to 60 s (12000 times 5 ms).
    t.refreshCycleState();
    for (int i = 0; i < 12000; ++i) {
        if (!t.getCycleEntries().empty() && t.getCycleEntries()[0].visited) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(t.getCycleEntries().empty());
    EXPECT_EQ(t.getCycleEntries()[0].lastPresetId, 1);
    // The thread has to end before the services are swapped, since it may still be calling the old
    // ones.
    t.stop();
    setModelServices(&presetServices);
}
