// Arbitrary bytes through the host side: TCP framing, split-part joining,
// header parsing (addressing, checksum, protected payloads) and the handler
// services. Input: one mode byte, then a TCP byte stream. The mode byte picks
// the device state (firmware upgrade, cascade link, not ready), the link (TCP, UDP,
// cascade line, front panel) and two connections. The whole stream is also
// handed over as one UDP datagram.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <span>

#include "core/TcpFrameCutter.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CHtaParser.h"
#include "protocol/HostFrameModel.h"
#include "protocol/HostGroupFrames.h"

namespace {

class FuzzModel : public IHostFrameModel {
public:
    bool isDeviceParamReady() override { return ready; }
    bool isFirmwareUpgrading() override { return upgrading; }
    bool isCascadeLinkUp() override { return cascadeUp; }
    void setLastRequester(const _stFrameWrapper& request) override { lastChannel = request.channelType; }
    bool ready = true;
    bool upgrading = false;
    bool cascadeUp = false;
    int32_t lastChannel = -1;
};

// Uses every payload accessor a handler has, then keeps its results local.
class FuzzCommand : public CHostToArmFrame00 {
public:
    using CHostToArmFrame00::CHostToArmFrame00;
    std::list<FrameWrapperPtr> localProcess() override {
        auto payload = copyPayload(64, subCmd());
        auto buffer = copyPayloadToBuffer(48, payload[0], payload[1]);
        sink ^= buffer[47];
        send(host_answer_immediately(payload[2], payload[3], payload.data(), payload[4]));
        return {host_answer_immediately(1, 2)};
    }
    // A forwarded frame is the received one, which may be shorter than a header.
    void send(FrameWrapperPtr result) override {
        if (result && result->bytes().size() > 7) sink ^= result->bytes()[7];
    }
    static inline uint8_t sink = 0;
};

class NotReadyCommand : public FuzzCommand {
public:
    using FuzzCommand::FuzzCommand;
    bool ready() override { return false; }
};

FuzzModel g_model;

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    setHostFrameModel(&g_model);
    for (const char* name : {"CHostToArmFrame040205", "CHostToArmFrame001200", "CHostToArmFrame001300",
                             "CHostToArmFrame001400", "CHostToArmFrame001600", "CHostToArmFrame00eb00",
                             "CHostToArmFrame999900", "CHostToArmFrame100200"})
        registerClassCreator(name, &zelvo::detail::createObject<FuzzCommand>);
    registerClassCreator("CHostToArmFrame000100", &zelvo::detail::createObject<NotReadyCommand>);
    return true;
}

const int32_t kChannels[] = {FrameChannelType_HTA_LAN, FrameChannelType_HTA_LAN, FrameChannelType_MMCTA_UART,
                             FrameChannelType_FMTA_UART};

void parseOne(std::span<const uint8_t> bytes, int32_t channel, uint64_t connection) {
    auto frame = makeFrameWrapper();
    frame->channelType = channel;
    frame->setPeer(connection);
    frame->assignData(bytes.data(), bytes.size());
    CHtaParser::getInstance()->parse(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    g_model.upgrading = mode & 0x01;
    g_model.cascadeUp = mode & 0x02;
    g_model.ready = !(mode & 0x40);
    const int32_t channel = kChannels[(mode >> 2) & 0x03];
    std::span<const uint8_t> stream(data + 1, size - 1);

    // The TCP road: cut frames as the host port does; a bad length ends the
    // connection, so nothing after it runs.
    size_t offset = 0;
    uint64_t connection = 1 + ((mode >> 4) & 0x01);
    while (offset < stream.size()) {
        auto rest = stream.subspan(offset);
        auto cut = zelvo::cutTcpFrames(rest, [&](zelvo::ETcpCut kind, std::span<const uint8_t> piece) {
            if (kind == zelvo::ETcpCut::Frame) parseOne(piece, channel, connection);
        });
        if (cut.badLength) {
            break;
        } else if (cut.consumed == 0) {
            break;  // an incomplete frame waits for bytes that never come
        } else {
            offset += cut.consumed;
        }
        if (mode & 0x20) connection ^= 3;  // interleave two connections
    }

    // The UDP road: the stream as one datagram from a sender of its own.
    if (!stream.empty()) parseOne(stream, FrameChannelType_HTA_LAN, 0x1000 + mode);
    return 0;
}
