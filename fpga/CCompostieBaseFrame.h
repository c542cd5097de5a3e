#pragma once
// State shared by every copy of one output frame: the composite id that ties
// frames into a group of which only the newest stays queued, and the send
// progress of frames that report it. Held by a shared pointer; the id and the
// percent are guarded by a mutex and the finished flag is atomic, because the
// LAN thread's progress step may run while other threads hold the frame.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "fpga/OutputFrameTypes.h"

class CCompostieBaseFrame {
public:
    explicit CCompostieBaseFrame(int32_t compositeId = 0);
    virtual ~CCompostieBaseFrame() = default;
    CCompostieBaseFrame(const CCompostieBaseFrame&) = delete;
    CCompostieBaseFrame& operator=(const CCompostieBaseFrame&) = delete;

    void setCompositeId(int32_t compositeId);
    int32_t getCompositeId() const;
    bool isFinished() const { return m_finished.load(); }
    void setFinished() { m_finished.store(true); }

    // True when the frame belongs to a composite group (id not 0).
    virtual bool isComposite() const;
    // A composite whose queued front frame answers true holds automatic
    // receiving-card detection back.
    virtual bool isIncompatibleWithAutoDetect() const { return false; }
    // Keeps only the newest frame of a composite group queued: the older
    // members are taken out of `pending` (by id) and out of `group`.
    virtual void supersedeGroup(OutputFrameList& group, OutputPendingMap& pending);
    virtual bool hasProgress() const { return false; }
    // Stores the fraction as whole percent, 0..100.
    virtual void setProgress(float fraction);
    virtual uint16_t getProgress() const;
    // Runs once when a progress-reporting frame has been sent completely.
    virtual void onFinished() {}

private:
    mutable std::mutex m_mutex;
    int32_t m_compositeId;
    uint16_t m_progress = 0;
    std::atomic<bool> m_finished{false};
};
