#pragma once
// Loading a preset scene onto a screen, as a background job (event type 9):
// applies the preset, sends the pictures the load created, pushes the group's
// parameters to the FPGA and meanwhile reports progress (1/100 percent,
// 10000 = done) through a progress thread that at the end requests saves and
// queues uploads. A group shown on a double canvas loads into its partner and
// the display then switches over.
//
// Only one load runs at a time: post() claims busy kind 19 in one atomic step
// and refuses while another load holds it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CWorker.h"

class CWorkerManager;
#include "core/FrameWrapper.h"

class CLoadPresetSceneEvent : public CBaseEvent {
public:
    static constexpr int32_t kBusyKind = 19;
    // Process state results: running, finished, ended without loading.
    static constexpr uint32_t kStateRunning = 255;
    static constexpr uint32_t kStateFailed = 1;

    CLoadPresetSceneEvent(uint8_t groupIdx, uint16_t presetId, uint16_t hostSerial, FrameWrapperPtr requester,
                          uint8_t sendDisplayParam, CEventCreator* creator = nullptr);

    // Claims the load (busy kind 19, process state running) and queues the
    // job. False, with the load not claimed, while another load runs or when
    // the job could not be queued.
    // `pool` defaults to the application's worker manager; `sendDisplayParam`
    // as in the constructor.
    static bool post(uint8_t groupIdx, uint16_t presetId, uint16_t hostSerial, FrameWrapperPtr requester,
                     CWorkerManager* pool = nullptr, uint8_t sendDisplayParam = 0);

    void execute();

    // The progress thread's body; w is the extra wait in milliseconds of the
    // last phase (the fade time of a paired load).
    void reportPresetLoadProgress(uint16_t w);
    void setDone() { m_done = 1; }

    uint8_t getGroupIdx() const { return m_groupIdx; }
    uint16_t getPresetId() const { return m_presetId; }

    // Sends the pictures that a load created (codes 70, 37, 71, 38).
    static void sendPresetImageFrames(const std::set<int>& codes, const std::vector<uint8_t>& groups);
    // The picture frames alone; true when any went out (they then take
    // kPictureSettleMs to settle).
    static bool sendPresetPictures(const std::set<int>& codes, const std::vector<uint8_t>& groups);
    static constexpr int64_t kPictureSettleMs = 1000;
    // FPGA parameter types a preset load changes.
    static std::set<int> getPresetSceneParamTypes(bool changed, bool withDisplay);
    static std::set<int> getPresetSwitchParamTypes(bool unused, bool withDisplay);

private:
    void loadSinglePresetScene();
    void loadPairedPresetScene(uint8_t pairedIdx);
    void endEarly();

    uint8_t m_groupIdx;
    uint16_t m_presetId;
    uint8_t m_sendDisplayParam;
    std::atomic<uint8_t> m_done{0};
    uint16_t m_hostSerial;
    FrameWrapperPtr m_requester;
};

class CLoadPresetSceneWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override;
    bool match(const std::shared_ptr<CBaseEvent>& event) override;
    // Registers the worker for event type 9 with the worker manager.
    static void registerWorker();
};
