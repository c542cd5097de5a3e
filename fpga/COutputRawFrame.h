#pragma once
// The output frame of exactly one wrapper: it answers every query from that
// wrapper and sends it at once, without pacing of its own.
#include "fpga/COutputBaseFrame.h"

class COutputRawFrame : public COutputBaseFrame {
public:
    explicit COutputRawFrame(FrameWrapperPtr sfw);

    void send(CBaseOutputThread& thread) override;
    std::vector<FrameWrapperPtr> getFrameWrappers() const override { return {m_sfw}; }
    FrameWrapperPtr getFrameWrapper() const override { return m_sfw; }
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

private:
    FrameWrapperPtr m_sfw;
};
