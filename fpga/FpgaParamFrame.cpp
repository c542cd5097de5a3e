/*
 * Turns parameter requests into frame wrappers and passes them to the frame dispatcher. A builder
 * calls initParamFrame first, since that clears the record and writes the header, then sets its
 * own bytes through the putPayload functions, and last either sends the record or collects
 * wrappers in a list. Batch starts and ends share an atomic counter plus a per-thread stack of
 * open numbers, which is how an end finds its start. Board detection steps through the status
 * parts using an index kept here between calls.
 */
#include "fpga/FpgaParamFrame.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/ByteWriter.h"
#include "core/ApplicationParts.h"
#include "core/CFpgaRawLink.h"
#include "core/CFrameDispatcher.h"
#include "device/BoardTypes.h"
#include "device/COutputGroup.h"
#include "fpga/COutputBaseFrame.h"
#include "fpga/COutputSerialFrame.h"

namespace {

constexpr uint8_t kBatchStart = 0x48;
constexpr uint8_t kBatchEnd = 0x49;
constexpr uint8_t kDetectAllBoards = 0x09;
constexpr uint8_t kDetectOneBoard = 0x07;
constexpr int32_t kControlMcuVideo = 5;
// Holds the batch number at bytes 19-20; the remaining bytes after the command stay 0.
constexpr size_t kBatchPayload = 24;
constexpr size_t kDetectPayload = 25;
constexpr size_t kInvalidPayload = 1418;
constexpr int kInvalidFrames = 256;
// Starts whose end never comes (an abandoned list) are forgotten beyond this.
constexpr size_t kMaxOpenBatches = 32;

std::atomic<uint32_t> g_batchCounter{0};
// Batch numbers reserved by starts on this thread whose end is not built yet.
thread_local std::vector<uint32_t> t_openBatches;

// Starts at 1 so that the detection index stays at 0 until a report has told the real number of
// parts.
std::atomic<int32_t> g_statusPartCount{1};
std::atomic<uint16_t> g_statusPartIndex{0};

// payloadLen is a plain 16-bit field that anyone can set, so it is capped here before it is used
// as a copy length from the fixed payload array.
size_t payloadLength(const tagSFrame& frame) { return std::min<size_t>(frame.payloadLen, kParamFramePayloadMax); }

// Copies the request into a new wrapper, so the caller's stack record may go away afterwards. The
// channel is the caller's choice, because the sending and the collecting path pick it differently.
FrameWrapperPtr makeParamWrapper(const tagSFrame& frame, const std::string& debug, int32_t channelType) {
    auto wrapper = makeFrameWrapper(true);
    const size_t len = payloadLength(frame);
    if (channelType == FrameChannelType_ATF_LAN) {
        // Room for the LAN header plus at least 32 payload bytes: a 24-byte batch payload takes 32
        // + 32 = 64 bytes, a 278-byte page frame 278 + 32 = 310.
        wrapper->allocData(std::max(len, kLanFrameHeaderSize) + kLanFrameHeaderSize);
        CFpgaRawLink::getInstance().getLanFrameHeader(wrapper->data.get());
        std::memcpy(wrapper->data.get() + kLanFrameHeaderSize, frame.payload, len);
    } else {
        wrapper->assignData(frame.payload, len);
    }
    wrapper->channelType = channelType;
    wrapper->slot = frame.slot;
    wrapper->boardType = frame.boardType;
    // This clears the chip index in the wrapper alone; byte 7 of the payload header still carries
    // the one from the target.
    wrapper->chipIdx = isMainOrBackBoardType(frame.boardType) ? frame.chipIdx : 0;
    wrapper->interval = static_cast<uint32_t>(frame.interval);
    wrapper->controlType = frame.controlType;
    wrapper->queueHint = frame.queueHint;
    wrapper->debug = debug;
    return wrapper;
}

CFrameDispatcher& dispatcher() { return *getFrameDispatcher(); }

// Gives every frame of the call the same number, so all groups of one batch match. Mode 0 makes
// them raw Ethernet frames, the kind lanBatchFrameOf can recognise later.
std::vector<FrameWrapperPtr> batchFrames(const std::vector<COutputGroup*>& groups, uint8_t command, uint32_t number,
                                         const char* debug) {
    std::vector<FrameWrapperPtr> frames;
    frames.reserve(groups.size());
    for (const COutputGroup* group : groups) {
        tagSFrame frame;
        SParamFrameTarget target;
        target.groupFlag = group ? 1 : 0;
        target.groupIdx = group ? group->getGroupIdx() : 0;
        initParamFrame(frame, target, command, kBatchPayload, 0);
        // The counter has 32 bits but the frame 16, so the number wraps: 65537 is sent as 1.
        putPayloadU16(frame, 19, static_cast<uint16_t>(number));
        frames.push_back(sendSFrameWrapper_ex(frame, debug));
    }
    return frames;
}

}  // namespace

void initParamFrame(tagSFrame& frame, const SParamFrameTarget& target, uint8_t command, size_t payloadLen,
                    int32_t mode) {
    // Builders write just the bytes they need and count on all others being 0, so this must come
    // before any other write to the record.
    std::memset(&frame, 0, sizeof frame);
    // The lower bound of 17 keeps the command byte inside the payload and the body length below at
    // 1 or more.
    payloadLen = std::clamp<size_t>(payloadLen, kParamFrameHeaderSize + 1, kParamFramePayloadMax);
    frame.slot = target.slot;
    frame.boardType = target.boardType;
    frame.chipIdx = target.chipIdx;
    frame.interval = 0;
    frame.mode = mode;
    frame.queueHint = 1;
    frame.controlType = FrameControlType_UNKNOWN;
    frame.payloadLen = static_cast<uint16_t>(payloadLen);

    putPayloadU8(frame, 0, 1);
    putPayloadU16(frame, 1, target.slot);
    putPayloadU8(frame, 3, target.byte3);
    putPayloadU8(frame, 4, target.groupFlag);
    putPayloadU8(frame, 5, target.groupIdx);
    putPayloadU8(frame, 6, target.boardType);
    putPayloadU8(frame, 7, target.chipIdx);
    // The body length counts the command byte but not the header: a 278-byte payload gives 262.
    putPayloadU16(frame, 14, static_cast<uint16_t>(payloadLen - kParamFrameHeaderSize));
    putPayloadU8(frame, kParamFrameHeaderSize, command);
}

void putPayloadU8(tagSFrame& frame, size_t offset, uint8_t value) { putPayloadBytes(frame, offset, &value, 1); }

void putPayloadU16(tagSFrame& frame, size_t offset, uint16_t value) {
    uint8_t bytes[2];
    zelvo::putLe16(bytes, value);
    putPayloadBytes(frame, offset, bytes, sizeof bytes);
}

void putPayloadU32(tagSFrame& frame, size_t offset, uint32_t value) {
    uint8_t bytes[4];
    zelvo::putLe32(bytes, value);
    putPayloadBytes(frame, offset, bytes, sizeof bytes);
}

// All payload writes end up here, so this is the one bounds check. The limit is the size of the
// array, not the frame's payloadLen: bytes written beyond payloadLen are stored but not sent, so a
// builder must ask initParamFrame for enough length.
void putPayloadBytes(tagSFrame& frame, size_t offset, const void* data, size_t len) {
    // The offset is tested first so that the subtraction cannot wrap below zero. Two bytes at
    // offset 3455 are refused, since one byte is left there.
    if (!data || offset > kParamFramePayloadMax || len > kParamFramePayloadMax - offset) {
        spdlog::error("{}: {} bytes at offset {} do not fit the payload", __func__, len, offset);
        return;
    }
    std::memcpy(frame.payload + offset, data, len);
}

void sendSFrameWrapper(const tagSFrame& frame, const std::string& debug) {
    int32_t channelType = FrameChannelType_ATF_LAN;
    // A control type outranks the mode: control type 5 goes to the MCU video line whether the mode
    // is 0 or 1, and SPI is left for mode 1 without a control type.
    if (frame.mode == 1 || frame.controlType != FrameControlType_UNKNOWN) {
        if (frame.controlType == FrameControlType_UNKNOWN)
            channelType = FrameChannelType_ATF_SPI;
        else if (frame.controlType == kControlMcuVideo)
            channelType = FrameChannelType_ATMMV_UART;
        else
            channelType = FrameChannelType_UNKNOW;
    }
    dispatcher().sendRawFrame(makeParamWrapper(frame, debug, channelType));
}

FrameWrapperPtr sendSFrameWrapper_ex(const tagSFrame& frame, const std::string& debug) {
    return makeParamWrapper(frame, debug, frame.mode == 1 ? FrameChannelType_ATF_SPI : FrameChannelType_ATF_LAN);
}

void sendFrameList(const std::vector<FrameWrapperPtr>& frames) {
    if (frames.empty()) return;
    if (frames.size() == 1) {
        dispatcher().sendRawFrame(frames.front());
        return;
    }
    postOutputFrame(std::make_shared<COutputSerialFrame>(frames));
}

void postOutputFrame(const std::shared_ptr<COutputBaseFrame>& frame) {
    if (frame) dispatcher().sendOutputFrame(frame);
}

// Must run on the thread that later builds the end. A number is reserved and remembered even when
// the group list is empty and no frame results.
std::vector<FrameWrapperPtr> setBatchStart_ex(const std::vector<COutputGroup*>& groups) {
    const uint32_t number = g_batchCounter.fetch_add(1);
    // The oldest entry goes first, as the most recent starts are the ones whose ends may still
    // come.
    if (t_openBatches.size() >= kMaxOpenBatches) t_openBatches.erase(t_openBatches.begin());
    t_openBatches.push_back(number);
    return batchFrames(groups, kBatchStart, number, "setBatchStart_ex");
}

std::vector<FrameWrapperPtr> setBatchEnd_ex(const std::vector<COutputGroup*>& groups) {
    uint32_t number;
    if (!t_openBatches.empty()) {
        // Taking the newest number makes batches nest: starts 7 and 8 are closed by ends 8 and
        // then 7.
        number = t_openBatches.back();
        t_openBatches.pop_back();
    } else {
        number = g_batchCounter.fetch_add(1);
    }
    return batchFrames(groups, kBatchEnd, number, "setBatchEnd_ex");
}

uint32_t getBatchCounter() { return g_batchCounter.load(); }

// Reads a finished wrapper back, so its offsets must follow the layout batchFrames writes: the
// command at 32 + 16 = 48 and the number at 32 + 19 = 51.
std::optional<SLanBatchFrame> lanBatchFrameOf(const _stFrameWrapper& wrapper) {
    constexpr size_t kCommandAt = kLanFrameHeaderSize + kParamFrameHeaderSize;
    constexpr size_t kNumberAt = kLanFrameHeaderSize + 19;
    // The size test guarantees 32 + 24 = 56 bytes, which covers every index read below.
    if (wrapper.channelType != FrameChannelType_ATF_LAN || !wrapper.data ||
        wrapper.bufferSize < static_cast<int64_t>(kLanFrameHeaderSize + kBatchPayload))
        return std::nullopt;
    const uint8_t* bytes = wrapper.data.get();
    // The first payload byte is the 1 that initParamFrame writes; together with the command byte
    // it tells a batch frame from other raw Ethernet traffic.
    if (bytes[kLanFrameHeaderSize] != 1 || (bytes[kCommandAt] != kBatchStart && bytes[kCommandAt] != kBatchEnd))
        return std::nullopt;
    SLanBatchFrame batch;
    batch.start = bytes[kCommandAt] == kBatchStart;
    // Low byte first, the reverse of putPayloadU16: bytes 0x34 0x12 give 0x1234.
    batch.number = static_cast<uint16_t>(bytes[kNumberAt] | bytes[kNumberAt + 1] << 8);
    batch.numberOffset = kNumberAt;
    return batch;
}

void detectAllBoardInfo() {
    const uint16_t index = g_statusPartIndex.load(std::memory_order_relaxed);
    tagSFrame frame;
    initParamFrame(frame, SParamFrameTarget{}, kDetectAllBoards, kDetectPayload, 1);
    putPayloadU8(frame, 18, static_cast<uint8_t>(index));
    putPayloadU8(frame, 19, 1);
    putPayloadU16(frame, 20, 1000);
    // Sent ten times a second: the frame's name is built once.
    static const std::string kDebug = "detectAllBoardInfo";
    sendSFrameWrapper(frame, kDebug);

    // With three parts the index runs 0, 1, 2, 0. Comparing against the current count also brings
    // it back to 0 when the count has shrunk, or is 0 or negative.
    const int32_t next = int32_t(index) + 1;
    g_statusPartIndex.store(next < g_statusPartCount.load() ? static_cast<uint16_t>(next) : 0,
                            std::memory_order_relaxed);
}

void detectOneBoardInfo(uint8_t boardIndex) {
    tagSFrame frame;
    initParamFrame(frame, SParamFrameTarget{}, kDetectOneBoard, kDetectPayload, 1);
    // Moves the frame from SPI to the MCU video line, although mode 1 was set just above.
    frame.controlType = kControlMcuVideo;
    putPayloadU8(frame, 18, boardIndex);
    static const std::string kDebug = "detectOneBoardInfo";
    sendSFrameWrapper(frame, kDebug);
}

void setStatusPartCount(int32_t count) { g_statusPartCount.store(count); }

int32_t getStatusPartCount() { return g_statusPartCount.load(); }

// The record is filled once and wrapped 256 times. Its header is written as usual, and command 0
// leaves the whole body zero; with the LAN header each wrapper holds 1450 bytes.
std::vector<FrameWrapperPtr> setInvalidFrame() {
    tagSFrame frame;
    initParamFrame(frame, SParamFrameTarget{}, 0, kInvalidPayload, 0);
    std::vector<FrameWrapperPtr> frames;
    frames.reserve(kInvalidFrames);
    for (int i = 0; i < kInvalidFrames; ++i) frames.push_back(sendSFrameWrapper_ex(frame, "setInvalidFrame"));
    return frames;
}
