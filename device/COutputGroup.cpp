#include "device/COutputGroup.h"

#include <cmath>
#include <cstring>

#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"

COutputGroup::COutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType)
    : m_groupIdx(groupIdx), m_screenType(screenType), m_canvasType(canvasType) {
    initParam();
}

void COutputGroup::initParam() {
    m_canvas = {1920, 1080, 0, 1, 1, 64, 64};
    m_bitWidth = 0;
    m_freqMult = {};
    std::memset(m_lowDelayStatus, 0, sizeof(m_lowDelayStatus));
    m_doubleCanvas = {0, 0xFF, 0, 0, 0};
    m_inputSignalBackupStatus = 0;
    initDefaultVsync();
}

void COutputGroup::initDefaultVsync() {
    m_vsync = {};
    m_vsync.source = 2;
    m_vsync.frameRate = 60.0f;
    m_vsync.currentSource = 2;
    m_vsync.currentRate = 60.0f;
    for (CInputBoardSimulator* board : CDeviceSimulator::getInstance()->getInputBoardList(false)) {
        if (!board->isValid()) continue;
        CInputPortSimulator* port = board->getInputPort(0);
        if (!port) continue;
        m_vsync.sourceVideo = {board->getSlot(), board->getBoardType(), board->getBoardIdx(), port->getPortType(),
                               port->getPortIdx()};
        break;
    }
}

int COutputGroup::setCanvasSize(uint32_t width, uint32_t height) {
    if (m_canvas.width == width && m_canvas.height == height) return 0;
    m_canvas.width = width;
    m_canvas.height = height;
    return 1;
}

float COutputGroup::rateFromUnit(uint8_t unit, float value) {
    switch (unit) {
        case 1: return value / 100.0f;
        case 2: return value / 1000.0f;
        default: return value;
    }
}

int COutputGroup::setReportedVsyncRate(uint8_t unit, float value) {
    const float rate = rateFromUnit(unit, value);
    if (!(std::fabs(rate - m_vsync.currentRate) >= 0.01f)) return 0;
    m_vsync.currentRate = rate;
    return 1;
}

int COutputGroup::setReportedVsyncRateB(uint8_t unit, float value) {
    const float rate = rateFromUnit(unit, value);
    if (!(std::fabs(rate - m_vsync.secondRate) >= 0.01f)) return 0;
    m_vsync.secondRate = rate;
    return 1;
}

int COutputGroup::setFreqMultFpgaState(uint8_t state) {
    if (m_freqMult.fpgaState == state) return 0;
    m_freqMult.fpgaState = state;
    return 1;
}

int COutputGroup::setLowDelayStatus(uint8_t a, uint8_t b, uint8_t c) {
    if (m_lowDelayStatus[2] == a && m_lowDelayStatus[1] == b && m_lowDelayStatus[3] == c) return 0;
    m_lowDelayStatus[2] = a;
    m_lowDelayStatus[1] = b;
    m_lowDelayStatus[3] = c;
    return 1;
}

uint32_t COutputGroup::getLowDelayStatus() const {
    return m_lowDelayStatus[0] | m_lowDelayStatus[1] << 8 | m_lowDelayStatus[2] << 16 |
           uint32_t(m_lowDelayStatus[3]) << 24;
}

int COutputGroup::setDoubleCanvasValid(uint8_t valid) {
    m_doubleCanvas = {valid, 0xFF, 0, 0, 0};
    return 1;
}

int COutputGroup::setDoubleCanvasMapCanvas(uint8_t groupIdx) {
    if (!m_doubleCanvas.valid || m_doubleCanvas.mapCanvas == groupIdx) return 0;
    m_doubleCanvas.mapCanvas = groupIdx;
    return 1;
}

int COutputGroup::getDoubleCanvasMapCanvas(uint8_t& groupIdx) const {
    if (!m_doubleCanvas.valid) return 0;
    groupIdx = m_doubleCanvas.mapCanvas;
    return 1;
}

int COutputGroup::setInputSignalBackupStatus(uint8_t status) {
    if (m_inputSignalBackupStatus == status) return 0;
    m_inputSignalBackupStatus = status ? 1 : 0;
    return 1;
}
