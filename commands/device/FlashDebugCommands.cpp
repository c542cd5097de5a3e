// Host data handed on to other parts of the chassis with little reading:
// flash operations on sub-board chips, pass-through frames to an internal
// peer and to the front panel, raw FPGA debug commands and data for the
// receiving cards. Every length the host gives is held to the bytes it sent.
#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "commands/device/DeviceCommandHandlers.h"
#include "core/ApplicationParts.h"
#include "core/CLibevent.h"
#include "core/CUart.h"
#include "core/LogRateLimit.h"
#include "fpga/FlashFrames.h"
#include "fpga/RcvFrames.h"
#include "fpga/SetParamToFpga.h"
#include "monitor/IMonitorManager.h"
#include "protocol/HostAnswerResult.h"
#include "protocol/HostFrameModel.h"

namespace {

constexpr size_t kFlashPayload = 1086;
constexpr size_t kFlashDataAt = 54;
constexpr size_t kFlashDataCopied = kFlashPayload - kFlashDataAt;  // 1032
constexpr uint16_t kFlashLengthLimit = 16384;

constexpr uint16_t kPassThroughType = 0x00A9;
constexpr size_t kPassThroughHead = 8;
constexpr size_t kPeerPassThroughData = 11;
constexpr int kPassThroughPeer = 10;

constexpr size_t kDebugSkipped = 16;

constexpr size_t kRcvDataAt = 6;
constexpr int kMonitorPassThroughPeer = 16;
constexpr int kCapturePauseMs = 6000;
constexpr int kRcvFrameInterval = 5;

uint16_t rawU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rawU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The request's payload as received.
std::span<const uint8_t> payloadOf(const CHostToArmBaseFrame& command) {
    const std::span<const uint8_t> frame = command.frame()->bytes();
    return frame.size() > command.headerLength() ? frame.subspan(command.headerLength())
                                                 : std::span<const uint8_t>{};
}

// A pass-through frame: main type 0x00A9, the sub-command, the length, then
// the data from byte 8; byte 7 is the byte sum with bit 7 set.
std::vector<uint8_t> passThroughFrame(uint8_t subCmd, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame(kPassThroughHead + data.size(), 0);
    frame[0] = static_cast<uint8_t>(kPassThroughType);
    frame[1] = static_cast<uint8_t>(kPassThroughType >> 8);
    frame[2] = subCmd;
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);
    std::copy(data.begin(), data.end(), frame.begin() + kPassThroughHead);
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    frame[7] = sum | 0x80;
    return frame;
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> opFlashAllSpeed(CHostToArmBaseFrame& command) {
    // The frame carries the data its length names (its row's list).
    const auto p = command.copyPayload(kFlashPayload, 0);
    const uint16_t slot = rawU16(&p[0]);
    const uint8_t boardType = p[2];
    const uint16_t length = rawU16(&p[52]);
    // Board type 0 names no board: nothing is sent, as for a length past
    // every chip's page. Each is refused where the host asks for an answer.
    if (boardType == 0 || length > kFlashLengthLimit) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: board type {}, data length {}: nothing to flash, refused",
                                                    command.getClassName(), +boardType, length));
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    // One request's worth goes to the chip.
    if (length > kFlashDataCopied) {
        CHostToArmBaseFrame::logRefusal(fmt::format("{}: data length {} refused, at most {}", command.getClassName(),
                                                    length, kFlashDataCopied));
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    // A slot whose board of that type is missing is refused by the sender.
    if (!A2FOpFlashAllSpeed(slot, boardType, command.subCmd(), p[12], rawU32(&p[16]), rawU32(&p[24]), rawU32(&p[32]),
                            length, length ? &p[kFlashDataAt] : nullptr))
        return command.answeredWith(HostAnswer_InvalidParam);
    return {};
}

std::list<FrameWrapperPtr> passToInternalPeer(CHostToArmBaseFrame& command) {
    const auto data = command.copyPayload(kPeerPassThroughData, 0);
    const std::vector<uint8_t> bytes = passThroughFrame(1, data);
    const TcpClientHandle peer = CLibevent::getInstance().getBevByClientType(kPassThroughPeer);
    if (peer == kNoTcpClient) {
        CHostToArmBaseFrame::logRefusal(
            fmt::format("{}: no peer {} connected, frame dropped", command.getClassName(), kPassThroughPeer));
        return command.answeredWith(HostAnswer_InvalidParam);
    }
    auto frame = makeFrameWrapper(true);
    frame->assignData(bytes.data(), bytes.size());
    frame->channelType = FrameChannelType_ATH_LAN;
    CLibevent::setTcpHandle(*frame, peer);
    frame->debug = "localProcess";
    return {frame};
}

std::list<FrameWrapperPtr> passToFrontPanel(CHostToArmBaseFrame& command) {
    // The frame carries the 8N + 4 data bytes its head announces (its row's list).
    const auto head = command.copyPayload(4, 0);
    const size_t length = 8 * size_t{head[1]} + 4;
    std::vector<uint8_t> data = head;
    const auto rest = command.copyPayload(length, 4);
    data.insert(data.end(), rest.begin(), rest.end());
    const std::vector<uint8_t> bytes = passThroughFrame(3, data);
    auto frame = makeFrameWrapper(true);
    frame->assignData(bytes.data(), bytes.size());
    frame->channelType = FrameChannelType_ATFM_UART;
    CUart* uart = CUart::getUart();
    frame->descriptor = uart ? uart->getFrontKeyUartFd() : -1;
    frame->debug = "localProcess";
    return {frame};
}

std::list<FrameWrapperPtr> sendFpgaDebugCommand(CHostToArmBaseFrame& command) {
    const std::span<const uint8_t> payload = payloadOf(command);
    if (payload.size() > kDebugSkipped)
        sendFpgaDebugCmd(payload.data() + kDebugSkipped, payload.size() - kDebugSkipped);
    return {};
}

std::list<FrameWrapperPtr> sendToReceivingCards(CHostToArmBaseFrame& command) {
    const _stFrameWrapper& request = *command.frame();
    CLibevent& links = CLibevent::getInstance();
    // Only a TCP connection can be the peer whose pass-through leaves monitoring alone.
    const bool monitorPeer = request.channelType == FrameChannelType_HTA_LAN && !links.isUdpHostFrame(request) &&
                             links.isClientType(CLibevent::tcpHandleOf(request), kMonitorPassThroughPeer);
    if (!monitorPeer) {
        IMonitorManager* monitor = isApplicationCreated() ? getMonitorManager() : nullptr;
        if (monitor) monitor->delayStart(kCapturePauseMs);
    }
    // The cards' replies go back to this requester.
    hostFrameModel().setLastRequester(request);

    const auto head = command.copyPayload(kRcvDataAt, 0);
    const uint16_t port = rawU16(&head[0]);
    const uint8_t target = head[2];
    const uint16_t length = rawU16(&head[4]);
    // The frame carries the data its length names (its row's list).
    const std::span<const uint8_t> payload = payloadOf(command);
    sendToRcv(port, target, kRcvFrameInterval, length ? payload.data() + kRcvDataAt : nullptr, length,
              kRcvFrameInterval);
    return {};
}

}  // namespace devicecmd
