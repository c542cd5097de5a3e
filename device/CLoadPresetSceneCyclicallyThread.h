#pragma once
// Shows the preset scenes of a polling scene group in turn, for every output
// group that has one. It starts paused; other parts pause it (pending) before
// they change presets, scene groups or boards and ask it to refresh
// afterwards, which unpauses it only while some group cycles. Its thread keeps
// the base's name and is not named.
//
// Thread-safe: pending and refreshCycleState may be called from any thread;
// the cycle list is guarded by the thread's own mutex.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/CBaseThread.h"

struct tagSCyclePresetEntry {
    uint8_t visited = 0;
    uint8_t groupIdx = 0;
    uint16_t sceneGroupId = 0;
    uint16_t lastPresetId = 0xFFFF;
    uint16_t position = 0xFFFF;
    int64_t lastLoadTime = 0;  // steady clock, nanoseconds
};

class CLoadPresetSceneCyclicallyThread : public CBaseThread {
public:
    CLoadPresetSceneCyclicallyThread();
    ~CLoadPresetSceneCyclicallyThread() override;

    // Wakes the thread, then ends its loop and joins it.
    void stop();

    // Pauses cycling before a change.
    void pending();
    // After a change: cycles again only while some output group cycles.
    void refreshCycleState();

    std::vector<tagSCyclePresetEntry> getCycleEntries() const;

protected:
    void preRun() override;

private:
    static void cyclicLoadPresetSceneBody(void* self);
    void checkCyclicOutputGroups();
    void rebuildCycleList();
    bool isAnyOutputGroupCyclic() const;

    mutable std::mutex m_mutex;  // guards the entry list
    std::condition_variable m_cond;
    std::vector<tagSCyclePresetEntry> m_entries;
};
