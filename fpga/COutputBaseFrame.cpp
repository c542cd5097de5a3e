/*
 * Answers what the frame kinds share. Progress and composite calls go through the virtual
 * getComposite(), so a frame that groups others redirects them together by overriding that one
 * method. The backlog calls walk getFrameWrappers(), skipping null wrappers, and so follow
 * whatever the subclass still holds.
 */
#include "fpga/COutputBaseFrame.h"

COutputBaseFrame::COutputBaseFrame(std::string className)
    : m_className(std::move(className)), m_composite(std::make_shared<CCompostieBaseFrame>(0)) {}

bool COutputBaseFrame::hasProgress() const { return getComposite()->hasProgress(); }
void COutputBaseFrame::setProgress(float fraction) { getComposite()->setProgress(fraction); }
uint16_t COutputBaseFrame::getProgress() const { return getComposite()->getProgress(); }
std::shared_ptr<CCompostieBaseFrame> COutputBaseFrame::getComposite() const { return m_composite; }

void COutputBaseFrame::setCompositeId(int32_t compositeId) { getComposite()->setCompositeId(compositeId); }
int32_t COutputBaseFrame::getCompositeId() const { return getComposite()->getCompositeId(); }
bool COutputBaseFrame::isCompositeFrame() const { return getComposite()->isComposite(); }
bool COutputBaseFrame::isIncompatibleWithAutoDetect() const { return getComposite()->isIncompatibleWithAutoDetect(); }

void COutputBaseFrame::supersedeGroup(OutputFrameList& group, OutputPendingMap& pending) {
    getComposite()->supersedeGroup(group, pending);
}

void COutputBaseFrame::releaseBacklogCharges() const {
    for (const FrameWrapperPtr& sfw : getFrameWrappers())
        if (sfw) sfw->charge.release();
}

const void* COutputBaseFrame::senderLane() const {
    for (const FrameWrapperPtr& sfw : getFrameWrappers())
        if (sfw && sfw->charge.sender()) return sfw->charge.sender()->lane();
    return nullptr;
}

// The first wrapper with a sender decides for the whole frame; with none the answer is false, as
// for the service's own work.
bool COutputBaseFrame::isHostFrame() const {
    for (const FrameWrapperPtr& sfw : getFrameWrappers())
        if (sfw && sfw->charge.sender()) return sfw->charge.sender()->isHost();
    return false;
}

bool COutputBaseFrame::isSameFrame(const COutputBaseFrame& a, const COutputBaseFrame& b) {
    if (&a == &b) return true;
    std::string id = a.getId();
    return !id.empty() && id == b.getId();
}

// Up to 2147483 ms the result stays positive; 3000000 ms gives 3000000000, which comes out as
// -1294967296.
int32_t COutputBaseFrame::intervalToUs(uint32_t intervalMs) {
    // Wraps like the 32-bit product it stands for, without signed overflow.
    return static_cast<int32_t>(intervalMs * 1000u);
}
