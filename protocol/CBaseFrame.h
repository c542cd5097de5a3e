#pragma once
// Base of every frame class. One object of a class serves every frame of that
// class in turn (the parsers cache it; a long-running class gets one per frame): setData hands over the frame being
// handled, then the parser calls ready, check, process and send for each
// result. All per-frame state lives in fields that setData overwrites.
// Not thread-safe: the parsers never enter one object from two threads.
#include <list>
#include <memory>
#include <string>

#include "core/FrameWrapper.h"
#include "protocol/CObject.h"

class CBaseFrame : public CObject {
public:
    explicit CBaseFrame(std::string className) : CObject(std::move(className)) {}
    ~CBaseFrame() override = default;

    // Keeps the wrapper (the previous one is released).
    virtual void setData(FrameWrapperPtr frame) { m_frame = std::move(frame); }
    virtual bool check() { return true; }
    virtual bool ready() { return true; }
    // Frames to send, in order; the parser calls send for each.
    virtual std::list<FrameWrapperPtr> process() { return {}; }
    virtual void send(FrameWrapperPtr result) {}
    // True for a class whose processing waits (on the FPGA, for example):
    // the host parser runs each such frame in an object of its own on a pool
    // thread, so that other hosts' frames need not wait behind it.
    virtual bool runsLong() const { return false; }

    const FrameWrapperPtr& frame() const { return m_frame; }

protected:
    FrameWrapperPtr m_frame;
};

// Base of the frames the service sends to the host by itself.
class CArmToHostBaseFrame : public CBaseFrame {
public:
    using CBaseFrame::CBaseFrame;
};
