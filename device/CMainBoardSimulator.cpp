/*
 * Turns the main board's raw answer bytes into typed state and feeds one sensor entry from the
 * system-on-chip's thermal file. parseBoardAnswer spreads an answer over three places: the board's
 * own fields, the shared processor parameters, and output group 0 with its double-canvas partner.
 * Its return value reflects changes in the processor parameters and group 0; a changed slot
 * summary is only logged. Temperature is read once at construction and again each time
 * getRefreshedSensorInfo is called.
 */
#include "device/CMainBoardSimulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/LogRateLimit.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "platform/DeviceRoot.h"

int16_t getRkChipTemperature() {
    const std::string path = platform::devicePath(CMainBoardSimulator::kThermalFile);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "getRkChipTemperature open file fail");
        return 0;
    }
    char buf[10];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (n < 0) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "getRkChipTemperature read file fail");
        return 0;
    }
    // Parse only the bytes actually read: the buffer carries no terminator.
    ssize_t i = 0;
    bool negative = false;
    // The increment steps past either sign, but only '-' makes the value negative.
    if (i < n && (buf[i] == '-' || buf[i] == '+')) negative = buf[i++] == '-';
    long value = 0;
    // Stops at the first non-digit, such as the trailing newline; a read without digits yields 0,
    // the same as a failed read.
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) value = value * 10 + (buf[i] - '0');
    // For example 45678 becomes 4567; the remainder is dropped, not rounded.
    value /= 10;  // thousandths of a degree -> hundredths
    if (negative) value = -value;
    // Clamping keeps an out-of-range reading at the limit, where a bare cast would wrap it to an
    // unrelated temperature.
    return static_cast<int16_t>(std::clamp<long>(value, INT16_MIN, INT16_MAX));
}

CMainBoardSimulator::CMainBoardSimulator(uint16_t slot, uint8_t boardType, uint8_t boardSet) {
    spdlog::info("CMainBoardSimulator constructed");
    updateBoardInfo(slot, boardType, boardSet, 1);
    m_disabled = slot != 0xF0;
    addChipListEntry(0, 0, 3);
    addChipListEntry(0, 0, 2);
    addChipListEntry(0, 1, 3);
    addChipListEntry(0, 2, 3);
    addChipListEntry(0, 0, 1);
    refreshChipTemperature();
    tagSChipVersionInfo own{};
    own.chipType = 3;
    own.version16 = 1;
    own.version8 = 1;
    own.versionB = 1;
    own.word9 = 0x7570;
    own.word16 = 0x1400;  // bytes 16-19 hold the 32-bit value 0x1400
    updateChipVersion(own);
}

void CMainBoardSimulator::refreshChipTemperature() {
    const int16_t t = getRkChipTemperature();
    tagSBoardSensorInfo info{};
    info.kind = 3;
    info.index = 0;
    // The stored value is a magnitude, so state carries what is left of the sign: -500 is stored
    // as 500 with state 3. Zero, and therefore a failed read, also gives state 3.
    info.state = t >= 1 ? 1 : 3;
    info.value = static_cast<uint16_t>(std::abs(int(t)));
    updateSensorInfo(info);
}

std::optional<tagSBoardSensorInfo> CMainBoardSimulator::getRefreshedSensorInfo(size_t pos) {
    refreshChipTemperature();
    return getSensorInfo(pos);
}

int CMainBoardSimulator::parseBoardAnswer(const tagSBoardAnswer& a) {
    // An answer from another board type or chip changes nothing and reports no change.
    if (a.boardType != 0xF0 || a.chipIdx != 0) return 0;

    tagSBoardSlotInfo info{};
    // The input count arrives one short, like the input end. Raw count 3, start 0 and end 2 become
    // count 4 and end 3, and the span 3 - 0 + 1 matches.
    info.inputBoardCntFpga = static_cast<uint16_t>(a.u16(34) + 1);
    info.inputBoardSlotStartFpga = a.u16(36);
    info.inputBoardSlotEndFpga = static_cast<uint16_t>(a.u16(38) + 1);
    info.outputBoardCntFpga = a.u16(40);
    info.outputBoardSlotStartFpga = a.u16(42);
    info.outputBoardSlotEndFpga = a.u16(44);
    // The FPGA sends the input end one below the last input slot; stored, both
    // ends are slots of the range.
    const uint16_t inSpan = static_cast<uint16_t>(info.inputBoardSlotEndFpga - info.inputBoardSlotStartFpga + 1);
    // Output values are used as sent. The cast keeps the sum in 16 bits, so an empty range such as
    // start 5, end 4 gives span 0 and agrees with count 0.
    const uint16_t outSpan = static_cast<uint16_t>(info.outputBoardSlotEndFpga - info.outputBoardSlotStartFpga + 1);
    if (inSpan != info.inputBoardCntFpga || outSpan != info.outputBoardCntFpga) {
        spdlog::debug("inCnt={} inStart={} inEnd={} outCnt={} outStart={} outEnd={}", +info.inputBoardCntFpga,
                      +info.inputBoardSlotStartFpga, +info.inputBoardSlotEndFpga, +info.outputBoardCntFpga,
                      +info.outputBoardSlotStartFpga, +info.outputBoardSlotEndFpga);
        spdlog::error("fpga answer main board info error!");
        // A contradictory summary is zeroed as a whole, replacing the previous one; the rest of
        // the answer is still parsed.
        info = {};
    }
    // The struct is packed, so no padding bytes can make equal summaries differ.
    if (std::memcmp(&info, &m_slotInfo, sizeof(info)) != 0) {
        m_slotInfo = info;
        spdlog::info("MainBoard Summary info changed");
    }

    if (isUsable()) {
        m_reportedCount = static_cast<uint8_t>(std::min<uint16_t>(a.u16(32), 6));
        m_autoBright = static_cast<uint16_t>(a.u8(47) | a.u8(48) << 8);
        // Zero in byte 64 leaves the previous pair in place, initially 6 and 1.
        if (a.u8(64) != 0) {
            m_pairWord = a.u8(64);
            m_pairByte = a.u8(65);
        }
        const uint8_t state = a.u8(46);
        // Bit 1 takes precedence: 3 gives 2, 1 gives 1, and 4 or 5 gives 0.
        m_stateFlag = (state & 2) ? 2 : (state == 1 ? 1 : 0);
    }

    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    CBasicData& basic = helper->getProcessorParam();
    const uint8_t syncFlag = a.u8(55);
    const uint32_t fpgaPeriod = a.u32(56);
    // A period of 2500000 gives 50 Hz; the zero test also prevents a division by zero.
    const float rate = (syncFlag && fpgaPeriod) ? static_cast<float>(125000000.0 / fpgaPeriod) : 0.0f;
    int result = basic.setFpgaVsyncInfo(syncFlag, rate);
    const int kindChanged = basic.setActiveOutputBoardKind(a.u8(49) & 1);
    result |= kindChanged;
    if (kindChanged) modelServices().publishBoardChange();

    // Cleared before the twelve records are added, so each answer replaces the old set instead of
    // growing it.
    helper->clearFpgaLayerRecords();
    for (size_t base : {size_t(98), size_t(182)}) {
        for (size_t i = 0; i < 6; ++i) {
            tagSFpgaLayerRecord rec{};
            a.copyOut(base + 7 * i, &rec, sizeof(rec));
            helper->addFpgaLayerRecord(rec);
        }
    }
    spdlog::debug("fpga work time {}", a.u32(279));

    if (COutputGroup* group0 = helper->getOutputGroup(0)) {
        COutputGroup* pair = nullptr;
        uint8_t pairIdx = 0;
        if (group0->getDoubleCanvasMapCanvas(pairIdx)) pair = helper->getOutputGroup(pairIdx);
        // A group mapped to itself must not be updated twice.
        if (pair == group0) pair = nullptr;
        const uint8_t multiple = a.u8(50);
        const uint32_t outPeriod = a.u32(51);
        // In hundredths of a hertz, unlike rate above: a period of 2500000 gives 5000.
        const float v = outPeriod ? static_cast<float>(125000000.0f / float(outPeriod)) * 100.0f : 0.0f;
        spdlog::debug("curMultiple={}", multiple);
        result |= group0->setFreqMultFpgaState(multiple);
        result |= group0->setReportedVsyncRateB(1, v);
        result |= group0->setReportedVsyncRate(1, v);
        const uint8_t frameCnt = a.u8(60), effectLayer = a.u8(62), condition = a.u8(63);
        result |= group0->setLowDelayStatus(frameCnt, condition, effectLayer);
        spdlog::debug("frameCnt={} effectLayer={} condition={}", frameCnt, effectLayer, condition);
        result |= group0->setInputSignalBackupStatus(a.u8(81) & 1);
        // The partner mirrors group 0 except for the low-delay status, and its setters do not
        // influence the result.
        if (pair) {
            pair->setFreqMultFpgaState(multiple);
            pair->setReportedVsyncRateB(1, v);
            pair->setReportedVsyncRate(1, v);
            pair->setInputSignalBackupStatus(a.u8(81) & 1);
        }
    }
    return result ? 1 : 0;
}

CFrontPanelSimulator::CFrontPanelSimulator(uint16_t slot, uint8_t boardType, uint8_t boardSet, uint32_t valid) {
    updateBoardInfo(slot, boardType, boardSet, valid);
    m_disabled = slot != 0xF8;
    addChipListEntry(0, 0, 2);
}
