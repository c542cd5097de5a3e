/*
 * Keeps a composite id and a progress percentage, and reduces a group of frames to its newest.
 * Both values are read and written under m_mutex, while supersedeGroup works on the caller's
 * containers without taking a lock.
 */
#include "fpga/CCompostieBaseFrame.h"

#include <cmath>

#include "fpga/COutputBaseFrame.h"

CCompostieBaseFrame::CCompostieBaseFrame(int32_t compositeId) : m_compositeId(compositeId) {}

void CCompostieBaseFrame::setCompositeId(int32_t compositeId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_compositeId = compositeId;
}

int32_t CCompostieBaseFrame::getCompositeId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_compositeId;
}

// An id of 0 stands for a frame that belongs to no composite.
bool CCompostieBaseFrame::isComposite() const { return getCompositeId() != 0; }

void CCompostieBaseFrame::setProgress(float fraction) {
    double percent = static_cast<double>(fraction) * 100.0;
    // A negative or undefined fraction means no progress yet; converting it
    // to an unsigned number would be undefined.
    if (!(percent > 0.0)) percent = 0.0;
    if (percent > 100.0) percent = 100.0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cast cuts off decimals: 0.999 is stored as 99, so 100 appears only once the fraction
    // reaches 1.
    m_progress = static_cast<uint16_t>(percent);
}

uint16_t CCompostieBaseFrame::getProgress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

void CCompostieBaseFrame::supersedeGroup(OutputFrameList& group, OutputPendingMap& pending) {
    if (group.empty()) return;
    OutputFramePtr newest = group.back();
    group.pop_back();
    if (!group.empty() && group.front()) {
        const COutputBaseFrame& front = *group.front();
        // The first frame's board type, chip and slot select the list searched for the whole
        // group, so its frames should share them.
        OutputFrameList& slotList = pending[{front.getBoardType(), front.getChipIdx()}][front.getSlot()];
        for (const OutputFramePtr& older : group) {
            if (!older) continue;
            for (auto it = slotList.begin(); it != slotList.end(); ++it) {
                if (*it && COutputBaseFrame::isSameFrame(**it, *older)) {
                    slotList.erase(it);
                    // Erasing may invalidate the iterator, so the search ends here; each older
                    // frame removes at most one pending entry.
                    break;
                }
            }
        }
    }
    group.clear();
    group.push_back(std::move(newest));
}
