#include "datablocks/CascadePushes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/ByteWriter.h"
#include "core/CApplication.h"
#include "core/CFrameDispatcher.h"
#include "core/CUart.h"
#include "protocol/PartFrameHeader.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CMainBoardSimulator.h"

namespace {

constexpr size_t kCascadeChecksumAt = 11;

void dispatch(const FrameWrapperPtr& frame) {
    if (!isApplicationCreated()) return;
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(frame);
}

}  // namespace

void sendToCascadeMcu(const uint8_t* bytes, size_t length, const std::string& debug) {
    if (!bytes || length == 0) return;
    auto frame = makeFrameWrapper(true);
    frame->assignData(bytes, length);
    if (length > kCascadeChecksumAt) {
        uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
        frame->bytes()[kCascadeChecksumAt] = sum | 0x80;
    }
    frame->channelType = FrameChannelType_ATMMC_UART;
    CUart* uart = CUart::getUart();
    frame->descriptor = uart ? uart->getMcuCascadeUartFd() : -1;
    frame->debug = debug;
    dispatch(frame);
}

std::vector<uint8_t> buildAutoBrightFrame(uint16_t value) {
    std::vector<uint8_t> frame(kAutoBrightFrameLength, 0);
    zelvo::putLe16(frame, 0, kAutoBrightFrameType);
    frame[2] = 0x00;
    zelvo::putLe16(frame, 3, kAutoBrightFrameLength);
    zelvo::putLe16(frame, 7, 0xFFFF);
    zelvo::putLe16(frame, 16, value);
    return frame;
}

void sendAutoBright() {
    uint16_t value = 0;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
        if (!main) return;
        value = main->getAutoBrightValue();
    }
    const std::vector<uint8_t> frame = buildAutoBrightFrame(value);
    sendToCascadeMcu(frame.data(), frame.size(), "sendAutoBright");
}

std::vector<std::vector<uint8_t>> splitFileData(const uint8_t* data, size_t length) {
    std::vector<std::vector<uint8_t>> chunks;
    if (!data) return chunks;
    for (size_t at = 0; at < length; at += kFileReadChunk) {
        const size_t n = std::min(kFileReadChunk, length - at);
        chunks.emplace_back(data + at, data + at + n);
    }
    return chunks;
}

std::vector<FrameWrapperPtr> framingFileReadHeader(uint8_t subCmd, const std::vector<std::vector<uint8_t>>& chunks,
                                                   uint16_t hostSerial, const tagSRequesterLink& requester) {
    size_t dataLength = 0;
    for (const auto& chunk : chunks) dataLength += chunk.size();
    const size_t count = chunks.size();
    const uint32_t total = static_cast<uint32_t>(dataLength + kFileReadHeader * count);
    std::vector<FrameWrapperPtr> frames;
    frames.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> bytes(kFileReadHeader + chunks[i].size(), 0);
        protocol::writePartFrameHeader(bytes, kFileReadFrameType, subCmd, total, count, i, hostSerial);
        std::copy(chunks[i].begin(), chunks[i].end(), bytes.begin() + kFileReadHeader);
        auto frame = makeFrameWrapper(true);
        frame->assignData(bytes.data(), bytes.size());
        frame->channelType = FrameChannelType_ATH_LAN;
        frame->descriptor = requester.descriptor;
        std::memcpy(frame->peer, requester.peer, sizeof frame->peer);
        frame->debug = "framingHeader";
        frames.push_back(std::move(frame));
    }
    return frames;
}

void sendReadFileData(const uint8_t* data, size_t length, uint16_t hostSerial, const tagSRequesterLink& requester) {
    if (length == 0 || !data) return;
    for (const FrameWrapperPtr& frame : framingFileReadHeader(1, splitFileData(data, length), hostSerial, requester))
        dispatch(frame);
}
