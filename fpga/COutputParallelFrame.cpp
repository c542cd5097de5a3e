/*
 * Drains a copied map of waiting frames pass by pass, until its lists are empty or a stopped
 * thread finds nothing due. In each pass getHeadFrames() picks the candidates,
 * filterIntervalElapsed() keeps those due now, and removeSentFrames() takes the handled ones off,
 * so that the frames behind them become heads. When nothing is due, send() sleeps towards the
 * nearest interval's end. The single-value queries do not follow the map: they answer from
 * m_first, chosen once in the constructor.
 */
#include "fpga/COutputParallelFrame.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fpga/CBaseOutputThread.h"

COutputParallelFrame::COutputParallelFrame(const OutputPendingMap& pending)
    : COutputBaseFrame("COutputParallelFrame"), m_pending(pending) {
    // A missing frame could never be sent and would keep its slot busy.
    for (auto& [key, slots] : m_pending) {
        for (auto& [slot, frames] : slots) frames.remove(nullptr);
    }
    std::vector<OutputFramePtr> heads = getHeadFrames();
    // Kept apart from the map, so the frame still answers for its channel, id and composite after
    // send() has emptied m_pending.
    if (!heads.empty()) m_first = heads.front();
}

// Counts lists, not heads, so it relies on the constructor having removed null entries: a list
// with a null front would count as pending yet give send() no head.
bool COutputParallelFrame::hasPendingFrames() const {
    for (const auto& [key, slots] : m_pending) {
        for (const auto& [slot, frames] : slots) {
            if (!frames.empty()) return true;
        }
    }
    return false;
}

void COutputParallelFrame::send(CBaseOutputThread& thread) {
    while (hasPendingFrames()) {
        std::vector<OutputFramePtr> heads = getHeadFrames();
        std::vector<OutputFramePtr> ready = filterIntervalElapsed(thread, heads);
        std::vector<OutputFramePtr> done;
        for (const OutputFramePtr& frame : ready) {
            // An earlier frame of this pass may have gone to the same place.
            if (!thread.isIntervalElapsed(*frame)) continue;
            // A frame to discard is not sent but still counts as done; left in its list, it would
            // block the frames behind it.
            if (!thread.isToDiscard(*frame)) frame->send(thread);
            done.push_back(frame);
        }
        removeSentFrames(done);
        // Something left its list, so new heads may be due already: look again before sleeping.
        if (!done.empty()) continue;
        // Nothing was due. A stopped thread would wait for nobody: what is
        // left is dropped like the rest of its queue.
        if (thread.getRunState() == CBaseOutputThread::RunState_Stopped) break;
        int64_t waitUs = std::numeric_limits<int64_t>::max();
        for (const OutputFramePtr& head : heads) waitUs = std::min(waitUs, thread.getIntervalRemainingUs(*head));
        // Sleeps at least one step, even if an interval ran out since the check and the remaining
        // time is zero or less.
        thread.sleepUs(std::max(kOutputStepUs, waitUs));
    }
    thread.updateLastFrameSendTime(this);
    m_pending.clear();
}

std::vector<OutputFramePtr> COutputParallelFrame::getHeadFrames() const {
    std::vector<OutputFramePtr> result;
    for (const auto& [key, slots] : m_pending) {
        std::vector<OutputFramePtr> heads;
        for (const auto& [slot, frames] : slots) {
            if (!frames.empty() && frames.front()) heads.push_back(frames.front());
        }
        // Compared as signed values, 0xFFFFFFFF counts as -1 and comes before 0, which keeps the
        // order where the low 32 bits wrap. Equal numbers keep the order of their slots.
        std::stable_sort(heads.begin(), heads.end(), [](const OutputFramePtr& a, const OutputFramePtr& b) {
            return static_cast<int32_t>(a->getTm()) < static_cast<int32_t>(b->getTm());
        });
        // An all-slots frame waits for older heads and holds back younger ones. With heads tm 5
        // (slot 2), tm 7 (all slots) and tm 9 (slot 3), only slot 2 is taken; once tm 5 is gone,
        // tm 7 comes first and goes alone, and slot 3 follows after it.
        bool taken = false;
        for (const OutputFramePtr& head : heads) {
            if (head->getSlot() == kAllSlots) {
                if (!taken) result.push_back(head);
                break;
            }
            result.push_back(head);
            taken = true;
        }
    }
    return result;
}

std::vector<OutputFramePtr> COutputParallelFrame::filterIntervalElapsed(CBaseOutputThread& thread,
                                                                        const std::vector<OutputFramePtr>& heads) const {
    std::vector<OutputFramePtr> ready;
    for (const OutputFramePtr& head : heads) {
        if (thread.isIntervalElapsed(*head)) ready.push_back(head);
    }
    return ready;
}

void COutputParallelFrame::removeSentFrames(const std::vector<OutputFramePtr>& done) {
    for (const OutputFramePtr& frame : done) {
        // The lookup uses the frame's own board type, chip index and slot, so the map must be
        // keyed by the same values; a frame filed elsewhere would not be found and would come up
        // as a head again.
        auto group = m_pending.find({frame->getBoardType(), frame->getChipIdx()});
        if (group == m_pending.end()) continue;
        auto slot = group->second.find(frame->getSlot());
        if (slot == group->second.end()) continue;
        OutputFrameList& frames = slot->second;
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            if (*it && isSameFrame(**it, *frame)) {
                frames.erase(it);
                // One entry goes for each handled frame, and the loop must end here because the
                // erased iterator can't be advanced.
                break;
            }
        }
    }
}

std::vector<FrameWrapperPtr> COutputParallelFrame::getFrameWrappers() const {
    std::vector<FrameWrapperPtr> wrappers;
    for (const auto& [key, slots] : m_pending) {
        for (const auto& [slot, frames] : slots) {
            for (const OutputFramePtr& frame : frames) {
                if (!frame) continue;
                std::vector<FrameWrapperPtr> part = frame->getFrameWrappers();
                wrappers.insert(wrappers.end(), part.begin(), part.end());
            }
        }
    }
    return wrappers;
}

std::string COutputParallelFrame::getFramesInfo() const {
    std::string info;
    for (const auto& [key, slots] : m_pending) {
        info += fmt::format("--------- boardType: {}, chipIdx:{} \n", boardTypeEnumToString(key.first), key.second);
        for (const auto& [slot, frames] : slots) {
            if (frames.empty()) continue;
            info += fmt::format("slot :{} frames: {}\n", slot, frames.size());
        }
    }
    return info;
}

std::string COutputParallelFrame::toString() const { return m_className + ": " + getFramesInfo(); }

FrameWrapperPtr COutputParallelFrame::getFrameWrapper() const { return m_first ? m_first->getFrameWrapper() : nullptr; }
int32_t COutputParallelFrame::getChannelType() const { return m_first ? m_first->getChannelType() : FrameChannelType_UNKNOW; }
int32_t COutputParallelFrame::getIntervalUs() const { return m_first ? m_first->getIntervalUs() : 0; }
int32_t COutputParallelFrame::getControlType() const { return m_first ? m_first->getControlType() : FrameControlType_UNKNOWN; }
int32_t COutputParallelFrame::getQueueHint() const { return m_first ? m_first->getQueueHint() : 1; }
uint16_t COutputParallelFrame::getSlot() const { return m_first ? m_first->getSlot() : 0; }
uint8_t COutputParallelFrame::getChipIdx() const { return m_first ? m_first->getChipIdx() : 0; }
uint32_t COutputParallelFrame::getTm() const { return m_first ? m_first->getTm() : 0; }
uint8_t COutputParallelFrame::getBoardType() const { return m_first ? m_first->getBoardType() : 0; }
std::string COutputParallelFrame::getId() const { return m_first ? m_first->getId() : std::string(); }

// Progress set on this frame so lands in the first frame's composite; its own serves only when the
// map held no frame.
std::shared_ptr<CCompostieBaseFrame> COutputParallelFrame::getComposite() const {
    return m_first ? m_first->getComposite() : COutputBaseFrame::getComposite();
}
