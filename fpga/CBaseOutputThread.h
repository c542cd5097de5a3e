#pragma once
// An output thread: producers append output frames to its queue; the thread
// takes everything queued at once, sends it as one serial frame (paced, in
// queue order) and writes each wrapper to the link of its channel type. This
// base serves the host, microcontroller and front-panel links; the SPI and
// raw-Ethernet threads derive from it.
//
// The pacing is for the device's own links. A frame whose every wrapper goes
// to a host connection (TCP or UDP) is written at once on the producer's
// thread when no other host frame is queued or being written; otherwise it
// waits in a queue of its own, which the thread writes as soon as it takes
// it, in order, also while it waits out a step or an interval of the
// device's frames. Host frames neither wait for nor move the send-time
// record. The base thread's queues are bounded: a frame past the bound is
// dropped and counted (one log line a second at most).
//
// A lone raw frame for the device's links that finds the thread idle (running,
// nothing queued, no pass under way, the step since the last pass over, its
// interval run out) is likewise written on the producer's thread, as a pass
// of its own: the pacing is the same, and an idle thread is not woken for the
// 10 Hz board detection. Anything else is queued for the thread.
//
// Thread-safety: setOutputFrame, stop, setHold and the run-state getter may be
// called from any thread; the queue is guarded by the thread's mutex, which is
// never held while sending. The send-time record, the end of the last pass and
// the send-side hooks (isIntervalElapsed, isToDiscard, send,
// updateLastFrameSendTime) belong to whoever holds the pass: the thread, or a
// producer writing a lone frame. When idle the thread blocks on its condition
// variable.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/LogRateLimit.h"
#include "core/FrameWrapper.h"
#include "fpga/COutputBaseFrame.h"
#include "fpga/OutputFrameTypes.h"

// When a thread last sent, and to where.
struct _tagSLastFrameSendTime {
    uint16_t slot = 0;
    uint8_t boardType = 0;
    uint8_t chipIdx = 0;  // used by the LAN thread; 0 in the base thread's record
    int64_t time = 0;     // getElapsedUs at the send
};

class CBaseOutputThread {
public:
    enum ERunState : int32_t { RunState_Stopped = 0, RunState_Running = 1, RunState_Hold = 2 };

    // Bounds of a bounded thread's queues together. A frame that finds the
    // queues empty is always taken, however large.
    static constexpr std::size_t kMaxQueuedFrames = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    explicit CBaseOutputThread(std::string name = "CBaseOutputThread");
    virtual ~CBaseOutputThread();
    CBaseOutputThread(const CBaseOutputThread&) = delete;
    CBaseOutputThread& operator=(const CBaseOutputThread&) = delete;

    // The thread body.
    virtual void run();
    virtual bool isChannelTypeSupported(int32_t channelType) const;
    // Starts the thread on run; false (logged) when the system could not
    // create it.
    virtual bool start();
    // Stops and joins a started thread; frames still queued are dropped.
    virtual void stop();
    virtual int32_t getRunState() const { return m_runState.load(); }
    // Queues a frame and wakes the thread.
    virtual void setOutputFrame(const OutputFramePtr& frame);
    // The upgrade gate: while an upgrade flashes the front panel or the power
    // board, only its own frames pass on those two links.
    virtual bool isOutputFrameThrough(const COutputBaseFrame& frame) const;
    virtual bool isIntervalElapsed(const COutputBaseFrame& frame);
    virtual bool isToDiscard(const COutputBaseFrame& frame);
    // Writes one wrapper to its link.
    virtual void send(const FrameWrapperPtr& sfw);
    // Records a send (no frame: nothing).
    virtual void updateLastFrameSendTime(const COutputBaseFrame* frame);
    // Wall-clock milliseconds since the epoch.
    virtual int64_t nowMs() const;

    // Microseconds until the frame's interval has run out; 0 when it has.
    virtual int64_t getIntervalRemainingUs(const COutputBaseFrame& frame);

    // Sleeps for the pacing of frames; returns early when the thread stops.
    void sleepUs(int64_t us);
    // Blocks while the run state is hold.
    void waitWhileHeld();
    // Holds sending between frames (run state 2) or resumes it; a stopped
    // thread stays stopped.
    void setHold(bool hold);

    const std::string& getName() const { return m_name; }
    // Frames dropped at the queue's bound since the thread was made.
    uint64_t getDroppedFrames() const;

    // True when every wrapper of the frame goes to a host connection.
    static bool isHostFrame(const COutputBaseFrame& frame);

    // Microseconds since the frame dispatcher was created (the stamp clock).
    static int64_t elapsedUs();

protected:
    // Threads whose producers are the service alone (SPI, raw Ethernet) keep
    // an unbounded queue: dropping a parameter frame would leave the FPGA
    // out of step with the model.
    CBaseOutputThread(std::string name, bool boundedQueue);

    // Waits until frames are queued (host frames included) or the thread
    // stops, then, once the pacing step since the last pass has run out,
    // moves every queued paced frame out, in order.
    OutputFrameList takeQueuedFrames();
    // The pacing step between passes: microseconds until it has run out
    // since the end of the last pass (0 before the first), and that end.
    // The pass holder's; a pass waits out the rest of the step before it
    // starts, so an idle thread is not woken at the end of the step.
    int64_t stepRemainingUs() const;
    void markPassEnd();
    // markPassEnd and gives the pass back, under the mutex (base loop).
    void endPass();
    // One serial frame of the dequeued frames (none for an empty list).
    OutputFramePtr takeSerialFrame(OutputFrameList&& frames);
    // The loop shared by the base and SPI threads.
    void runLoop();
    // The interval check against one send time (see isIntervalElapsed).
    static int64_t remainingAfter(int64_t sendTime, const COutputBaseFrame& frame, int64_t now);

    mutable std::mutex m_mutex;  // the queue and the run-state changes
    std::condition_variable m_cond;
    std::atomic<bool> m_running{false};
    std::atomic<int32_t> m_runState{RunState_Stopped};
    std::unique_ptr<std::thread> m_thread;
    std::shared_ptr<_tagSLastFrameSendTime> m_lastSendTime;
    OutputFrameList m_queue;
    std::string m_name;

private:
    // Writes the queued host frames, in order; nothing while held or stopped.
    void sendQueuedHostFrames(std::unique_lock<std::mutex>& lock);
    // Writes a host frame on the calling thread when nothing host-bound is
    // queued or being written and the thread runs; false otherwise.
    bool sendHostFrameNow(const OutputFramePtr& frame);
    // Writes a lone raw device frame on the calling thread when the thread is
    // idle (see above); queues it when it is not due yet. False: not taken.
    bool sendDeviceFrameNow(const OutputFramePtr& frame);

    bool m_boundedQueue;
    std::optional<int64_t> m_lastPassEndUs;  // elapsedUs at the end of the last pass (the pass holder's)
    OutputFrameList m_hostQueue;     // host frames, guarded by m_mutex
    bool m_hostSending = false;      // host frames are being written (guarded by m_mutex)
    bool m_passing = false;          // the thread or a producer holds the pass (guarded by m_mutex)
    std::size_t m_queuedBytes = 0;   // wrapper bytes of m_queue
    std::size_t m_hostBytes = 0;     // wrapper bytes of m_hostQueue
    uint64_t m_droppedFrames = 0;    // guarded by m_mutex
    zelvo::LogRateLimit m_dropLog;   // the queue-full line, at most one a second
};
