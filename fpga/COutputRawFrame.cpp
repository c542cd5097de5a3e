/*
 * Passes one wrapper to the output thread and records the send there. The queries each read a
 * single field of that wrapper and fall back to a fixed default when the pointer is null.
 */
#include "fpga/COutputRawFrame.h"

#include "fpga/CBaseOutputThread.h"

COutputRawFrame::COutputRawFrame(FrameWrapperPtr sfw) : COutputBaseFrame("COutputRawFrame"), m_sfw(std::move(sfw)) {}

void COutputRawFrame::send(CBaseOutputThread& thread) {
    thread.send(m_sfw);
    // Comes after the hand-over and runs on every send, even when m_sfw is null.
    thread.updateLastFrameSendTime(this);
}

std::string COutputRawFrame::toString() const {
    return m_className + ": " + (m_sfw ? frameWrapperToString(*m_sfw) : std::string("no wrapper"));
}

// A raw frame may have lost its wrapper (the thread's send reports it); the
// queries then answer the wrapper's defaults.
int32_t COutputRawFrame::getChannelType() const { return m_sfw ? m_sfw->channelType : FrameChannelType_UNKNOW; }
int32_t COutputRawFrame::getIntervalUs() const { return m_sfw ? intervalToUs(m_sfw->interval) : 0; }
int32_t COutputRawFrame::getControlType() const { return m_sfw ? m_sfw->controlType : FrameControlType_UNKNOWN; }
// The default here is 1, not 0, and COutputSerialFrame::getQueueHint gives the same 1 when it has
// no first frame.
int32_t COutputRawFrame::getQueueHint() const { return m_sfw ? m_sfw->queueHint : 1; }
uint16_t COutputRawFrame::getSlot() const { return m_sfw ? m_sfw->slot : 0; }
uint8_t COutputRawFrame::getChipIdx() const { return m_sfw ? m_sfw->chipIdx : 0; }
// Narrowed to 32 bits, so a larger tm would keep only its low 32 bits.
uint32_t COutputRawFrame::getTm() const { return m_sfw ? static_cast<uint32_t>(m_sfw->tm) : 0; }
uint8_t COutputRawFrame::getBoardType() const { return m_sfw ? m_sfw->boardType : 0; }
std::string COutputRawFrame::getId() const { return m_sfw ? m_sfw->id : std::string(); }
