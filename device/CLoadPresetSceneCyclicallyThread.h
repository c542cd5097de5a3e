#pragma once
// Shows the preset scenes of a polling scene group in turn, for every output
// group that has one: each preset stays on screen for its dwell time, then the
// next valid preset of the scene group is loaded. It starts paused; other
// parts pause it (pending) before they change presets, scene groups or boards
// and ask it to refresh afterwards, which unpauses it only while some group
// cycles. Between loads it sleeps until the next dwell time ends (or a
// refresh or stop wakes it) instead of polling.
//
// Thread-safe: pending and refreshCycleState may be called from any thread.
// The entry list has its own mutex; the list is rebuilt before the thread is
// unpaused, and a pass re-checks the pause flag under the model lock before it
// loads, so a change that paused it is never overlapped by a load.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/Backlog.h"
#include "core/CBaseThread.h"
#include "core/ModelLock.h"

struct tagSCyclePresetEntry {
    uint8_t visited = 0;
    uint8_t groupIdx = 0;
    uint16_t sceneGroupId = 0;
    uint16_t lastPresetId = 0xFFFF;
    uint16_t position = 0xFFFF;
    int64_t lastLoadTime = 0;  // steady clock, nanoseconds
};

class COutputGroup;
struct tagSOGPresetSceneGroup;

class CLoadPresetSceneCyclicallyThread : public CBaseThread {
public:
    CLoadPresetSceneCyclicallyThread();
    ~CLoadPresetSceneCyclicallyThread() override;

    // Wakes the thread, then ends its loop and joins it.
    void stop();

    // Pauses cycling before a change.
    void pending();
    // After a change: rebuilds the list, then cycles again only while some
    // output group cycles.
    void refreshCycleState();

    std::vector<tagSCyclePresetEntry> getCycleEntries() const;

    // Shortest dwell time: a dwell of 0 would reload and upload on every pass.
    static constexpr uint16_t kMinDwellSeconds = 1;

    // One pass over the entries: loads every preset whose dwell time is over.
    void checkCyclicOutputGroups();
    bool isAnyOutputGroupCyclic() const;
    void rebuildCycleList();
    void updateCycleEntry(uint8_t groupIdx, uint16_t sceneGroupId);

protected:
    void preRun() override;

private:
    static void cyclicLoadPresetSceneBody(void* self);
    // Loads the next valid preset of the entry; the entry is updated in place.
    // `model` holds the model lock; it is let go while the pictures go out.
    // false when a pause or the service's stop ended it before its push (the
    // entry is unchanged).
    bool loadNextPreset(tagSCyclePresetEntry& entry, zelvo::ModelUniqueLock& model);
    // Nanoseconds until the next entry is due (0: now; -1: nothing due).
    int64_t nanosUntilNextDue() const;

    mutable std::mutex m_mutex;  // guards the entry list
    std::condition_variable m_cond;
    std::vector<tagSCyclePresetEntry> m_entries;
    uint64_t m_wakeups = 0;  // bumped by every refresh, pause and stop
    // What its loads leave waiting for the FPGA (core/Backlog.h).
    const zelvo::BacklogSenderPtr m_sender = zelvo::BacklogSender::forThread("CLoadPresetSceneCyclicallyThread");
};
