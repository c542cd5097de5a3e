#pragma once
// The meeting point of the two directions of frame traffic: every received
// wrapper goes through dispatchReceivedFrame to the parser of its channel type,
// and every frame to send goes through sendRawFrame / sendOutputFrame to the
// output manager, one at a time under the dispatcher's mutex (which keeps the
// output sequence numbers in the order frames pass it). It also holds the
// service's start time for microsecond stamps.
//
// Received frames are parsed with the model lock held, so the host parser
// (entered from the main thread and the UDP thread) never runs twice at once.
// All operations may be called from any thread.
//
// The parsers and the output manager live above the core: the composition
// root installs the routes to them (setRoutes) when the program loads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/FrameWrapper.h"

class COutputBaseFrame;

// Where the dispatcher hands frames on.
class IFrameRoutes {
public:
    virtual ~IFrameRoutes() = default;
    // A received frame of a host-side / FPGA-side channel to its parser.
    virtual void parseHostFrame(const FrameWrapperPtr& frame) = 0;
    virtual void parseFpgaFrame(const FrameWrapperPtr& frame) = 0;
    // One wrapper as a raw output frame.
    virtual std::shared_ptr<COutputBaseFrame> makeRawFrame(const FrameWrapperPtr& frame) = 0;
    // Queues an output frame on the output path (under the dispatcher's mutex).
    virtual void queueOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame) = 0;
    // A dispatcher goes: the parsers' objects go with it.
    virtual void releaseParsers() = 0;
};

class CFrameDispatcher {
public:
    CFrameDispatcher();
    // Releases the two parser singletons.
    ~CFrameDispatcher();

    // Installs the routes every dispatcher uses (null: frames go nowhere);
    // returns the ones it replaces. Not owned.
    static IFrameRoutes* setRoutes(IFrameRoutes* routes);
    CFrameDispatcher(const CFrameDispatcher&) = delete;
    CFrameDispatcher& operator=(const CFrameDispatcher&) = delete;

    // Host-side channels (1-5, 7, 9) go to the host parser, FPGA-side ones
    // (0, 6, 8) to the FPGA parser; any other frame is dropped silently.
    void dispatchReceivedFrame(const FrameWrapperPtr& frame);

    // Wraps one wrapper in a raw output frame and queues it.
    void sendRawFrame(const FrameWrapperPtr& frame);
    void sendOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame);

    // Microseconds since the dispatcher was created (steady clock).
    int64_t getElapsedUs() const;

    // True for the channel types the host parser takes.
    static bool isHostChannel(int32_t channelType);
    // True for the channel types the FPGA parser takes.
    static bool isFpgaChannel(int32_t channelType);

private:
    std::mutex m_mutex;
    const std::chrono::steady_clock::time_point m_startTime;
};
