/*
 * Queues frames for the raw Ethernet link per board type, chip and slot, and sends them in passes
 * from a single output loop. Senders call setOutputFrame, which drops, merges or places the frame
 * under the queue mutex and wakes run; the loop takes a parallel frame from getCpFrame and sends
 * it, and the send-time, discard and progress methods serve that sending. Pending frames, the
 * index of what they write and the senders' turns describe the same frames and have to change
 * together under that mutex. The transparent list and composite groups outlast the queue: their
 * entries stay until the frame is sent or taken off.
 */
#include "fpga/CFpgaLanOutputThread.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/MemoryRelease.h"
#include "core/ThreadUtils.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"

namespace {

// Sameness is what isSameFrame says, not the pointer. One call takes at most one entry, so of two
// equal entries the second stays until another send is reported.
void removeFirstSame(OutputFrameList& frames, const COutputBaseFrame& frame) {
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (*it && COutputBaseFrame::isSameFrame(**it, frame)) {
            frames.erase(it);
            return;
        }
    }
}

// A frame that only writes settings: every wrapper a raw Ethernet frame with
// data, for the FPGA or passed on to the receiving cards, without a jump to
// the front; no composite, no progress. Dropping such a frame for one that
// writes the same again later changes nothing the link ends with.
bool isPlainWrite(const COutputBaseFrame& frame) {
    // Composite frames are replaced through their group and progress frames go out alone, so
    // neither may be merged by address as plain writes are.
    if (frame.getCompositeId() != 0 || frame.hasProgress()) return false;
    const std::vector<FrameWrapperPtr> wrappers = frame.getFrameWrappers();
    if (wrappers.empty()) return false;
    // One wrapper that fails the test makes the whole frame non-plain, since a frame is indexed
    // and ordered as a unit.
    for (const FrameWrapperPtr& sfw : wrappers) {
        if (!sfw || !sfw->data || sfw->bufferSize <= 0 || sfw->channelType != FrameChannelType_ATF_LAN ||
            (sfw->controlType != FrameControlType_UNKNOWN && sfw->controlType != FrameControlType_TRANSPARENT_RCV) ||
            sfw->queueHint == 4 || sfw->lanSendEnable == 0)
            return false;
    }
    return true;
}

// Sizes of 0 or less are skipped: a negative one cast to size_t would become a huge number.
std::size_t frameBytes(const COutputBaseFrame& frame) {
    std::size_t bytes = 0;
    for (const FrameWrapperPtr& sfw : frame.getFrameWrappers())
        if (sfw && sfw->bufferSize > 0) bytes += static_cast<std::size_t>(sfw->bufferSize);
    return bytes;
}

}  // namespace

// Only the timer thread starts here. The unqualified start() is the output loop's, through the
// header's using declaration, and is left to the owner.
CFpgaLanOutputThread::CFpgaLanOutputThread(int64_t autoDetectDelayMs)
    : CBaseOutputThread("CFpgaLanOutputThread", false), CTimerThread("CTimerThread"), m_autoDetectDelayMs(autoDetectDelayMs) {
    spdlog::debug("{}/{} construction", m_name, "CFpgaLanOutputThread");
    CTimerThread::start();
}

CFpgaLanOutputThread::~CFpgaLanOutputThread() {
    {
        // timerEvent takes this mutex too, so it is released before the timer thread is stopped;
        // holding it while waiting for a running event would hang.
        std::lock_guard<std::mutex> lock(m_timerMutex);
        if (m_timerId != 0) killTimer(m_timerId);
        m_timerId = 0;
    }
    // No timer event may reach a half-destroyed object.
    CTimerThread::stop();
    // run() uses members of this class, so the loop has to end here, before they are destroyed;
    // the base's destructor would be too late.
    CBaseOutputThread::stop();
}

bool CFpgaLanOutputThread::isChannelTypeSupported(int32_t channelType) const {
    return channelType == FrameChannelType_ATF_LAN;
}

std::size_t CFpgaLanOutputThread::getTransparentFrameCount() {
    std::lock_guard<std::mutex> lock(m_transparentMutex);
    return m_incompatibleWithAutoDetectRcvFrames.size();
}

// Groups are searched in ascending id order and only the front frame of each is asked. 0 can mean
// none because setOutputFrame never files a frame under id 0. Groups stay in the map when their
// frames are gone, hence the empty test.
int32_t CFpgaLanOutputThread::getBlockingCompositeId() {
    std::lock_guard<std::mutex> lock(m_compositeMutex);
    for (const auto& [id, frames] : m_compositeGroups) {
        if (!frames.empty() && frames.front() && frames.front()->isIncompatibleWithAutoDetect()) return id;
    }
    return 0;
}

// The return value decides; `blockers` is only a figure for the log, the group id plus the
// transparent count: id 7 with 2 transparent frames gives 9. It can be 0 while the answer is true,
// when the mode alone blocks. The two lookups lock one after the other, never nested.
bool CFpgaLanOutputThread::isDetectionBlocked(int64_t& blockers) {
    int32_t blockingId = getBlockingCompositeId();
    std::size_t transparent = getTransparentFrameCount();
    blockers = static_cast<int64_t>(blockingId) + static_cast<int64_t>(transparent);
    return m_mode.load() == OTH_INCOMPATIBLE_AUTODETECT_RCV || blockingId != 0 || transparent != 0;
}

void CFpgaLanOutputThread::setOutputFrame(const OutputFramePtr& frame) {
    if (!frame) return;
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("{}/{}: mode: {} frame: {}", m_name, "setOutputFrame", fpgaLanOutputToRcvEnumToString(m_mode.load()),
                      frame->toString());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested before the slot's list is looked up, because that lookup creates the entry. An
        // empty list left by a discarded frame would make m_pending look filled, wake the loop for
        // nothing and keep isIdle false.
        if (frame->getControlType() == FrameControlType_DETECTRCV_AUTOMATIC) {
            int64_t blockers = 0;
            if (isDetectionBlocked(blockers)) {
                spdlog::debug("{}/{} discard cd frame  incompatibleWithAutoDetectRcvFrames exists: {}", m_name,
                              "setOutputFrame", blockers);
                return;
            }
        }
        OutputFrameList& slotFrames = m_pending[{frame->getBoardType(), frame->getChipIdx()}][frame->getSlot()];
        const SlotKey key{frame->getBoardType(), frame->getChipIdx(), frame->getSlot()};
        const bool plain = isPlainWrite(*frame);
        // A host's frame that takes over a whole frame of its own may take
        // its place: a host that writes a place again and again keeps the
        // place in the queue its first write had.
        auto kept = slotFrames.end();
        // The sender's own earlier writes go first. Only a host's frame asks to keep a place, so
        // for other senders `kept` stays at the list's end and the frame is placed anew.
        if (plain) {
            kept = takeOverEarlierWrites(key, slotFrames, *frame, CPendingWrites::ELanes::Own, frame->isHostFrame());
        } else if (frame->getQueueHint() != 4) {
            // What comes after it must not take over what waits before it.
            if (const auto writes = m_pendingWrites.find(key); writes != m_pendingWrites.end()) writes->second.barrier();
        }
        // Needs no barrier: it goes out before everything waiting in the slot, so nothing is
        // merged across it. Of two such frames the later one goes first.
        if (frame->getQueueHint() == 4) {
            slotFrames.push_front(frame);
        } else if (plain) {
            // Other senders' matching writes are only looked up here, not removed: m_turns gets
            // them to choose the position, and they go when this frame is taken for a pass.
            CPendingWrites::STakeOver yields;
            if (const auto writes = m_pendingWrites.find(key); writes != m_pendingWrites.end())
                yields = writes->second.takeOver(*frame, CPendingWrites::ELanes::Others);
            if (kept != slotFrames.end() && m_turns.takePlace(slotFrames, kept, *frame, yields)) {
                // The old frame is retired while the list still holds it, then overwritten in
                // place. Its turn is not forgotten as in takeOffQueue, because the new frame
                // carries it on.
                retire(key, **kept);
                *kept = frame;
            } else {
                // The old frame leaves the list and the turns before place() is asked, so the new
                // position is worked out without it.
                if (kept != slotFrames.end()) takeOffQueue(key, slotFrames, kept);
                slotFrames.insert(m_turns.place(key, slotFrames, *frame, yields), frame);
            }
        } else {
            slotFrames.push_back(frame);
        }
        // Indexed only after both takeovers, so that the frame cannot be found as an earlier write
        // of its own.
        if (plain) m_pendingWrites[key].add(*frame);
        int32_t compositeId = frame->getCompositeId();
        // Still under the queue mutex, so the loop cannot take and send the frame before it is
        // listed. Otherwise the removal after sending would come first and the late entry would
        // hold detection back for good.
        std::lock_guard<std::mutex> transparentLock(m_transparentMutex);
        // A transparent frame of a composite group is not listed here; it can block detection
        // through the front of its group instead.
        if (frame->getControlType() == FrameControlType_TRANSPARENT_RCV && compositeId == 0) {
            m_incompatibleWithAutoDetectRcvFrames.push_back(frame);
        }
        std::lock_guard<std::mutex> compositeLock(m_compositeMutex);
        if (compositeId != 0) m_compositeGroups[compositeId].push_back(frame);
    }
    // Done after the queue mutex is released, as the timer mutex is taken alone.
    if (frame->isTransparentRcv()) setDelayToAutoDetectTimer();
    m_cond.notify_one();
}

// The index names what `later` makes redundant: whole frames, and single wrappers of frames that
// keep others. The list is then walked once to carry that out. The end iterator means no place was
// kept, whether or not something was removed.
OutputFrameList::iterator CFpgaLanOutputThread::takeOverEarlierWrites(const SlotKey& key, OutputFrameList& slotFrames,
                                                                      const COutputBaseFrame& later,
                                                                      CPendingWrites::ELanes lanes, bool keepFirst) {
    const auto writes = m_pendingWrites.find(key);
    if (writes == m_pendingWrites.end()) return slotFrames.end();
    CPendingWrites::STakeOver taken = writes->second.takeOver(later, lanes);
    if (taken.frames.empty() && taken.writes.empty()) return slotFrames.end();
    // One walk over the slot's list, whatever is taken over.
    const std::unordered_set<const COutputBaseFrame*> whole(taken.frames.begin(), taken.frames.end());
    auto kept = slotFrames.end();
    for (auto it = slotFrames.begin(); it != slotFrames.end();) {
        COutputBaseFrame* frame = it->get();
        if (frame && whole.count(frame) != 0) {
            // Counts frames that go whole, the kept one included; a frame that only loses some
            // wrappers is not counted.
            ++m_supersededFrames;
            if (keepFirst && kept == slotFrames.end()) {
                // The kept frame stays in the list for now, and its iterator stays valid while
                // other elements are erased. The caller must retire it or take it off.
                kept = it++;
            } else {
                it = takeOffQueue(key, slotFrames, it);
            }
            continue;
        }
        if (const auto some = frame ? taken.writes.find(frame) : taken.writes.end(); some != taken.writes.end())
            takeWritesOff(key, *frame, some->second);
        ++it;
    }
    return kept;
}

OutputFrameList::iterator CFpgaLanOutputThread::takeOffQueue(const SlotKey& key, OutputFrameList& slotFrames,
                                                               OutputFrameList::iterator it) {
    // Retiring and forgetting read the frame, so both come before the erase, which may drop the
    // last reference to it. A null entry is just erased.
    if (*it) {
        retire(key, **it);
        m_turns.forget(**it);
    }
    return slotFrames.erase(it);
}

void CFpgaLanOutputThread::retire(const SlotKey& key, const COutputBaseFrame& frame) {
    if (frame.isTransparentRcv()) {
        // It holds detection back no longer.
        std::lock_guard<std::mutex> transparentLock(m_transparentMutex);
        // Compared by address: another pending frame with equal content must go on holding
        // detection back.
        m_incompatibleWithAutoDetectRcvFrames.remove_if(
            [&frame](const OutputFramePtr& pending) { return pending.get() == &frame; });
    }
    if (const auto writes = m_pendingWrites.find(key); writes != m_pendingWrites.end()) writes->second.remove(frame);
    // Counts towards the memory release along with what was sent, since a backlog may shrink
    // mostly by takeover.
    ++m_takenOverSinceRelease;
    frame.releaseBacklogCharges();
}

// Only serial frames can give up single wrappers; a frame of another kind stays whole. Index and
// turns are told what really came out, so that they keep matching what is still pending.
void CFpgaLanOutputThread::takeWritesOff(const SlotKey& key, COutputBaseFrame& frame,
                                         const std::vector<const _stFrameWrapper*>& writes) {
    auto* serial = dynamic_cast<COutputSerialFrame*>(&frame);
    if (!serial) return;
    // The index hands out pointers to the frame's own wrappers, so identity picks exactly those
    // and not others with equal content.
    const std::vector<FrameWrapperPtr> taken = serial->takeOut([&writes](const _stFrameWrapper& sfw) {
        return std::find(writes.begin(), writes.end(), &sfw) != writes.end();
    });
    if (const auto pending = m_pendingWrites.find(key); pending != m_pendingWrites.end())
        pending->second.remove(frame, taken);
    m_turns.writesTaken(frame);
    // Taken out unsent: they wait for the link no more.
    for (const FrameWrapperPtr& sfw : taken)
        if (sfw) sfw->charge.release();
}

std::size_t CFpgaLanOutputThread::getPendingFrameCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [key, slots] : m_pending)
        for (const auto& [slot, frames] : slots) count += frames.size();
    return count;
}

// Adds up the whole backlog under the queue mutex, so senders and the loop wait meanwhile.
std::size_t CFpgaLanOutputThread::getPendingBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t bytes = 0;
    for (const auto& [key, slots] : m_pending)
        for (const auto& [slot, frames] : slots)
            for (const OutputFramePtr& frame : frames)
                if (frame) bytes += frameBytes(*frame);
    return bytes;
}

bool CFpgaLanOutputThread::isIdle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // getCpFrame sets the flag under the same lock that takes the frames off m_pending, so there
    // is no moment at which a pass is in neither.
    return m_pending.empty() && !m_passUnderWay;
}

uint64_t CFpgaLanOutputThread::getSupersededFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_supersededFrames;
}

void CFpgaLanOutputThread::run() {
    zelvo::setThreadName(m_name);
    while (m_running) {
        OutputFramePtr frame = getCpFrame();
        if (frame && frame->isValid()) {
            if (spdlog::should_log(spdlog::level::debug)) {
                spdlog::debug("{}/{} frames: {}", m_name, "run", frame->getFramesInfo());
            }
            // Total and current frame are set before sending, because updateProgress reads both
            // while the pass goes out.
            m_totalCount = static_cast<uint32_t>(frame->getFrameWrappers().size());
            m_currentFrame = frame;
            frame->send(*this);
            // A release of freed memory waits until the link is quiet.
            zelvo::noteOutputWork();
            m_sentCount = 0;
            m_currentFrame.reset();
            // Counts wrappers, not passes: three slots giving 32 each add 96.
            m_sentSinceRelease += m_totalCount;
        }
        // Runs for an invalid frame too: getCpFrame has already set the flag, and skipping this
        // would keep isIdle false.
        if (frame) {
            markPassEnd();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_passUnderWay = false;
        }
        releaseAfterBacklog();
    }
    spdlog::debug("{}/{} : {}", m_name, "run", "run exit");
    // Frames left at a stop are dropped unsent, together with the index and the turns that refer
    // to them.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
    m_passUnderWay = false;
    m_pendingWrites.clear();
    m_turns.clear();
}

// Counts wrappers sent and frames taken over: 1500 and 600 make 2100, enough for the limit of
// 2048, but only once m_pending is empty. The lock ends before the memory is released, so senders
// need not wait for that. The sent count belongs to the loop and needs no lock.
void CFpgaLanOutputThread::releaseAfterBacklog() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Frames a later one took over left unsent: their memory is freed too.
        if (m_sentSinceRelease + m_takenOverSinceRelease < kReleaseAfterFrames || !m_pending.empty()) return;
        m_takenOverSinceRelease = 0;
    }
    // A host's burst queued thousands of frames; they are all gone now.
    m_sentSinceRelease = 0;
    zelvo::releaseFreedMemory();
}

OutputFramePtr CFpgaLanOutputThread::getCpFrame() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wake-ups and a stop. With nothing pending after a stop, the
    // call returns null and run ends.
    m_cond.wait(lock, [this] { return !m_pending.empty() || !m_running.load(); });
    // Frames that came within the step after the last pass wait out the rest
    // of it; what comes meanwhile goes in the same pass.
    if (const int64_t wait = stepRemainingUs(); wait > 0 && m_running.load()) {
        // The mutex is free during the sleep, so that senders can queue, and replace, frames that
        // still make this pass.
        lock.unlock();
        sleepUs(wait);
        lock.lock();
    }
    // Before the pass is taken, so that outdated members of a composite group do not go out with
    // it.
    supersedeCompositeGroups();
    std::shared_ptr<COutputParallelFrame> frame = takePendingFrames();
    m_passUnderWay = frame != nullptr;
    if (frame && spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("CFpgaLanOutputThread::getCpFrame size={}", frame->getFrameWrappers().size());
    }
    return frame;
}

std::shared_ptr<COutputParallelFrame> CFpgaLanOutputThread::takePendingFrames() {
    // A frame that reports progress goes alone, so its progress is its own.
    for (auto& [key, slots] : m_pending) {
        for (auto& [slot, frames] : slots) {
            // Looks through the whole backlog first, so a progress frame goes ahead of what waits
            // before it. A list it leaves empty stays in m_pending until the pass loop of a later
            // call clears it.
            for (auto it = frames.begin(); it != frames.end(); ++it) {
                if (*it && (*it)->hasProgress()) {
                    OutputPendingMap single;
                    single[key][slot].push_back(*it);
                    frames.erase(it);
                    return std::make_shared<COutputParallelFrame>(single);
                }
            }
        }
    }
    // A pass takes the head of each slot, kPassWrappers wrappers or so: what
    // comes meanwhile, another sender's setting among it, may take its turn
    // ahead of the rest (CLinkTurns) and replace what it writes again.
    OutputPendingMap local;
    // Stays false when only empty lists or null entries were found; the caller then gets null
    // instead of a frame with nothing to send.
    bool any = false;
    for (auto group = m_pending.begin(); group != m_pending.end();) {
        OutputSlotMap& slots = group->second;
        for (auto slot = slots.begin(); slot != slots.end();) {
            const SlotKey key{group->first.first, group->first.second, slot->first};
            OutputFrameList& frames = slot->second;
            OutputFrameList& pass = local[group->first][slot->first];
            std::size_t wrappers = 0;
            // The limit is tested before each frame, and frames are never split: with 20 wrappers
            // each, two go (40), as 20 is still below 32. The first goes whatever its size, so a
            // frame of 100 wrappers cannot get stuck.
            while (!frames.empty() && (pass.empty() || wrappers < kPassWrappers)) {
                OutputFramePtr frame = std::move(frames.front());
                frames.pop_front();
                if (frame) {
                    wrappers += frame->getFrameWrappers().size();
                    // The takeover may erase from the very list being emptied; that is fine
                    // because each round reads the front afresh. The frame's own writes then leave
                    // the index, so that a later frame cannot take over what is already on its
                    // way.
                    if (const auto writes = m_pendingWrites.find(key); writes != m_pendingWrites.end()) {
                        // Other senders' older writes it went ahead of: their values would undo its own.
                        takeOverEarlierWrites(key, frames, *frame, CPendingWrites::ELanes::OthersBeforeSent);
                        writes->second.remove(*frame);
                    }
                    m_turns.taken(key, *frame);
                    any = true;
                }
                pass.push_back(std::move(frame));
            }
            if (frames.empty()) {
                // `key` is a copy, so it stays usable around the erase. Dropping emptied slots,
                // and below emptied groups, lets m_pending.empty() mean that nothing waits.
                m_pendingWrites.erase(key);
                m_turns.slotEmptied(key);
                slot = slots.erase(slot);
            } else {
                ++slot;
            }
        }
        group = slots.empty() ? m_pending.erase(group) : std::next(group);
    }
    return any ? std::make_shared<COutputParallelFrame>(local) : nullptr;
}

void CFpgaLanOutputThread::supersedeCompositeGroups() {
    std::lock_guard<std::mutex> lock(m_compositeMutex);
    for (auto& [id, frames] : m_compositeGroups) {
        if (frames.size() > 1 && frames.front() && frames.front()->isCompositeFrame()) {
            // This copy keeps the front frame alive: supersedeGroup runs on it while taking
            // members out of the lists that hold them.
            OutputFramePtr front = frames.front();
            front->supersedeGroup(frames, m_pending);
        }
    }
}

// Returns 0 when nothing was sent to this board and chip yet. For a single slot the longer of two
// waits counts: if the slot's own record leaves 1500 us and the 0xFFFF record 200, the frame waits
// 1500.
int64_t CFpgaLanOutputThread::getIntervalRemainingUs(const COutputBaseFrame& frame) {
    auto found = m_sendTimes.find({frame.getBoardType(), frame.getChipIdx()});
    if (found == m_sendTimes.end() || found->second.empty()) return 0;
    const auto& records = found->second;
    int64_t now = elapsedUs();
    uint16_t slot = frame.getSlot();
    // A frame for all slots has to follow the most recent send to any of them, so the latest time
    // decides.
    if (slot == kAllSlots) {
        int64_t latest = records.front()->time;
        for (const auto& record : records) latest = std::max(latest, record->time);
        return remainingAfter(latest, frame, now);
    }
    int64_t remaining = 0;
    for (const auto& record : records) {
        if (record->slot == slot || record->slot == kAllSlots) {
            remaining = std::max(remaining, remainingAfter(record->time, frame, now));
        }
    }
    return remaining;
}

// Asks again what setOutputFrame asked when queuing: a transparent frame or a blocking composite
// may have come in since the detection frame was accepted.
bool CFpgaLanOutputThread::isToDiscard(const COutputBaseFrame& frame) {
    if (frame.getControlType() != FrameControlType_DETECTRCV_AUTOMATIC) return false;
    int64_t blockers = 0;
    if (!isDetectionBlocked(blockers)) return false;
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("{} {} discard: {}", m_name, "isToDiscard", frame.toString());
    }
    return true;
}

void CFpgaLanOutputThread::updateLastFrameSendTime(const COutputBaseFrame* frame) {
    if (!frame) return;
    updateSlotSendTimes(*frame);
    {
        // Only now, with the frame reported sent, does its hold on detection end; taking it off
        // the queue for a pass does not end it.
        std::lock_guard<std::mutex> transparentLock(m_transparentMutex);
        removeFirstSame(m_incompatibleWithAutoDetectRcvFrames, *frame);
        std::lock_guard<std::mutex> compositeLock(m_compositeMutex);
        // find instead of [], so that frames with id 0 or an unknown id create no group.
        auto group = m_compositeGroups.find(frame->getCompositeId());
        if (group != m_compositeGroups.end()) removeFirstSame(group->second, *frame);
    }
    // Called with no lock held, because the finish step may run right here.
    updateProgress(frame);
}

// Board, chip and slot come from each wrapper, not from the frame, as one frame can carry wrappers
// for several slots. All of them get the same time. A known slot's record is updated, so the list
// grows only with the number of different slots.
void CFpgaLanOutputThread::updateSlotSendTimes(const COutputBaseFrame& frame) {
    int64_t now = elapsedUs();
    for (const FrameWrapperPtr& sfw : frame.getFrameWrappers()) {
        if (!sfw) continue;
        auto& records = m_sendTimes[{sfw->boardType, sfw->chipIdx}];
        auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) {
            return r->boardType == sfw->boardType && r->slot == sfw->slot && r->chipIdx == sfw->chipIdx;
        });
        if (record != records.end()) {
            (*record)->time = now;
        } else {
            auto added = std::make_shared<_tagSLastFrameSendTime>();
            added->slot = sfw->slot;
            added->boardType = sfw->boardType;
            added->chipIdx = sfw->chipIdx;
            added->time = now;
            records.push_back(std::move(added));
        }
    }
}

void CFpgaLanOutputThread::updateProgress(const COutputBaseFrame* frameJustSent) {
    if (!m_currentFrame || !m_currentFrame->hasProgress()) return;
    // Only raw frames count; frames that contain others report their own end here too and would be
    // counted twice.
    if (dynamic_cast<const COutputRawFrame*>(frameJustSent)) ++m_sentCount;
    // With 3 of 12 sent the fraction is 0.25. A total of 0 counts as complete, which avoids the
    // division.
    double fraction = m_totalCount ? static_cast<double>(m_sentCount) / m_totalCount : 1.0;
    m_currentFrame->setProgress(static_cast<float>(fraction));
    // Finished once every wrapper has gone, or when the whole frame reports
    // its end (some of its frames may have been discarded).
    if (m_sentCount < m_totalCount && frameJustSent != m_currentFrame.get()) return;
    std::shared_ptr<CCompostieBaseFrame> composite = m_currentFrame->getComposite();
    // The end can be reached twice, by the last wrapper and then by the whole frame's own report;
    // the flag lets onFinished start once.
    if (composite->isFinished()) return;
    composite->setFinished();
    try {
        // The thread holds its own shared pointer, so the composite outlives the frame, and a slow
        // finish step does not hold up the link.
        std::thread([composite] { composite->onFinished(); }).detach();
    } catch (const std::system_error& e) {
        spdlog::error("{}/{}: no thread for the finish step ({}), running it here", m_name, "updateProgress", e.what());
        composite->onFinished();
    }
}

// One timer serves all transparent frames, and each new one starts the period over: with 6000 ms,
// frames at 0 and 4000 ms let it fire at 10000 ms.
void CFpgaLanOutputThread::setDelayToAutoDetectTimer() {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (m_timerId != 0) {
        spdlog::debug("{}/{} restartTimer", m_name, "setDelayToAutoDetectTimer");
        restartTimer(m_timerId, m_autoDetectDelayMs);
    } else {
        spdlog::debug("{}/{} startTimer", m_name, "setDelayToAutoDetectTimer");
        m_timerId = startTimer(m_autoDetectDelayMs);
    }
}

void CFpgaLanOutputThread::timerEvent(int32_t timerId) {
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        if (timerId == m_timerId) {
            spdlog::debug("{}/{} CC TIME OUT: enter auto detect mode", m_name, "timerEvent");
            // Disabled rather than killed: m_timerId stays set, and the next transparent frame
            // restarts the same timer.
            disableTimer(timerId);
        }
    }
    setOthToRcvMode(OTH_AUTODETECT_RCV);
}

// Takes effect at the next isDetectionBlocked test, when queuing or before sending; detection
// frames already discarded do not come back.
void CFpgaLanOutputThread::setOthToRcvMode(int64_t mode) {
    spdlog::debug("{} {}: from {} to {}", m_name, "setOthToRcvMode", fpgaLanOutputToRcvEnumToString(m_mode.load()),
                  fpgaLanOutputToRcvEnumToString(mode));
    m_mode.store(mode);
}

// An unknown value is logged and gives an empty name. setOthToRcvMode stores such a value all the
// same, and only OTH_INCOMPATIBLE_AUTODETECT_RCV blocks detection.
std::string CFpgaLanOutputThread::fpgaLanOutputToRcvEnumToString(int64_t mode) const {
    switch (mode) {
        case OTH_AUTODETECT_RCV:
            return "OTH_AUTODETECT_RCV";
        case OTH_INCOMPATIBLE_AUTODETECT_RCV:
            return "OTH_INCOMPATIBLE_AUTODETECT_RCV";
        default:
            spdlog::critical("{}/{}: Param not valid", m_name, "fpgaLanOutputToRcvEnumToString");
            return {};
    }
}
