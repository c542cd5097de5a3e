#pragma once
// The output thread of the raw Ethernet link to the FPGA (channel type 11).
// Unlike the base thread it keeps its pending frames per (board type, chip
// index) and slot, paces each slot on its own and sends different slots and
// chips side by side in the passes of one parallel frame; a frame with queue
// hint 4 jumps to the front of its slot. It also keeps automatic
// receiving-card detection frames (control type 2) off the link while
// transparent receiving-card frames (control type 3) are pending; a timer
// reports, a while after the last transparent frame was queued, that
// automatic detection may resume.
//
// The link is paced, so a host that changes settings faster than it sends
// builds a backlog. The backlog follows the device's state, not its history:
// a pending plain setting write (a parameter, or a setting passed on to the
// receiving cards) that a later frame of the same sender writes again to the
// same place goes, whatever its bytes. Another sender's later write does not
// take it over when queued, as that would move the other host's value behind
// the first one's backlog: both wait, each in its sender's order, and when
// the later one goes ahead of the earlier (its turn comes first), the earlier
// write goes when the later one is sent. A place is the frame's own address on the FPGA
// (platform/FpgaParamAddress.h); a later frame takes over an earlier one's
// writes to a place when it writes there at least as often. A frame whose
// writes all went leaves the queue with its batch frames; one that keeps
// some keeps its batch frames too, so no batch is ever cut. A frame without
// an address goes only for a later one that writes the same bytes to the
// same places (batch numbers aside). Nothing is taken over across a frame
// that is not a plain write, and every other frame keeps its order: the FPGA
// ends as sending every frame in order leaves it, and each frame that is not
// a plain write meets it as it would have.
//
// A pass takes a few frames of each slot, not the whole backlog, and the
// senders whose frames wait on a slot take turns (fpga/CLinkTurns.h): a
// host's setting waits neither for another host's whole backlog nor for a
// whole pass of it.
//
// A host sends faster than the link takes, so the frames it makes could pile
// up: each wrapper carries its charge against the backlog of whoever queued
// it (core/Backlog.h), which bounds what waits here. A wrapper's charge goes
// when it is written (OutputLinks::sendData) or freed; a frame taken off the
// queue unsent goes through takeOffQueue, a wrapper taken out of a pending
// frame through takeWritesOff.
//
// Threads: the output loop, plus the timer thread of the CTimerThread part.
// Locks, nested only in this order: queue (the base's mutex, guarding the
// pending map), transparent list, composite groups. The timer mutex is always
// taken alone. The send-time records belong to the output loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/CTimerThread.h"
#include "fpga/CBaseOutputThread.h"
#include "fpga/CLinkTurns.h"
#include "fpga/COutputParallelFrame.h"
#include "fpga/CPendingWrites.h"

class CFpgaLanOutputThread : public CBaseOutputThread, public CTimerThread {
public:
    enum EFpgaLanOutputToRcv : int64_t { OTH_AUTODETECT_RCV = 0, OTH_INCOMPATIBLE_AUTODETECT_RCV = 1 };
    static constexpr int64_t kAutoDetectDelayMs = 6000;

    // The delay is a parameter only so that tests need not wait for it.
    explicit CFpgaLanOutputThread(int64_t autoDetectDelayMs = kAutoDetectDelayMs);
    ~CFpgaLanOutputThread() override;

    using CBaseOutputThread::getName;
    using CBaseOutputThread::start;
    using CBaseOutputThread::stop;

    void run() override;
    bool isChannelTypeSupported(int32_t channelType) const override;
    void setOutputFrame(const OutputFramePtr& frame) override;
    // Per board type, chip and slot: a frame waits its interval after the
    // last send to its slot and after the last send to slot 0xFFFF; a slot
    // 0xFFFF frame waits after the last send to any slot of its board and chip.
    int64_t getIntervalRemainingUs(const COutputBaseFrame& frame) override;
    bool isToDiscard(const COutputBaseFrame& frame) override;
    void updateLastFrameSendTime(const COutputBaseFrame* frame) override;

    void setOthToRcvMode(int64_t mode);
    int64_t getOthToRcvMode() const { return m_mode.load(); }
    std::string fpgaLanOutputToRcvEnumToString(int64_t mode) const;
    // Starts the auto-detect timer, or restarts its period from now.
    void setDelayToAutoDetectTimer();
    // Waits for pending frames; the next frame to send, none when stopped.
    OutputFramePtr getCpFrame();
    // The first composite group whose front frame holds detection back; 0: none.
    int32_t getBlockingCompositeId();
    // Transparent frames queued and not yet sent.
    std::size_t getTransparentFrameCount();
    // Frames pending (not yet taken for a pass), and their wrappers' bytes.
    std::size_t getPendingFrameCount() const;
    std::size_t getPendingBytes() const;
    // Nothing pending and no pass being sent: every frame queued so far has
    // been written or dropped. A pass leaves the pending count when it is
    // taken, and its frames go out over the pass's pacing after that.
    bool isIdle() const;
    // Pending frames a later frame made redundant, since the thread was made.
    uint64_t getSupersededFrames() const;

protected:
    void timerEvent(int32_t timerId) override;
    // Caller holds the queue mutex.
    void supersedeCompositeGroups();
    // Caller holds the queue mutex.
    std::shared_ptr<COutputParallelFrame> takePendingFrames();
    void updateProgress(const COutputBaseFrame* frameJustSent);
    void updateSlotSendTimes(const COutputBaseFrame& frame);
    // Once the queue is empty after kReleaseAfterFrames frames or more left
    // it (sent, or taken over unsent), the memory their backlog held goes
    // back to the system (output loop).
    void releaseAfterBacklog();
    static constexpr uint32_t kReleaseAfterFrames = 2048;
    // Wrappers a slot gives one pass (at least one frame): with the usual 2 ms
    // apart, a pass of a long backlog lasts some 60 ms.
    static constexpr std::size_t kPassWrappers = 32;

    using CBaseOutputThread::m_mutex;
    using CBaseOutputThread::m_name;

private:
    bool isDetectionBlocked(int64_t& blockers);
    // A slot's list of pending frames: board type, chip index, slot.
    using SlotKey = std::tuple<uint8_t, uint8_t, uint16_t>;
    // Callers of the following hold the queue mutex.
    // Takes off `slotFrames` what `later` takes over of the frames of `lanes`
    // (see above). With `keepFirst`, the first of the frames it takes over
    // whole stays in the list for `later` to take its place (the caller puts
    // it there or takes it off); that one, else the list's end.
    OutputFrameList::iterator takeOverEarlierWrites(const SlotKey& key, OutputFrameList& slotFrames,
                                                    const COutputBaseFrame& later, CPendingWrites::ELanes lanes,
                                                    bool keepFirst = false);
    // Takes a pending frame off its list unsent: the one way out of the
    // queue besides a pass (its charges go, detection forgets it); the next one.
    OutputFrameList::iterator takeOffQueue(const SlotKey& key, OutputFrameList& slotFrames,
                                           OutputFrameList::iterator it);
    // A pending frame leaves the queue unsent: what it writes, its charges
    // and its hold on detection go (its turn is the caller's).
    void retire(const SlotKey& key, const COutputBaseFrame& frame);
    // Takes some of a pending serial frame's wrappers out, unsent (their charges go).
    void takeWritesOff(const SlotKey& key, COutputBaseFrame& frame, const std::vector<const _stFrameWrapper*>& writes);

    int64_t m_autoDetectDelayMs;
    OutputPendingMap m_pending;  // queue mutex
    bool m_passUnderWay = false;  // queue mutex: a pass taken off m_pending is being sent
    uint64_t m_supersededFrames = 0;  // queue mutex
    uint64_t m_takenOverSinceRelease = 0;  // queue mutex: frames taken off unsent
    // What the plain frames pending on each slot write (queue mutex).
    std::map<SlotKey, CPendingWrites> m_pendingWrites;
    // Whose turn each pending plain frame waits for (queue mutex).
    CLinkTurns m_turns;
    std::map<OutputGroupKey, std::vector<std::shared_ptr<_tagSLastFrameSendTime>>> m_sendTimes;  // output loop only

    std::mutex m_transparentMutex;
    OutputFrameList m_incompatibleWithAutoDetectRcvFrames;

    std::mutex m_compositeMutex;
    std::map<int32_t, OutputFrameList> m_compositeGroups;

    std::atomic<int64_t> m_mode{OTH_AUTODETECT_RCV};

    std::mutex m_timerMutex;
    int32_t m_timerId = 0;

    // Output loop only.
    OutputFramePtr m_currentFrame;
    uint32_t m_sentCount = 0;
    uint32_t m_totalCount = 0;
    uint64_t m_sentSinceRelease = 0;
};
