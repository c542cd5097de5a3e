#pragma once
// An output frame: the unit that COutputManager stamps and queues on an output
// thread, and that knows how to send itself through that thread. Kinds: one
// wrapper (COutputRawFrame), an ordered list paced one by one
// (COutputSerialFrame), a list written in one burst (COutputFastFrame), and
// frames grouped per board type, chip and slot sent in parallel passes
// (COutputParallelFrame). A frame is owned by one thread from the moment it is
// queued; only its shared composite is locked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FrameWrapper.h"
#include "fpga/CCompostieBaseFrame.h"
#include "fpga/OutputFrameTypes.h"

class COutputBaseFrame {
public:
    explicit COutputBaseFrame(std::string className);
    virtual ~COutputBaseFrame() = default;
    COutputBaseFrame(const COutputBaseFrame&) = delete;
    COutputBaseFrame& operator=(const COutputBaseFrame&) = delete;

    // Sends the frame through the output thread that dequeued it.
    virtual void send(CBaseOutputThread& thread) = 0;
    // Every wrapper of the frame, in send order.
    virtual std::vector<FrameWrapperPtr> getFrameWrappers() const = 0;
    // The first wrapper (null when there is none).
    virtual FrameWrapperPtr getFrameWrapper() const = 0;
    virtual std::string getFramesInfo() const { return {}; }
    virtual bool isValid() const { return true; }
    virtual std::string toString() const = 0;

    // The wrapper queries answer from the frame's first wrapper; a frame
    // without one answers the wrapper defaults.
    virtual int32_t getChannelType() const = 0;
    // The interval (milliseconds) times 1000, in 32 bits as the links expect.
    virtual int32_t getIntervalUs() const = 0;
    virtual int32_t getControlType() const = 0;
    virtual int32_t getQueueHint() const = 0;
    virtual uint16_t getSlot() const = 0;
    virtual uint8_t getChipIdx() const = 0;
    // Low 32 bits of the sequence number.
    virtual uint32_t getTm() const = 0;
    virtual uint8_t getBoardType() const = 0;
    virtual std::string getId() const = 0;

    virtual bool hasProgress() const;
    virtual void setProgress(float fraction);
    virtual uint16_t getProgress() const;
    virtual std::shared_ptr<CCompostieBaseFrame> getComposite() const;

    void setCompositeId(int32_t compositeId);
    int32_t getCompositeId() const;
    bool isCompositeFrame() const;
    bool isIncompatibleWithAutoDetect() const;
    void supersedeGroup(OutputFrameList& group, OutputPendingMap& pending);
    bool isTransparentRcv() const { return getControlType() == FrameControlType_TRANSPARENT_RCV; }
    // Taken off its queue unsent: its wrappers wait for their link no more.
    void releaseBacklogCharges() const;
    // The lane (BacklogSender::lane) of the sender whose command queued the
    // frame, from its first charged wrapper; null: the service's own. It
    // stays valid while the charge counts.
    const void* senderLane() const;
    // Whether a host's command (a TCP connection's or a UDP host's) queued
    // it, not the service's own work.
    bool isHostFrame() const;

    const std::string& getClassName() const { return m_className; }

    // Frames are told apart by their id text; frames without one (wrappers
    // made without an id) only match themselves, so that sending one
    // id-less frame never takes another one off a list.
    static bool isSameFrame(const COutputBaseFrame& a, const COutputBaseFrame& b);

    // interval (ms) x 1000 computed in 32 bits, as a signed value.
    static int32_t intervalToUs(uint32_t intervalMs);

protected:
    std::string m_className;
    std::shared_ptr<CCompostieBaseFrame> m_composite;
};
