/*
 * Sends a list of output frames in order on the calling output thread and removes each from the
 * front once it is sent or discarded, so a stop leaves the unsent rest in the list. Wrappers given
 * to the constructor become one raw frame each, which is what lets takeOut lift single wrappers
 * out of a waiting list. Queries go to m_first, a separate reference that outlives the frame's
 * removal by send. The fast variant shares the list and the queries but hands the wrappers
 * straight to their links.
 */
#include "fpga/COutputSerialFrame.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "fpga/CBaseOutputThread.h"
#include "fpga/COutputRawFrame.h"
#include "core/OutputLinks.h"

namespace {

OutputFrameList rawFramesOf(const std::vector<FrameWrapperPtr>& wrappers) {
    OutputFrameList frames;
    for (const FrameWrapperPtr& sfw : wrappers) frames.push_back(std::make_shared<COutputRawFrame>(sfw));
    return frames;
}

}  // namespace

COutputSerialFrame::COutputSerialFrame(const std::vector<FrameWrapperPtr>& wrappers)
    : COutputSerialFrame(rawFramesOf(wrappers)) {}

COutputSerialFrame::COutputSerialFrame(OutputFrameList&& frames)
    : COutputBaseFrame("COutputSerialFrame"), m_frames(std::move(frames)) {
    if (!m_frames.empty()) m_first = m_frames.front();
}

void COutputSerialFrame::send(CBaseOutputThread& thread) {
    // The level is tested first because getFramesInfo walks all frames and builds a string before
    // spdlog could reject the message.
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("{}/{}: size {}:  {}", m_className, "send", m_frames.size(), getFramesInfo());
    }
    // Each pass rereads the run state before it touches the front frame, so a stop that arrives
    // during a hold or a sleep is seen before anything more is sent.
    while (!m_frames.empty()) {
        int32_t state = thread.getRunState();
        if (state == CBaseOutputThread::RunState_Stopped) break;
        if (state == CBaseOutputThread::RunState_Hold) {
            thread.waitWhileHeld();
            continue;
        }
        OutputFramePtr frame = m_frames.front();
        if (!frame) {
            m_frames.pop_front();
            continue;
        }
        // The frame stays at the front while it waits, so nothing behind it overtakes. The
        // remaining time is asked for again after each sleep, which lasts at least one step.
        int64_t remainingUs = thread.getIntervalRemainingUs(*frame);
        if (remainingUs > 0) {
            // Not due yet: wait until it is instead of looking every step.
            thread.sleepUs(std::max(kOutputStepUs, remainingUs));
            continue;
        }
        // A discarded frame is popped like a sent one and is followed by the same step.
        if (!thread.isToDiscard(*frame)) frame->send(thread);
        m_frames.pop_front();
        // The step keeps frames apart; none is needed after the last one,
        // the thread's own loop steps before its next pass.
        if (!m_frames.empty()) thread.sleepUs(kOutputStepUs);
    }
    // Reached after a stop and with an empty list too. It records the serial frame itself, in
    // addition to the record each raw frame makes in its own send.
    thread.updateLastFrameSendTime(this);
}

// Flattens nested frames into one list. A null frame adds nothing, but a raw frame without a
// wrapper adds a null entry, so callers test each pointer.
std::vector<FrameWrapperPtr> COutputSerialFrame::getFrameWrappers() const {
    std::vector<FrameWrapperPtr> wrappers;
    for (const OutputFramePtr& frame : m_frames) {
        if (!frame) continue;
        std::vector<FrameWrapperPtr> part = frame->getFrameWrappers();
        wrappers.insert(wrappers.end(), part.begin(), part.end());
    }
    return wrappers;
}

std::vector<FrameWrapperPtr> COutputSerialFrame::takeOut(const std::function<bool(const _stFrameWrapper&)>& drop) {
    std::vector<FrameWrapperPtr> taken;
    for (auto it = m_frames.begin(); it != m_frames.end();) {
        // A frame of several wrappers inside the list stays whole.
        const auto* raw = dynamic_cast<const COutputRawFrame*>(it->get());
        const FrameWrapperPtr sfw = raw ? raw->getFrameWrapper() : nullptr;
        // Stays in the list: a frame of another kind, a raw frame without a wrapper, or a wrapper
        // that drop declines.
        if (!sfw || !drop(*sfw)) {
            ++it;
            continue;
        }
        taken.push_back(sfw);
        it = m_frames.erase(it);
    }
    // Without this the queries would go on answering for a wrapper already given back. If nothing
    // is left, they return the defaults.
    if (!taken.empty()) m_first = m_frames.empty() ? nullptr : m_frames.front();
    return taken;
}

std::string COutputSerialFrame::getFramesInfo() const {
    std::string info = "serial: ";
    for (const FrameWrapperPtr& sfw : getFrameWrappers()) {
        info += " tm - ";
        info += std::to_string(sfw ? sfw->tm : 0);
    }
    return info;
}

std::string COutputSerialFrame::toString() const { return m_className + ": " + std::to_string(m_frames.size()); }

// Built from an empty list there is no first frame; the queries then answer
// the wrapper defaults instead of failing.
FrameWrapperPtr COutputSerialFrame::getFrameWrapper() const { return m_first ? m_first->getFrameWrapper() : nullptr; }
int32_t COutputSerialFrame::getChannelType() const { return m_first ? m_first->getChannelType() : FrameChannelType_UNKNOW; }
int32_t COutputSerialFrame::getIntervalUs() const { return m_first ? m_first->getIntervalUs() : 0; }
int32_t COutputSerialFrame::getControlType() const { return m_first ? m_first->getControlType() : FrameControlType_UNKNOWN; }
int32_t COutputSerialFrame::getQueueHint() const { return m_first ? m_first->getQueueHint() : 1; }
uint16_t COutputSerialFrame::getSlot() const { return m_first ? m_first->getSlot() : 0; }
uint8_t COutputSerialFrame::getChipIdx() const { return m_first ? m_first->getChipIdx() : 0; }
uint32_t COutputSerialFrame::getTm() const { return m_first ? m_first->getTm() : 0; }
uint8_t COutputSerialFrame::getBoardType() const { return m_first ? m_first->getBoardType() : 0; }
std::string COutputSerialFrame::getId() const { return m_first ? m_first->getId() : std::string(); }

COutputFastFrame::COutputFastFrame(const std::vector<FrameWrapperPtr>& wrappers) : COutputSerialFrame(wrappers) {}

void COutputFastFrame::send(CBaseOutputThread&) {
    // Reads the list without consuming it, so size() is unchanged afterwards, unlike after the
    // serial send.
    for (const FrameWrapperPtr& sfw : getFrameWrappers()) OutputLinks::sendData(sfw);
}
