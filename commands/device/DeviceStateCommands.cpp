// The commands that keep the device's own state: login flag and account,
// date and time, chip versions reported by the microcontrollers, USB state,
// audio, automatic brightness.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "commands/device/DeviceCommandHandlers.h"
#include "commands/device/RequestSource.h"
#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "core/CUart.h"
#include "platform/Charset.h"
#include "device/DataBlockCodes.h"
#include "device/CBaseBoard.h"
#include "device/CBasicData.h"
#include "device/CDeviceSecurityInfo.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CMainBoardSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/CVideoSource.h"
#include "fpga/HotBackupFrames.h"
#include "fpga/ModeFrames.h"
#include "fpga/SetParamToFpga.h"
#include "protocol/FrameHexRows.h"

namespace {

// Also the offset of the password: the account fills bytes 0-31 of the 64-byte record and the
// password starts at byte 32.
constexpr size_t kAccountWidth = 32;
constexpr size_t kPasswordWidth = 16;  // kept and compared of the record's 32 bytes of password
constexpr uint8_t kFrontPanelSlot = 0xF8;
constexpr uint8_t kMainBoardSlot = 0xF0;
constexpr uint16_t kPreviewSlot = 0xC0;

CDeviceSimulator& simulator() { return *CDeviceSimulator::getInstance(); }

// The frame with its payload blanked: what these commands carry (accounts,
// passwords, clocks) may have come encrypted and stays out of the log.
void logFrameWithoutPayload(const CHostToArmBaseFrame& command) {
    // Works on a copy, because the handlers still use the frame itself after logging.
    const auto bytes = command.frame()->bytes();
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    // The min covers a frame shorter than its header: the fill then starts at the end of the copy
    // and blanks nothing, instead of starting beyond it.
    std::fill(copy.begin() + std::min<size_t>(command.headerLength(), copy.size()), copy.end(), 0);
    zelvo::logFrameHexRows(copy);
}

// Stops at the first zero byte or at the full width, so a field filled to its last byte needs no
// terminator. The bytes come back unconverted; callers turn them from GB2312 into UTF-8 for the
// log.
std::string fieldText(const uint8_t* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), width));
}

// The channel type and the descriptor must both match. Without the fd >= 0 test, a line that is
// not open (-1) would match a request whose descriptor is also -1.
bool fromLine(const _stFrameWrapper& request, int32_t channelType, int fd) {
    return request.channelType == channelType && fd >= 0 && request.descriptor == fd;
}
bool fromCascadeLine(const _stFrameWrapper& request) {
    CUart* uart = CUart::getUart();
    return uart && fromLine(request, FrameChannelType_MMCTA_UART, uart->getMcuCascadeUartFd());
}
bool fromFrontPanelLine(const _stFrameWrapper& request) {
    CUart* uart = CUart::getUart();
    return uart && fromLine(request, FrameChannelType_FMTA_UART, uart->getFrontKeyUartFd());
}
// The preview application is known by the peer id of its connection, not by a serial line. A
// request without a connection is never taken for it.
bool fromPreviewApplication(const _stFrameWrapper& request) {
    const SRequestSource source = requestSourceOf(request);
    return source.connection && source.connection->peerId == kTcpPeerPreviewBoard;
}

#pragma pack(push, 1)
// Sent as raw bytes, so field order and packing are the wire format. On a little-endian CPU
// mainType goes out as F3 00.
struct SMcuFrameHead {
    uint16_t mainType = 0x00F3;
    uint8_t subCmd = 0;
    uint16_t length = 0;
    uint8_t zero[2] = {};
    uint8_t checksum = 0;
};
static_assert(sizeof(SMcuFrameHead) == 8);

// Offsets: head 0-7, kind 8, time 9-15, zeros 16-23, timeSum 24. mcuTimeFrame sums by these
// numbers, so moving a field means changing its loop too.
struct SMcuTimeFrame {
    SMcuFrameHead head;
    uint8_t kind = 0;  // 0 set the clock, 1 acknowledge an RTC report
    tagSDateTime time{};
    uint8_t zero[8] = {};
    uint8_t timeSum = 0;  // sum of bytes 9-23
};
// Also pins tagSDateTime to 7 bytes: 8 + 1 + 7 + 8 + 1 = 25.
static_assert(sizeof(SMcuTimeFrame) == 25);

// The result stays at its default of 1; setUsbStatus sends the same acknowledgement whether or not
// the status was stored.
struct SUsbAck {
    SMcuFrameHead head;
    uint8_t result = 1;
};
static_assert(sizeof(SUsbAck) == 9);
#pragma pack(pop)

// The 8-bit sum of the whole frame (check byte zero) with bit 7 set.
template <class Frame>
void sealMcuFrame(Frame& frame, uint8_t subCmd) {
    frame.head.subCmd = subCmd;
    frame.head.length = sizeof(Frame);
    // The check byte lies inside the summed range, so it must be zero while the loop runs.
    frame.head.checksum = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof(Frame); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // Call this last, since a later change to the frame would no longer match the sum. For the RTC
    // acknowledgement, F3 + 03 + 19 + 01 is 0x110, cut to 0x10 in 8 bits and sent as 0x90.
    frame.head.checksum = sum | 0x80;
}

FrameWrapperPtr toCascadeLine(const void* bytes, size_t length) {
    auto frame = makeFrameWrapper(true);
    frame->assignData(bytes, length);
    frame->channelType = FrameChannelType_ATMMC_UART;
    CUart* uart = CUart::getUart();
    // With no UART the frame is still built and returned, carrying descriptor -1.
    frame->descriptor = uart ? uart->getMcuCascadeUartFd() : -1;
    frame->debug = "localProcess";
    return frame;
}

// A null time leaves the time bytes and timeSum at zero, which is the form of the acknowledgement
// (kind 1). Setting the clock (kind 0) passes a time.
FrameWrapperPtr mcuTimeFrame(uint8_t kind, const tagSDateTime* time) {
    SMcuTimeFrame frame;
    frame.kind = kind;
    if (time) {
        frame.time = *time;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
        uint8_t sum = 0;
        // Covers the time and the eight zero bytes after it, but neither kind (byte 8) nor timeSum
        // itself (byte 24).
        for (size_t i = 9; i < 24; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
        frame.timeSum = sum;
    }
    // Must come after timeSum is filled in, because the frame checksum counts that byte as well.
    sealMcuFrame(frame, 3);
    return toCascadeLine(&frame, sizeof frame);
}

}  // namespace

namespace devicecmd {

std::list<FrameWrapperPtr> setDeviceLoginFlag(CHostToArmBaseFrame& command) {
    const auto payload = command.copyPayload(16, 0);
    logFrameWithoutPayload(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SSetDeviceLoginFlag bNeedLogIn={}", command.getClassName(), payload[0]);
    // Saves and uploads only when the setter returns true; otherwise the command ends with its log
    // lines.
    if (helper().getDeviceSecurityInfo().setDeviceLoginFlag(payload[0]))
        group00(command).saveSecurityParamAndUploadBlocks({DB_ProcessorBasicInfo});
    return {};
}

std::list<FrameWrapperPtr> setUserAccountPassword(CHostToArmBaseFrame& command) {
    const auto payload = command.copyPayload(64, 0);
    logFrameWithoutPayload(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SSetDeviceUserAccountPassword account={},password=<hidden>",
                      command.getClassName(),
                      zelvo::gb2312ToUtf8(fieldText(payload.data(), kAccountWidth)));
    // Of the 32 password bytes only the first 16, payload bytes 32-47, are passed on. Verification
    // uses the same widths; changing one handler alone would make the two disagree about the same
    // password.
    if (helper().getDeviceSecurityInfo().setUserAccountPassword(payload.data(), kAccountWidth,
                                                                payload.data() + kAccountWidth, kPasswordWidth))
        group00(command).saveSecurityParamAndUploadBlocks({DB_ProcessorBasicInfo});
    return {};
}

// Takes the same 64-byte record as setUserAccountPassword, but saves and uploads nothing, and the
// call's outcome is not read here.
std::list<FrameWrapperPtr> verifyUserAccountPassword(CHostToArmBaseFrame& command) {
    const auto payload = command.copyPayload(64, 0);
    logFrameWithoutPayload(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: SVerifyDeviceUserAccountPassword account={},password=<hidden>",
                      command.getClassName(),
                      zelvo::gb2312ToUtf8(fieldText(payload.data(), kAccountWidth)));
    helper().getDeviceSecurityInfo().verifyUserAccountPassword(payload.data(), kAccountWidth,
                                                               payload.data() + kAccountWidth, kPasswordWidth);
    return {};
}

std::list<FrameWrapperPtr> setCurrentTime(CHostToArmBaseFrame& command) {
    tagSDateTime time{};
    zelvo::ByteReader(command.copyPayload(sizeof time, 0)).read(time);
    logFrameWithoutPayload(command);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}:SSetCurrentTime dateY={},dataM={},dataD={},timeH={},timeM={},timeS={}",
                      command.getClassName(),
                      +time.year, +time.month, +time.day, +time.hour, +time.minute, +time.second);
    // 0: the time held already, or refused; -1: a clock refused it (logged).
    if (helper().getDeviceSecurityInfo().setCurrentTime(time, true) != 1) return {};
    // Built only once the time has been accepted, so the MCU is not sent a time the device turned
    // down. The frame is addressed to the cascade line, not to the requester.
    std::list<FrameWrapperPtr> results{mcuTimeFrame(0, &time)};
    group00(command).saveSecurityParamAndUploadBlocks({DB_ProcessorBasicInfo});
    return results;
}

std::list<FrameWrapperPtr> reportRtcTime(CHostToArmBaseFrame& command) {
    const auto payload = command.copyPayload(17, 0);
    tagSDateTime time{};
    // The time sits in payload bytes 1-7, behind a leading byte that is skipped. It is read before
    // the source check only so that the debug line can show it.
    zelvo::ByteReader(std::span<const uint8_t>(payload).subspan(1, sizeof time)).read(time);
    spdlog::debug("CHostToArmFrame004601 : get rtc info {}-{}-{} {}:{}:{}", +time.year, +time.month, +time.day,
                  +time.hour, +time.minute, +time.second);
    // The clock report is the main-board MCU's; a host cannot set the clocks through it.
    if (!fromCascadeLine(*command.frame())) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: RTC report from channel {} ignored", command.getClassName(),
                          command.frame()->channelType);
        return {};
    }
    helper().getDeviceSecurityInfo().setRtcInfoTime(time, true);
    // Returned only for a report from the cascade line; the kind 1 frame carries no time.
    return {mcuTimeFrame(1, nullptr)};
}

// Byte 0 of the payload picks the board. Each accepted case checks where the report came from,
// fetches the board, rebuilds the report as a 32-byte record in r, stores it and uploads the
// version block if the store reports a change. A report from the wrong line or for an absent board
// ends without an answer.
std::list<FrameWrapperPtr> reportChipVersion(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(32, 0);
    spdlog::debug("CHostToArmFrame004100 : info updating");
    zelvo::logFrameHexRows(command.frame()->bytes());
    // Little-endian and used only in the log line: bytes 34 12 read as 0x1234, or 4660. The stored
    // record takes its bytes from p directly.
    const uint16_t svn = static_cast<uint16_t>(p[9] | p[10] << 8);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{}: chipType={} fpgaIdx:{}, flag=0b:{:08b} mainVer={} subVer={} svn={}",
                      command.getClassName(),
                      p[0], p[1], p[2], p[7], p[8], svn);
    const _stFrameWrapper& request = *command.frame();
    CDeviceSimulator& device = simulator();
    // Starts at zero, so a byte that a case neither copies nor sets is stored as 0.
    std::array<uint8_t, 32> r{};
    // True only when updateChipVersion returns 1; uploads and the MCU answers hang on it. The
    // record is laid over tagSChipVersionInfo byte for byte, so that type must not grow past 32
    // bytes.
    auto store = [&](CBaseBoard& board) {
        tagSChipVersionInfo info{};
        std::memcpy(&info, r.data(), sizeof info);
        return board.updateChipVersion(info) == 1;
    };
    auto uploadVersion = [&](uint16_t slot, uint8_t boardType) {
        group00(command).uploadPreviewBoardBlocks(slot, boardType, {DB_VersionInfo});
    };
    // Both ends are inclusive and offsets stay the same: copy(2, 5) moves p[2] to p[5] into r[2]
    // to r[5].
    auto copy = [&](size_t from, size_t to) { std::copy(p.begin() + from, p.begin() + to + 1, r.begin() + from); };

    switch (p[0]) {
        case 2:
        case 9: {
            // Keys report on the front-panel line; kind 2 also marks the panel present.
            if (!fromFrontPanelLine(request)) break;
            CBaseBoard* panel = device.getFrontPanel(false);
            if (!panel) break;
            spdlog::debug(p[0] == 2 ? "CHostToArmFrame004100 : front panel info updating"
                                    : "CHostToArmFrame004100 : keyBoard info updating");
            panel->updateBoardInfo(kFrontPanelSlot, kFrontPanelSlot, 3, 1);
            // Kinds 2 and 9 are both stored with type 2; since the copy starts at byte 1, the
            // reported index is kept.
            r[0] = 2;
            copy(1, 21);
            const bool changed = store(*panel);
            // Set on each accepted kind 2 report, even when the version has not changed.
            if (p[0] == 2) helper().getProcessorParam().setFrontPanelInfoReady(1);
            if (changed) uploadVersion(kFrontPanelSlot, kFrontPanelSlot);
            // Only a changed key board version is answered. The UART pointer needs no test here,
            // as fromFrontPanelLine has already failed if there is none.
            if (changed && p[0] == 9) CUart::getUart()->answerSTM32(1, 1);
            break;
        }
        case 1: {
            if (!fromCascadeLine(request)) break;
            CBaseBoard* main = device.getMainBoard(true);
            if (!main) break;
            spdlog::debug("CHostToArmFrame004100 : mainBoard mcu info updating");
            main->updateBoardInfo(kMainBoardSlot, kMainBoardSlot, 1, 1);
            r[0] = 2;
            // Starts at 2, so r[1] stays 0 whatever index the MCU reported.
            copy(2, 21);
            if (store(*main)) {
                uploadVersion(kMainBoardSlot, kMainBoardSlot);
                CUart::getUart()->answerSTM32(0, 1);
            }
            break;
        }
        case 6:
        case 10: {
            if (!fromCascadeLine(request)) break;
            CBaseBoard* main = device.getMainBoard(true);
            if (!main) break;
            // Kinds 6, 10 and 5 all become type 3 and are told apart by r[1], which is 1, 3 and 2
            // in that order.
            r[0] = 3;
            if (p[0] == 6) {
                r[1] = 1;
                copy(2, 5);
                copy(7, 21);
                r[6] = 1;
                r[22] = 1;
                // From here the source runs one byte behind: r[22] is a fixed 1, so p[22] and
                // p[23] land in r[23] and r[24].
                r[23] = p[22];
                r[24] = p[23];
            } else {
                r[1] = 3;
                // Bytes 4 to 6 of the report are not taken: r[4] and r[6] are set to 1 and r[5]
                // stays 0. The preview case below does the same.
                copy(2, 3);
                copy(7, 21);
                r[4] = 1;
                r[6] = 1;
            }
            if (store(*main)) uploadVersion(kMainBoardSlot, main->getBoardType());
            break;
        }
        case 5: {
            // The only kind accepted from two sources, the cascade line or the preview
            // application's connection.
            if (!fromCascadeLine(request) && !fromPreviewApplication(request)) break;
            CBaseBoard* preview = device.getPreviewBoard(true);
            if (!preview) break;
            r[0] = 3;
            r[1] = 2;
            copy(2, 3);
            copy(7, 21);
            r[4] = 1;
            r[6] = 1;
            if (store(*preview)) uploadVersion(kPreviewSlot, preview->getBoardType());
            // Not tied to a version change: each accepted report pushes the preview parameters
            // again, provided the device parameters are ready.
            if (helper().isDeviceParamReady())
                SetParamToFpga(getPreviewParamTypes(), {}, 0, false);
            ZELVO_LOG_LIMITED(spdlog::level::info, "set preview rk version done!");
            break;
        }
        default:
            break;
    }
    return {};
}

std::list<FrameWrapperPtr> setUsbStatus(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(12, 0);
    ZELVO_LOG_LIMITED(spdlog::level::info, "CHostToArmFrame004200 : get usb status up:{} down:{}", p[0], p[1]);
    if (helper().getProcessorParam().setUsbStatus(p[0], p[1]))
        command.saveBasicParamAndUploadBlocks({DB_ProcessorBasicInfo});
    // Sent even when the status was not stored; only the save above depends on the setter.
    SUsbAck ack;
    sealMcuFrame(ack, 2);
    return {toCascadeLine(&ack, sizeof ack)};
}

std::list<FrameWrapperPtr> setAudioSource(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(7, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    tagSVideoId source{};
    // Byte 0 is the audio type and the 6-byte input address follows it, which makes up the 7 bytes
    // copied.
    zelvo::ByteReader(std::span<const uint8_t>(p).subspan(1)).read(source);
    ZELVO_LOG_LIMITED(spdlog::level::info, "type={},input slot = {},bType = {},vType = {},vIdx= {}", p[0], source.slot,
                      source.boardType,
                      source.videoType, source.videoIdx);
    // When the setter returns false, nothing is sent, saved or uploaded; the volume handler
    // follows the same rule.
    if (!helper().getProcessorParam().setAudioSource(p[0], source)) return {};
    sendAudioChoice();
    command.saveBasicParamAndUploadBlocks({DB_Audio});
    return {};
}

std::list<FrameWrapperPtr> setAudioVolume(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(20, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    ZELVO_LOG_LIMITED(spdlog::level::info, "speaker = {},headphone = {}", p[0], p[2]);
    // Of the 20 bytes copied only two are used: byte 0 for the speaker and byte 2 for the
    // headphone.
    if (!helper().getProcessorParam().setAudioVolume(p[0], p[2])) return {};
    command.saveBasicParamAndUploadBlocks({DB_Audio});
    sendAudioVolume();
    return {};
}

std::list<FrameWrapperPtr> setAutoBrightness(CHostToArmBaseFrame& command) {
    const auto p = command.copyPayload(2, 0);
    zelvo::logFrameHexRows(command.frame()->bytes());
    ZELVO_LOG_LIMITED(spdlog::level::info, "enable={},bright = {}", p[0], p[1]);
    // Saved here too, so the setting survives a restart.
    if (!helper().getProcessorParam().setAutoBright(static_cast<uint16_t>(p[0] | p[1] << 8))) return {};
    // The block list is empty: this call is made for the save and names no block to upload.
    command.saveBasicParamAndUploadBlocks({});
    // Takes no argument, so it has to run after setAutoBright has put the new value in the
    // processor parameters.
    setAutoBright();
    return {};
}

}  // namespace devicecmd
