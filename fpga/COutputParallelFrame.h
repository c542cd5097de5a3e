#pragma once
// Frames grouped per (board type, chip index) and slot, sent in passes: each
// pass sends the head of every slot whose interval has run out, so different
// slots and chips go out side by side while each slot keeps its own pacing.
// A frame for every slot of a board (slot 0xFFFF) goes out alone within its
// group. Queries, progress and composite answer from the first head frame.
#include <vector>

#include "fpga/COutputBaseFrame.h"

class COutputParallelFrame : public COutputBaseFrame {
public:
    // Copies the map.
    explicit COutputParallelFrame(const OutputPendingMap& pending);

    void send(CBaseOutputThread& thread) override;
    std::vector<FrameWrapperPtr> getFrameWrappers() const override;
    FrameWrapperPtr getFrameWrapper() const override;
    std::string getFramesInfo() const override;
    std::string toString() const override;

    int32_t getChannelType() const override;
    int32_t getIntervalUs() const override;
    int32_t getControlType() const override;
    int32_t getQueueHint() const override;
    uint16_t getSlot() const override;
    uint8_t getChipIdx() const override;
    uint32_t getTm() const override;
    uint8_t getBoardType() const override;
    std::string getId() const override;
    std::shared_ptr<CCompostieBaseFrame> getComposite() const override;

    // Per group in key order: the heads of its slots in tm order (signed
    // 32-bit), cut at the first slot-0xFFFF head, which is taken only when it
    // comes first.
    std::vector<OutputFramePtr> getHeadFrames() const;
    // The heads whose interval has run out, in order.
    std::vector<OutputFramePtr> filterIntervalElapsed(CBaseOutputThread& thread,
                                                      const std::vector<OutputFramePtr>& heads) const;
    // Takes each frame off its slot list (first frame with the same id).
    void removeSentFrames(const std::vector<OutputFramePtr>& done);

    bool hasPendingFrames() const;

private:
    OutputPendingMap m_pending;
    OutputFramePtr m_first;
};
