#include "core/CFrameDispatcher.h"

#include "service/CApplication.h"
#include "fpga/COutputManager.h"
#include "fpga/COutputRawFrame.h"
#include "protocol/CFtaParser.h"
#include "protocol/CHtaParser.h"

CFrameDispatcher::CFrameDispatcher() : m_startTime(std::chrono::steady_clock::now()) {}

CFrameDispatcher::~CFrameDispatcher() {
    CHtaParser::releaseInstance();
    CFtaParser::releaseInstance();
}

bool CFrameDispatcher::isHostChannel(int32_t channelType) {
    // Types 1, 2, 3, 4, 5, 7 and 9.
    return channelType >= 0 && channelType <= 9 && ((0x2BEu >> channelType) & 1u);
}

bool CFrameDispatcher::isFpgaChannel(int32_t channelType) {
    return channelType == FrameChannelType_FTA_SPI || channelType == FrameChannelType_FTA_LAN ||
           channelType == FrameChannelType_MMVTA_UART;
}

void CFrameDispatcher::dispatchReceivedFrame(const FrameWrapperPtr& frame) {
    if (!frame) return;
    CAbstractParser* parser = nullptr;
    if (isHostChannel(frame->channelType)) {
        parser = CHtaParser::getInstance();
    } else if (isFpgaChannel(frame->channelType)) {
        parser = CFtaParser::getInstance();
    }
    if (!parser) return;
    // Each parser takes the locks it needs (the model lock among them).
    parser->parse(frame);
}

int64_t CFrameDispatcher::getElapsedUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_startTime)
        .count();
}

void CFrameDispatcher::sendRawFrame(const FrameWrapperPtr& frame) {
    if (!frame) return;
    sendOutputFrame(std::make_shared<COutputRawFrame>(frame));
}

void CFrameDispatcher::sendOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame) {
    if (!frame) return;
    COutputManager* output = getOutputManager();
    if (!output) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    output->setOutputBaseFrame(frame);
}
