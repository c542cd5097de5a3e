#pragma once
// An ordered list of output frames sent one by one: each waits for its
// interval, may be discarded by the thread, and the thread's stop and hold
// are honoured between frames. The list is consumed while sending. Queries
// answer from the first frame of the list as it was built.
#include <functional>
#include <list>

#include "fpga/COutputBaseFrame.h"

class COutputSerialFrame : public COutputBaseFrame {
public:
    // One COutputRawFrame per wrapper, in list order.
    explicit COutputSerialFrame(const std::vector<FrameWrapperPtr>& wrappers);
    // Takes the frames over.
    explicit COutputSerialFrame(OutputFrameList&& frames);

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

    std::size_t size() const { return m_frames.size(); }
    // While the frame waits in a queue: takes out, unsent, the wrappers that
    // `drop` picks and gives them back; the first frame left answers the
    // queries from then on.
    std::vector<FrameWrapperPtr> takeOut(const std::function<bool(const _stFrameWrapper&)>& drop);

protected:
    OutputFrameList m_frames;
    OutputFramePtr m_first;
};

// A serial frame for bulk data (background pictures, OSD logos and bitmaps):
// every wrapper goes to its link in one burst, with no pacing, interval,
// discard, run-state test or send record. It keeps the serial frame's name.
class COutputFastFrame : public COutputSerialFrame {
public:
    explicit COutputFastFrame(const std::vector<FrameWrapperPtr>& wrappers);

    void send(CBaseOutputThread& thread) override;
};
