/*
 * Replaces the model's services with a recorder, so preset tests can check what was pushed,
 * uploaded or saved without hardware or real waiting. Calls become short text lines that a test
 * looks up with saw, and process states are collected as numbers. A sleep moves the virtual clock
 * and then runs a hook, which is how tests finish, pause or stop a job at a chosen moment. Jobs
 * may call in from other threads, so the lists and the sleep total are written under one mutex.
 */
#pragma once
// Preset tests: recording services with a virtual clock (sleeps advance it at
// once), and a chassis with one input board (slot 16, type 0x18) whose port 0
// carries a 3840x2160 signal, and output group 0.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

namespace presettest {

class PresetServices : public devtest::RecordingServices {
public:
    std::mutex mutex;
    std::atomic<int64_t> virtualNanos{1'000'000'000};
    std::vector<std::string> calls;               // pushes, uploads, saves in order
    std::vector<uint32_t> progressStates;         // process state of kind 19 at each 0x8a upload
    std::function<void(int64_t)> onSleep;         // called after each virtual sleep (total ms)
    std::function<void(const std::string&)> onPush;  // called with each recorded push
    int64_t sleptMs = 0;

    void record(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(s);
    }
    // Matches a whole line anywhere in the record; order and repeats are not checked.
    bool saw(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : calls)
            if (c == s) return true;
        return false;
    }

    // The set yields types in ascending order: types 72 and 15 for group 0 in mode 1 give "push 15
    // 72 | 0 mode 1", whichever was added first.
    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int mode) override {
        std::string s = "push";
        for (int t : types) s += " " + std::to_string(t);
        s += " |";
        for (uint8_t g : groups) s += " " + std::to_string(g);
        s += " mode " + std::to_string(mode);
        record(s);
        // Runs after record has released the mutex, so the hook may call saw without deadlock.
        if (onPush) onPush(s);
    }
    void sendPresetPicture(int code, const std::vector<uint8_t>&) override { record("picture " + std::to_string(code)); }
    void uploadProcessInfo(int32_t kind, uint16_t, const FrameWrapperPtr&) override {
        uint32_t state = 0;
        {
            // The model lock is released before the mutex is taken, so the two are not held
            // together. Tests that call reportPresetLoadProgress directly still hold modelHold, so
            // this lock has to nest on one thread.
            zelvo::ModelLock lock(zelvo::modelMutex());
            CDeviceSimulatorHelper::getInstance()->getProcessorParam().getProcessState(kind, state);
        }
        std::lock_guard<std::mutex> lock(mutex);
        progressStates.push_back(state);
    }
    void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t, const FrameWrapperPtr&) override {
        std::string s = "blocks";
        for (uint16_t c : codes) s += " " + std::to_string(c);
        record(s);
    }
    void uploadOutputGroupDetails(uint8_t g, uint16_t, const FrameWrapperPtr&) override {
        record("details " + std::to_string(g));
    }
    void uploadOutputGroupImageBlocks(uint8_t g, const std::vector<uint32_t>& ids) override {
        std::string s = "bkg in use " + std::to_string(g) + ":";
        for (uint32_t id : ids) s += " " + std::to_string(id);
        record(s);
    }
    void uploadOutputGroupItemBlock(uint8_t g, uint16_t code, uint32_t id) override {
        record("item " + std::to_string(g) + " " + std::to_string(code) + " " + std::to_string(id));
    }
    void uploadImageLibBlocks(const std::vector<uint32_t>& ids) override {
        std::string s = "images in use:";
        for (uint32_t id : ids) s += " " + std::to_string(id);
        record(s);
    }
    void requestSaveOutputGroup(uint8_t g) override { record("save group " + std::to_string(g)); }
    void requestSaveAllOutputBoards() override { record("save output boards"); }
    void sleepMillis(int64_t ms) override {
        virtualNanos += ms * 1'000'000;
        int64_t total;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sleptMs += ms;
            total = sleptMs;
        }
        // The total was copied under the mutex, and the hook runs without it, so a hook may block
        // or use the recorder.
        if (onSleep) onSleep(total);
    }
    int64_t steadyNanos() override { return virtualNanos; }
    // Set: the service stops, and every pause ends at once.
    std::atomic<bool> stopping{false};
    bool pauseJob(int64_t ms) override {
        // A stop set beforehand returns without moving the clock; one set by the hook during the
        // sleep returns false after the time was counted.
        if (stopping) return false;
        sleepMillis(ms);
        return !stopping;
    }
};

// A video layer on input board 16/0x18 port 0.
inline tagSOGLayerInfo videoLayer(uint32_t id, int32_t x, int32_t y, int32_t w, int32_t h) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.boardSlot = 16;
    l.boardType = 0x18;
    l.videoIdx = 0;
    l.sourceType = 0;
    l.resourceId = 0xFFFF;
    l.flags = kLayerSourcePresent;
    l.layerCapacity = 2;
    l.x = x;
    l.y = y;
    l.width = w;
    l.height = h;
    return l;
}

class PresetTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        setModelServices(&presetServices);
        applyStandardSlots();
        tagSBoardAnswer a = devtest::makeAnswer(16, 0x18);
        a.embedded = 1;
        a.hostBoard = 0xF0;
        // Port 0 of type 0x22: 3840x2160 at 60 Hz.
        const size_t e = 32;
        // Offsets count from byte 32 of the answer, which puts the height at byte 52 and the width
        // at byte 54.
        a.set8(e + 9, 0x22);
        a.set8(e + 10, 0);
        a.set8(e + 11, 0x01);
        a.set32(e + 12, 2083333 / 2);
        a.set16(e + 20, 2160);
        a.set16(e + 22, 3840);
        a.set8(e + 24, 0x3F);
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(a, rec);
        group = helper->newOutputGroup(1, 1);
    }
    void TearDown() override {
        ChassisTest::TearDown();
    }

    PresetServices presetServices;
    // Set anew for each test by SetUp from the helper; nothing here deletes it.
    COutputGroup* group = nullptr;
};

}  // namespace presettest
