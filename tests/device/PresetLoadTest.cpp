/*
 * Checks the job that loads one preset into an output group: its progress reports, its pushes, its
 * ends on bad input and the busy flag that keeps two loads apart. Some tests call
 * reportPresetLoadProgress alone and end the load from the sleep hook, which gives exact virtual
 * times. Others run the whole job through runJob or a real worker pool. The progress has a first
 * phase that lasts until setDone and a last phase sized by the fade time, followed by a tail that
 * saves and uploads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/CWorkerManager.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/CLoadPresetSceneEvent.h"
#include "tests/device/PresetFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/JoiningThread.h"

using namespace presettest;

namespace {

// The upper 16 bits hold progress, where 10000 is complete, and the low byte holds the result: 255
// while running, 0 on success. So 450u << 16 | 255 reads back as 450 and 255.
uint32_t progressOf(uint32_t state) { return state >> 16; }
uint32_t resultOf(uint32_t state) { return state & 0xFF; }

}  // namespace

class PresetLoadTest : public PresetTest {
protected:
    void SetUp() override {
        PresetTest::SetUp();
        // Preset 2 keeps layer 100 while the screen goes on to layer 200, so the layer id on
        // screen tells whether the load took place.
        group->setOGLayers({videoLayer(100, 0, 0, 960, 540)});
        group->replacePresetScene(2);
        group->setOGLayers({videoLayer(200, 0, 0, 10, 10)});
    }
    // The preset comes first here, while the event's constructor takes the group first.
    std::shared_ptr<CLoadPresetSceneEvent> event(uint16_t preset, uint8_t groupIdx = 0) {
        return std::make_shared<CLoadPresetSceneEvent>(groupIdx, preset, 7, nullptr, 0);
    }
    // Runs the job as the pool does, outside the model lock (its progress
    // thread takes the lock).
    void runJob(const std::shared_ptr<CLoadPresetSceneEvent>& e) {
        modelHold.unlock();
        e->execute();
        modelHold.lock();
    }
};

TEST_F(PresetLoadTest, QuickLoadReports450ThenFinishesWithin300VirtualMs) {
    auto e = event(2);
    // The load ends within the first second.
    presetServices.onSleep = [&](int64_t) { e->setDone(); };
    e->reportPresetLoadProgress(0);
    const auto& states = presetServices.progressStates;
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), 450u << 16 | 255);
    EXPECT_EQ(states.back(), 10000u << 16 | 0);
    for (size_t i = 0; i + 1 < states.size(); ++i) {
        EXPECT_EQ(resultOf(states[i]), 255u);
        EXPECT_LT(progressOf(states[i]), 10000u);
        if (i > 0) {
            EXPECT_GT(progressOf(states[i]), progressOf(states[i - 1]));
        }
    }
    // One second of phase 1, then three 100 ms steps of phase 2.
    EXPECT_EQ(presetServices.sleptMs, 1300);
    EXPECT_EQ(states.size(), 4u) << "450, two steps below 10000, then done";
    EXPECT_TRUE(helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind)) << "the job releases it after its tail";
    EXPECT_TRUE(presetServices.saw("save group 0"));
    EXPECT_TRUE(presetServices.saw("details 0"));
    EXPECT_TRUE(presetServices.saw("blocks 96 113"));
}

TEST_F(PresetLoadTest, SlowLoadCreepsAfter9000AndNeverReportsDoneEarly) {
    auto e = event(2);
    // The load itself ends after 200 virtual seconds.
    presetServices.onSleep = [&](int64_t total) {
        if (total >= 200000) e->setDone();
    };
    e->reportPresetLoadProgress(0);
    const auto& states = presetServices.progressStates;
    ASSERT_GE(states.size(), 20u);
    // Progress rises by 450 a report, so the twentieth report, at index 19, is 20 * 450 = 9000.
    EXPECT_EQ(states[19], 9000u << 16 | 255) << "9000 after 20 s";
    EXPECT_EQ(states[20], 9010u << 16 | 255) << "then 10 a second";
    size_t doneReports = 0;
    // Without a cap, 10 more a report would reach 10000 at index 119, long before the load ends at
    // 200 s. The loop checks that 10000 appears just once, as the last state.
    for (size_t i = 0; i < states.size(); ++i) {
        if (progressOf(states[i]) >= 10000) {
            ++doneReports;
            EXPECT_EQ(i, states.size() - 1) << "done only once, at the end";
            EXPECT_EQ(resultOf(states[i]), 0u);
        }
    }
    EXPECT_EQ(doneReports, 1u);
    EXPECT_GE(presetServices.sleptMs, 200000);
}

TEST_F(PresetLoadTest, FadeTimeStretchesTheLastPhase) {
    auto e = event(2);
    presetServices.onSleep = [&](int64_t) { e->setDone(); };
    e->reportPresetLoadProgress(1000);
    // (1000 + 300) / 100 = 13 steps of 100 ms after the first second; a
    // fade that is not a whole number of steps rounds up.
    EXPECT_EQ(presetServices.sleptMs, 1000 + 1300);
    // The total is reset so that the second run is measured alone, again starting with one full
    // second.
    presetServices.sleptMs = 0;
    auto e2 = event(2);
    presetServices.onSleep = [&](int64_t) { e2->setDone(); };
    e2->reportPresetLoadProgress(250);
    // 250 + 300 = 550 ms, which rounds up to six steps of 100 ms.
    EXPECT_EQ(presetServices.sleptMs, 1000 + 600);
}

TEST_F(PresetLoadTest, AStopEndsTheProgressStepsOfALongFadeAndKeepsTheTail) {
    auto e = event(2);
    // The stop comes 3 s into a load that would end at 200 s, with a fade of
    // 65535 ms after it.
    presetServices.onSleep = [&](int64_t total) {
        if (total >= 3000) presetServices.stopping = true;
        if (total >= 200000) e->setDone();
    };
    e->reportPresetLoadProgress(65535);
    // The pause that reaches 3000 ms returns false, and neither phase adds time after it. The fade
    // alone would have taken (65535 + 300) / 100, rounded up to 659 steps.
    EXPECT_EQ(presetServices.sleptMs, 3000) << "the steps went on after the stop";
    EXPECT_TRUE(presetServices.saw("save group 0")) << "the tail saves what the load changed";
    EXPECT_TRUE(presetServices.saw("blocks 96 113"));
}

TEST_F(PresetLoadTest, SingleLoadAppliesThePresetAndPushesItsTypes) {
    // execute is called directly here, so the test sets the flag that a running load is expected
    // to hold.
    helper->setWorkBusy(CLoadPresetSceneEvent::kBusyKind, true);
    devtest::LogCapture log;
    // The display push is the job's tail: a second load may not start before it.
    bool busyAtTail = false;
    // The flag is sampled at the moment of the push, because by the time runJob returns it has
    // been cleared.
    presetServices.onPush = [&](const std::string& s) {
        if (s == "push 67 | mode 0") busyAtTail = helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind);
    };
    runJob(std::make_shared<CLoadPresetSceneEvent>(0, 2, 7, nullptr, 1));
    EXPECT_TRUE(presetServices.saw("push 67 | mode 0"));
    EXPECT_TRUE(busyAtTail);
    const auto layers = group->getOGLayers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(+layers[0].layerId, 100u);
    EXPECT_TRUE(presetServices.saw("push 15 23 39 44 72 | 0 mode 0"));
    EXPECT_TRUE(log.contains("load preset start"));
    EXPECT_TRUE(log.contains("load preset end"));
    EXPECT_FALSE(helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind));
    uint32_t state = 0;
    helper->getProcessorParam().getProcessState(CLoadPresetSceneEvent::kBusyKind, state);
    // With the low byte 0 this is complete and successful at once.
    EXPECT_EQ(state, 10000u << 16);
}

TEST_F(PresetLoadTest, DoubleCanvasGroupLoadsIntoItsPartnerThenSwitchesOver) {
    // Group 1 holds its own preset 2; group 0 is shown on a double canvas with it.
    COutputGroup* partner = helper->addOutputGroup(1, 1, 0);
    ASSERT_NE(partner, nullptr);
    // The ids tell the outcomes apart: 300 comes from the partner's own preset 2, 100 would be
    // group 0's preset 2, and 301 would mean that nothing was loaded.
    partner->setOGLayers({videoLayer(300, 0, 0, 50, 50)});
    partner->replacePresetScene(2);
    partner->setOGLayers({videoLayer(301, 0, 0, 50, 50)});
    ASSERT_EQ(group->getCanvasType(), 1);
    group->setDoubleCanvasValid(1);
    group->setDoubleCanvasMapCanvas(1);
    group->setDoubleCanvasCanvasMode(0);
    ASSERT_EQ(group->getFadeInOut() & 0xFF, 1u) << "fade on by default";

    runJob(event(2));
    EXPECT_EQ(+partner->getOGLayers().at(0).layerId, 300u) << "loaded into the partner";
    EXPECT_EQ(+group->getOGLayers().at(0).layerId, 200u) << "not into the group itself";
    // The preset itself goes to group 1 alone, while the pushes around it name both groups. saw
    // does not check their order.
    EXPECT_TRUE(presetServices.saw("push 30 65 | 0 1 mode 0"));
    EXPECT_TRUE(presetServices.saw("push 15 23 39 44 72 | 1 mode 1"));
    EXPECT_TRUE(presetServices.saw("push 0 4 15 18 23 27 28 44 45 72 | 0 1 mode 1")) << "switch with the fade";
    EXPECT_TRUE(presetServices.saw("push 0 4 15 18 23 27 28 44 45 47 67 72 | 0 1 mode 1"));
    EXPECT_TRUE(group->isUseMapCanvasIdx());
    EXPECT_FALSE(helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind));

    // In canvas mode 1 the group loads into itself.
    group->setDoubleCanvasCanvasMode(1);
    // Now group 0's own preset 2 is used, so layer 100 replaces the 200 that the first load left
    // in place.
    runJob(event(2));
    EXPECT_EQ(+group->getOGLayers().at(0).layerId, 100u);
}

TEST_F(PresetLoadTest, EarlyEndsClearBusyAndReportAFailure) {
    struct Case {
        uint8_t groupIdx;
        uint16_t preset;
        // The three cases are a group that does not exist, a preset slot that is still empty, and
        // a preset id beyond the 128 slots.
        const char* line;
    } cases[] = {{5, 2, "CLoadPresetSceneEvent: can't find output group = 5"},
                 {0, 9, "CLoadPresetSceneEvent: preset=9 is resourceNull"},
                 {0, 500, "CLoadPresetSceneEvent: preset=500 is resourceNull"}};
    for (const Case& c : cases) {
        helper->setWorkBusy(CLoadPresetSceneEvent::kBusyKind, true);
        // Starting from 255 proves that the job itself writes a final result; a value left
        // untouched would fail the check below.
        helper->getProcessorParam().setProcessState(CLoadPresetSceneEvent::kBusyKind, 255);
        devtest::LogCapture log;
        runJob(event(c.preset, c.groupIdx));
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_FALSE(log.contains("load preset end")) << c.line;
        EXPECT_FALSE(helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind)) << c.line;
        uint32_t state = 0;
        helper->getProcessorParam().getProcessState(CLoadPresetSceneEvent::kBusyKind, state);
        EXPECT_NE(resultOf(state), 255u) << "not left running: " << c.line;
        EXPECT_NE(resultOf(state), 0u) << "not reported as success: " << c.line;
    }
}

TEST_F(PresetLoadTest, TwoLoadsAtOnceOneRunsOneIsRefused) {
    // The first load holds the busy flag; posts racing from several threads
    // claim it at most once.
    std::atomic<int> claimed{0};
    // This thread still holds modelHold, so tryWorkBusy must not wait for the model lock, or the
    // joins would not return.
    std::vector<zelvotest::JoiningThread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (helper->tryWorkBusy(CLoadPresetSceneEvent::kBusyKind)) ++claimed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(claimed.load(), 1);
    // The winning claim has to be given back, or the first post below would be refused.
    helper->setWorkBusy(CLoadPresetSceneEvent::kBusyKind, false);

    // Through the real worker pool: the first post runs, the second is
    // refused while the first runs.
    modelHold.unlock();  // the pool's job takes the model
    CWorkerManager pool(2);
    CLoadPresetSceneWorker::registerWorker();
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    // The first load is held in its first pause until release is set, which keeps the busy flag
    // taken while the second post is tried.
    presetServices.onSleep = [&](int64_t) {
        running = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    zelvotest::LogCapture log;
    // Posted as a host command does, under the model lock.
    auto post = [&] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CLoadPresetSceneEvent::post(0, 2, 1, nullptr, &pool);
    };
    ASSERT_TRUE(post());
    for (int i = 0; i < 6000 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(running) << "the first load runs on the pool";
    EXPECT_FALSE(post()) << "refused while the first runs";
    // From here on the hook returns at once, so the remaining pauses cost no real time.
    release = true;
    EXPECT_TRUE(log.waitFor("load preset end", 1, std::chrono::seconds(60)));
    // The model is locked again before the group is read, as the pool's threads still exist.
    modelHold.lock();
    EXPECT_FALSE(helper->isWorkBusy(CLoadPresetSceneEvent::kBusyKind)) << "the first load finished";
    EXPECT_EQ(+group->getOGLayers().at(0).layerId, 100u) << "the preset is on screen";
    // The factory is registered through a static call and would outlast this test, so it is
    // removed again.
    CWorkerManager::registerWorkerFactory(EWorkerEventType_LoadPresetScene, nullptr);
}
