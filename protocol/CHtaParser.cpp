#include "protocol/CHtaParser.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "core/ByteReader.h"
#include "core/ModelLock.h"
#include "protocol/CSplitFrameAssembler.h"

CHtaParser::CHtaParser() : CAbstractParser("CHtaParser") {}

CHtaParser::~CHtaParser() { spdlog::info("~CHtaParser"); }

CHtaParser* CHtaParser::getInstance() { return CParserInstance<CHtaParser>::get(); }

void CHtaParser::releaseInstance() { CParserInstance<CHtaParser>::release(); }

bool CHtaParser::servedBeforeReady(const FrameWrapperPtr& frame) {
    if (frame->channelType != FrameChannelType_HTA_LAN && frame->channelType != FrameChannelType_FMTA_UART)
        return false;
    zelvo::ByteReader in(std::as_const(*frame).bytes());
    if (in.size() < 25) return false;
    // A block read (01 00 00); byte 22 is the low byte of its block code.
    return in.at(0) == 0x01 && in.at(1) == 0x00 && in.at(2) == 0x00 && (in.at(22) == 0x80 || in.at(22) == 0x60);
}

void CHtaParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    notifyObserver(frame);
    std::lock_guard<std::recursive_mutex> parserLock(m_parseMutex);
    zelvo::ModelLock lock(zelvo::modelMutex());
    zelvo::ByteReader in(std::as_const(*frame).bytes());
    if (in.at(9) & 0x80) {
        if (!m_assembler) m_assembler = std::make_unique<CSplitFrameAssembler>();
        if (!m_assembler->addPart(frame)) return;
    }
    auto object = getFrame(frame);
    if (!object) return;
    object->setData(frame);
    if (object->ready() || servedBeforeReady(frame)) processFrame(object);
}

void CHtaParser::processFrame(const std::shared_ptr<CBaseFrame>& object) {
    if (!object->check()) return;
    for (auto& result : object->process()) object->send(result);
}

void CHtaParser::dropSplitParts(const _stFrameWrapper& source) {
    std::lock_guard<std::recursive_mutex> parserLock(m_parseMutex);
    if (m_assembler) m_assembler->dropSource(source);
}

std::size_t CHtaParser::splitSourceCount() {
    std::lock_guard<std::recursive_mutex> parserLock(m_parseMutex);
    return m_assembler ? m_assembler->sourceCount() : 0;
}
