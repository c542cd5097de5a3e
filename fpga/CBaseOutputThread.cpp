/*
 * Takes output frames from producers and writes them to their links, keeping host-bound frames
 * apart from paced device frames. setOutputFrame first tries to write on the caller's thread and
 * queues what cannot go now; runLoop then empties the queues pass by pass. m_hostSending and
 * m_passing mark who is writing: each is claimed under the mutex, which is released again for the
 * sending itself. A pass claimed in takeQueuedFrames must be given back with endPass, or no later
 * pass can begin.
 */
#include "fpga/CBaseOutputThread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/ThreadUtils.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "core/OutputLinks.h"

namespace {

// Longest single wait; a caller whose frame is due later waits again.
constexpr int64_t kLongestWaitUs = 1'000'000;

const std::chrono::steady_clock::time_point g_loadTime = std::chrono::steady_clock::now();

// Only positive sizes count, since a negative one cast to size_t would become a huge number and
// fill the byte bound by itself.
std::size_t wrapperBytes(const COutputBaseFrame& frame) {
    std::size_t bytes = 0;
    for (const FrameWrapperPtr& sfw : frame.getFrameWrappers())
        if (sfw && sfw->bufferSize > 0) bytes += static_cast<std::size_t>(sfw->bufferSize);
    return bytes;
}

}  // namespace

CBaseOutputThread::CBaseOutputThread(std::string name) : CBaseOutputThread(std::move(name), true) {}

CBaseOutputThread::CBaseOutputThread(std::string name, bool boundedQueue)
    : m_name(std::move(name)), m_boundedQueue(boundedQueue) {}

// Inside a destructor a virtual call resolves to this class's own stop, so a derived class whose
// run uses its own members has to stop the thread before they are destroyed.
CBaseOutputThread::~CBaseOutputThread() {
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_hostQueue.clear();
    m_lastSendTime.reset();
}

bool CBaseOutputThread::isChannelTypeSupported(int32_t channelType) const {
    // Within 1 to 19 the values 2, 6, 10 and 11 are left out; they and whatever lies outside that
    // range give false.
    switch (channelType) {
        case 1: case 3: case 4: case 5: case 7: case 8: case 9:
        case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19:
            return true;
        default:
            return false;
    }
}

bool CBaseOutputThread::start() {
    if (m_thread) return true;
    // Set before the thread exists, because runLoop tests m_running first and would end at once if
    // it were still false.
    m_running = true;
    m_runState = RunState_Running;
    try {
        m_thread = std::make_unique<std::thread>([this] { run(); });
    } catch (const std::system_error& e) {
        spdlog::critical("{}/{}: cannot create the thread: {}", m_name, "start", e.what());
        // Undone so that the direct-write paths, which test both values, do not take a thread that
        // never came up for a running one.
        m_running = false;
        m_runState = RunState_Stopped;
        return false;
    }
    return true;
}

void CBaseOutputThread::stop() {
    if (!m_thread) return;
    {
        // Changing the state under the mutex keeps it from falling between a waiter's test and its
        // sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runState = RunState_Stopped;
        m_running = false;
    }
    m_cond.notify_all();
    if (m_thread->get_id() == std::this_thread::get_id()) {
        // Stopped from its own send path: the loop ends by itself.
        m_thread->detach();
    } else if (m_thread->joinable()) {
        m_thread->join();
    }
    // Destroying a std::thread that is still joinable terminates the program, so this comes after
    // the join or detach. The empty pointer also lets start create a thread again.
    m_thread.reset();
}

void CBaseOutputThread::setHold(bool hold) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_runState == RunState_Stopped) return;
        m_runState = hold ? RunState_Hold : RunState_Running;
    }
    m_cond.notify_all();
}

void CBaseOutputThread::setOutputFrame(const OutputFramePtr& frame) {
    if (!frame) return;
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("CBaseOutputThread/{}: {}", "setOutputFrame", frame->toString());
    }
    const bool host = isHostFrame(*frame);
    // True means the frame has been dealt with: written, discarded or, for a device frame not yet
    // due, already queued. Queueing it again below would send it twice.
    if (host ? sendHostFrameNow(frame) : sendDeviceFrameNow(frame)) return;
    const std::size_t bytes = m_boundedQueue ? wrapperBytes(*frame) : 0;
    uint64_t dropped = 0;
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queued = m_queue.size() + m_hostQueue.size();
        const std::size_t queuedBytes = m_queuedBytes + m_hostBytes;
        // Both queues count towards one bound. With 1023 frames waiting another is taken if its
        // bytes fit; with 1024 it is dropped. A 5 MiB frame enters empty queues because queued is
        // 0, but the next frame is then refused while those bytes are still counted.
        if (m_boundedQueue && queued > 0 && (queued >= kMaxQueuedFrames || queuedBytes + bytes > kMaxQueuedBytes)) {
            ++m_droppedFrames;
            uint64_t leftOut = 0;
            // The drop is already counted here, so a suppressed log line still shows up in the
            // total of the next one.
            if (!m_dropLog.pass(leftOut)) return;
            // Copied out so the warning can be written after the mutex is released; being at least
            // 1, it also tells the code below that the frame was dropped.
            dropped = m_droppedFrames;
        } else {
            (host ? m_hostQueue : m_queue).push_back(frame);
            (host ? m_hostBytes : m_queuedBytes) += bytes;
        }
    }
    if (dropped > 0) {
        spdlog::warn("{}/{}: queue full at {} frames, frame dropped ({} dropped so far)", m_name, "setOutputFrame",
                     queued, dropped);
        return;
    }
    m_cond.notify_one();
}

bool CBaseOutputThread::sendHostFrameNow(const OutputFramePtr& frame) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running.load() || m_runState.load() != RunState_Running || m_hostSending || !m_hostQueue.empty())
            return false;
        // Claims the host links before the mutex is released. Until it is cleared, other producers
        // queue their host frames and sendQueuedHostFrames returns at once, so two writers cannot
        // interleave.
        m_hostSending = true;
    }
    for (const FrameWrapperPtr& sfw : frame->getFrameWrappers()) send(sfw);
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hostSending = false;
        // The thread's wait ignores host frames while m_hostSending is set, so a wake-up sent
        // during the write may have had no effect; that is why it is repeated below.
        more = !m_hostQueue.empty();
    }
    // Host frames queued meanwhile are the thread's to send, after this one.
    if (more) m_cond.notify_one();
    return true;
}

bool CBaseOutputThread::sendDeviceFrameNow(const OutputFramePtr& frame) {
    // A lone raw frame only: a list, or a frame that must wait for its
    // interval or for a hold, is the thread's to pace.
    if (!dynamic_cast<const COutputRawFrame*>(frame.get())) return false;
    const std::size_t bytes = m_boundedQueue ? wrapperBytes(*frame) : 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running.load() || m_runState.load() != RunState_Running || m_passing || !m_queue.empty() ||
            stepRemainingUs() > 0)
            return false;
        m_passing = true;
    }
    // The send side is the caller's now: the thread takes no pass meanwhile.
    const bool due = frame->isValid() && getIntervalRemainingUs(*frame) == 0;
    // An invalid frame counts as not due and goes to the queue with the others.
    if (due) {
        if (!isToDiscard(*frame)) frame->send(*this);
        // Marked while the pass is still held, since m_lastPassEndUs belongs to the pass holder. A
        // discarded frame starts a new step as well.
        markPassEnd();
    }
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_passing = false;
        if (!due) {
            m_queue.push_back(frame);
            m_queuedBytes += bytes;
        }
        more = !m_queue.empty();
    }
    // Frames queued meanwhile (or this one, not yet due) are the thread's.
    if (more) m_cond.notify_one();
    return true;
}

uint64_t CBaseOutputThread::getDroppedFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_droppedFrames;
}

bool CBaseOutputThread::isHostFrame(const COutputBaseFrame& frame) {
    // The first wrapper decides most frames without listing them all.
    if (OutputLinks::linkOfChannelType(frame.getChannelType()) != EOutputLink::Host) return false;
    const std::vector<FrameWrapperPtr> wrappers = frame.getFrameWrappers();
    // The loop below would fall through to true for a frame without wrappers, so that case is
    // settled first. A single wrapper for a device link is enough to send the whole frame down the
    // paced path.
    if (wrappers.empty()) return false;
    for (const FrameWrapperPtr& sfw : wrappers)
        if (!sfw || OutputLinks::linkOfChannelType(sfw->channelType) != EOutputLink::Host) return false;
    return true;
}

bool CBaseOutputThread::isOutputFrameThrough(const COutputBaseFrame& frame) const {
    if (!OutputLinks::isOutputRestricted()) return true;
    switch (frame.getChannelType()) {
        case FrameChannelType_ATFA_RS232:
            return frame.getControlType() == FrameControlType_UPGRADE_ATFA_RS232;
        case FrameChannelType_ATPower_UART:
            return frame.getControlType() == FrameControlType_UPGRADE_ATPower_UART;
        default:
            return true;
    }
}

int64_t CBaseOutputThread::remainingAfter(int64_t sendTime, const COutputBaseFrame& frame, int64_t now) {
    // Compared as unsigned 64-bit numbers, the interval sign-extended.
    uint64_t due = static_cast<uint64_t>(sendTime) + static_cast<uint64_t>(static_cast<int64_t>(frame.getIntervalUs()));
    uint64_t current = static_cast<uint64_t>(now);
    if (current >= due) return 0;
    uint64_t left = due - current;
    return left > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(left);
}

int64_t CBaseOutputThread::getIntervalRemainingUs(const COutputBaseFrame& frame) {
    // One record for all frames: an interval runs from the thread's last send.
    if (!m_lastSendTime) return 0;
    return remainingAfter(m_lastSendTime->time, frame, elapsedUs());
}

bool CBaseOutputThread::isIntervalElapsed(const COutputBaseFrame& frame) { return getIntervalRemainingUs(frame) == 0; }

bool CBaseOutputThread::isToDiscard(const COutputBaseFrame&) { return false; }

void CBaseOutputThread::send(const FrameWrapperPtr& sfw) {
    if (!sfw) {
        spdlog::warn("CBaseOutputThread/send sfw not valid");
        return;
    }
    OutputLinks::sendData(sfw);
}

// Slot and board type are kept alongside, but getIntervalRemainingUs reads only the time, so a
// send to one slot delays frames for the others too.
void CBaseOutputThread::updateLastFrameSendTime(const COutputBaseFrame* frame) {
    if (!frame) return;
    if (!m_lastSendTime) m_lastSendTime = std::make_shared<_tagSLastFrameSendTime>();
    m_lastSendTime->slot = frame->getSlot();
    m_lastSendTime->boardType = frame->getBoardType();
    m_lastSendTime->time = elapsedUs();
}

int64_t CBaseOutputThread::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CBaseOutputThread::sleepUs(int64_t us) {
    if (us <= 0) return;
    // Fixed once, so wake-ups and host writes do not lengthen the wait. A request for 2,500,000 us
    // ends after one second, and a caller needing the rest must ask again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::min(us, kLongestWaitUs));
    std::unique_lock<std::mutex> lock(m_mutex);
    // Host frames that come meanwhile go out at once; the wait still ends at
    // its deadline, so the device's links keep their pacing.
    const auto hostDue = [this] {
        return !m_hostQueue.empty() && !m_hostSending && m_runState.load() == RunState_Running;
    };
    while (m_runState.load() != RunState_Stopped) {
        if (hostDue()) {
            sendQueuedHostFrames(lock);
            continue;
        }
        // False means the deadline passed with nothing to do. True means a stop or a host frame,
        // which the loop tests afresh because sendQueuedHostFrames releases the mutex while it
        // writes.
        if (!m_cond.wait_until(lock, deadline, [&] { return m_runState.load() == RunState_Stopped || hostDue(); }))
            break;
    }
}

// The caller must own the lock; it is released during the writing and held again on return, so
// anything the caller read under it may have changed.
void CBaseOutputThread::sendQueuedHostFrames(std::unique_lock<std::mutex>& lock) {
    if (m_hostQueue.empty() || m_hostSending || m_runState.load() != RunState_Running) return;
    OutputFrameList frames;
    // Swapping leaves an empty queue for producers to append to during the writing; m_hostSending
    // makes them queue there instead of overtaking this batch.
    frames.swap(m_hostQueue);
    m_hostBytes = 0;
    m_hostSending = true;
    lock.unlock();
    for (const OutputFramePtr& frame : frames) {
        // A stop takes effect between two frames and drops the rest of the batch; a hold does not
        // interrupt a batch already begun.
        if (m_runState.load() == RunState_Stopped) break;
        for (const FrameWrapperPtr& sfw : frame->getFrameWrappers()) send(sfw);
    }
    lock.lock();
    m_hostSending = false;
}

void CBaseOutputThread::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A stop ends this wait as well, since the stopped state also differs from hold.
    m_cond.wait(lock, [this] { return m_runState.load() != RunState_Hold; });
}

int64_t CBaseOutputThread::stepRemainingUs() const {
    if (!m_lastPassEndUs) return 0;
    return std::max<int64_t>(0, *m_lastPassEndUs + kOutputStepUs - elapsedUs());
}

void CBaseOutputThread::markPassEnd() { m_lastPassEndUs = elapsedUs(); }

void CBaseOutputThread::endPass() {
    // The new pass end and the free pass become visible together, so sendDeviceFrameNow, which
    // tests both under this mutex, cannot find the pass free with an outdated step.
    std::lock_guard<std::mutex> lock(m_mutex);
    markPassEnd();
    m_passing = false;
}

OutputFrameList CBaseOutputThread::takeQueuedFrames() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Frames that cannot be taken yet, because a producer is writing, do not end the wait;
    // otherwise the loop would spin until that producer finished.
    m_cond.wait(lock, [this] {
        return (!m_queue.empty() && !m_passing) || (!m_hostQueue.empty() && !m_hostSending) || !m_running.load();
    });
    OutputFrameList frames;
    if (!m_queue.empty() && !m_passing) {
        // Claimed before the step is waited out, because the mutex is released meanwhile and a
        // producer could otherwise start a pass of its own. The claim outlasts this call and is
        // given back by endPass.
        m_passing = true;
        // Frames that came within the step after the last pass wait out the
        // rest of it; what comes meanwhile goes in the same pass.
        if (const int64_t wait = stepRemainingUs(); wait > 0) {
            // sleepUs locks the same non-recursive mutex, so holding it across the call would
            // deadlock.
            lock.unlock();
            sleepUs(wait);
            lock.lock();
        }
        frames.swap(m_queue);
        m_queuedBytes = 0;
    }
    return frames;
}

OutputFramePtr CBaseOutputThread::takeSerialFrame(OutputFrameList&& frames) {
    if (frames.empty()) return nullptr;
    return std::make_shared<COutputSerialFrame>(std::move(frames));
}

void CBaseOutputThread::runLoop() {
    zelvo::setThreadName(m_name);
    while (m_running) {
        OutputFramePtr frame = takeSerialFrame(takeQueuedFrames());
        // The frames already taken stay with this pass during a hold, and new device frames
        // collect in the queue behind them.
        waitWhileHeld();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Host frames go out before the device pass, whose own intervals may take long.
            sendQueuedHostFrames(lock);
        }
        // An empty result means a wake-up for host frames or a stop. No pass was claimed then, so
        // endPass must not run and start a new step.
        if (!frame) continue;
        // An invalid frame is skipped, but its pass is still ended below; otherwise the next
        // takeQueuedFrames would wait for a pass nobody gives back.
        if (frame->isValid()) frame->send(*this);
        endPass();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_hostQueue.clear();
}

void CBaseOutputThread::run() { runLoop(); }

int64_t CBaseOutputThread::elapsedUs() {
    // The dispatcher's clock once the application object stands. Before it
    // (tests of the output path alone) and while it is torn down, a clock
    // started when the program loaded stands in: it runs ahead of the
    // dispatcher's, so at teardown intervals may end early but never hold a
    // frame back.
    if (isApplicationCreated()) {
        if (CFrameDispatcher* dispatcher = getFrameDispatcher()) return dispatcher->getElapsedUs();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_loadTime).count() /
           1000;
}
