// Status steps of a complete board report that turn what the FPGA reported
// about the main board and the inputs into settings: HDR information of the
// inputs, auto brightness, temperature and low delay.
#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/CSubBoardSimulator.h"
#include "device/BoardTypes.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "device/ModelServices.h"

namespace {

constexpr int kTypeHdr = 0x1C;
constexpr uint16_t kBlockOGLayerInfo = 0x36;
constexpr int64_t kAutoBrightResendNs = 9'999'999'999;

using HdrKey = std::tuple<uint16_t, uint8_t, uint8_t>;
using HdrBlock = std::array<uint8_t, CVideoSource::kHdrSize>;

// What the steps saw at the last report. Belongs to one helper: a new helper
// (a fresh model) starts from nothing.
struct SStepState {
    const CDeviceSimulatorHelper* owner = nullptr;
    std::map<HdrKey, HdrBlock> hdr;
    uint16_t autoBright = 0;
    int64_t autoBrightSentNs = 0;
    bool autoBrightStamped = false;
};

SStepState& stepState(const CDeviceSimulatorHelper* helper) {
    static SStepState state;
    if (state.owner != helper) {
        state = SStepState{};
        state.owner = helper;
    }
    return state;
}

// Bytes 31 and 32 of the HDR block change with every frame and mean nothing here.
bool sameHdr(const HdrBlock& a, const uint8_t* b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (i != 31 && i != 32 && a[i] != b[i]) return false;
    return true;
}

std::vector<uint8_t> groupIndexes(const std::vector<COutputGroup*>& groups) {
    std::vector<uint8_t> out;
    for (const COutputGroup* g : groups)
        if (g) out.push_back(g->getGroupIdx());
    return out;
}

// Fan speed in percent for a temperature reading.
uint8_t fanSpeedFor(const tagSBoardSensorInfo& sensor) {
    const uint16_t t = sensor.value;
    if ((sensor.state & 0x03) == 0x01 && t >= 2500) return t < 9000 ? static_cast<uint8_t>(t / 500 * 5) : 100;
    return 20;
}

}  // namespace

void CDeviceSimulatorHelper::dealHdrStatusChange() {
    if (!m_simulator) return;
    SStepState& state = stepState(this);
    bool changed = false;
    for (CInputBoardSimulator* board : m_simulator->getInputBoardList(true)) {
        for (CInputPortSimulator* port : board->getInputPorts()) {
            if (getOutputGroupsUsingInputPort(port).empty()) continue;
            const CVideoSource* source = port->getVideoSource();
            if (!source) continue;
            const uint8_t* block = source->getHdrColorInfo();
            const HdrKey key{board->getSlot(), board->getBoardType(), port->getPortIdx()};
            auto it = state.hdr.find(key);
            if (it != state.hdr.end() && sameHdr(it->second, block)) continue;
            HdrBlock copy;
            std::memcpy(copy.data(), block, copy.size());
            state.hdr[key] = copy;
            changed = true;
        }
    }
    if (!changed) return;
    modelServices().pushFpgaParams({kTypeHdr}, groupIndexes(getOutputGroups()), 0);
    spdlog::info("{}: hdr info change!", "dealHdrStatusChange");
}

void CDeviceSimulatorHelper::dealDeviceAutoBrightChange() {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    if (!main) return;
    SStepState& state = stepState(this);
    IModelServices& services = modelServices();
    const int64_t now = services.steadyNanos();
    if (!state.autoBrightStamped) {
        state.autoBrightSentNs = now;
        state.autoBrightStamped = true;
    }
    const uint16_t value = main->getAutoBrightValue();
    const uint8_t s = value & 0xFF;
    const uint8_t b = value >> 8;
    const bool changed = s != (state.autoBright & 0xFF) ||
                         (s != 0 && (b != (state.autoBright >> 8) || now - state.autoBrightSentNs > kAutoBrightResendNs));
    state.autoBright = value;
    if (!changed) return;
    spdlog::info("dealDeviceAutoBrightChange change = TRUE ");
    services.sendAutoBright(value);
    state.autoBrightSentNs = now;
}

void CDeviceSimulatorHelper::dealDeviceTemperatureChange() {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    if (!main) return;
    bool changed = false;
    for (size_t i = 0; i < main->getSensorCount(); ++i) {
        const auto sensor = main->getSensorInfo(i);
        if (!sensor || sensor->kind != 1 || sensor->index != 0) continue;
        if (m_basicData.setFanSpeed(fanSpeedFor(*sensor))) changed = true;
    }
    if (!changed) return;
    spdlog::info("dealDeviceTemperatureChange change = TRUE ");
    modelServices().setFanPwm();
}

void CDeviceSimulatorHelper::dealInputVideoAutoClip() {
    const bool modeOne = m_basicData.getDeviceMode() == 1;
    std::set<int> types;
    auto addClipTypes = [&] {
        if (!modeOne) types.insert(0x0E);
        types.insert(0x32);
    };
    for (CSubBoardSimulator* sub : getUsableBoardsOfSet(EBoardSet_VideoInputBoard)) {
        auto* board = static_cast<CInputBoardSimulator*>(sub);
        for (CInputPortSimulator* port : board->getInputPorts()) {
            CVideoSource* source = port->getVideoSource();
            if (!source) continue;
            const tagSVideoClipInfo applied = source->getAppliedVideoClip();
            const tagSSignalInfo signal = source->getSignalInfo();
            if (applied.clipSwitch) {
                if (source->isAppliedClipChanged()) {
                    source->setAppliedClipChanged(0);
                    addClipTypes();
                }
                continue;
            }
            const bool fullPicture =
                applied.x == 0 && applied.y == 0 && applied.width == signal.width && applied.height == signal.height;
            if (fullPicture || !signal.hasSignal()) {
                if (!signal.hasSignal() && source->isEdidClipReset()) {
                    source->setEdidClipReset(0);
                    addClipTypes();
                }
                continue;
            }
            tagSVideoClipInfo automatic{};
            automatic.width = signal.width;
            automatic.height = signal.height;
            source->setVibVideoClipAutoInfo(automatic);
            const tagSVideoId video{board->getSlot(), board->getBoardType(), board->getFpgaIndex(),
                                    port->getPortType(), port->getPortIdx()};
            if (!modeOne && hasLayerSourceCache() && isVideoInHotBackup(video)) {
                uint8_t state = 255;
                tagSVideoId partner{};
                if (getLayerBackupStateByVideo(video, state) ||
                    (getHotBackupPartner(video, partner) && getLayerBackupStateByVideo(partner, state)))
                    types.insert({0x0E, 0x40, 0x32});
            } else {
                addClipTypes();
            }
        }
    }
    if (!types.empty()) modelServices().pushFpgaParams(types, groupIndexes(getOutputGroups()), 0);
}

void CDeviceSimulatorHelper::dealLayerLowVsyncDelayStatus(int upload) {
    const bool modeOne = m_basicData.getDeviceMode() == 1;
    for (COutputGroup* group : getOutputGroups()) {
        if (!group) continue;
        const uint32_t status = group->getLowDelayStatus();
        const uint8_t b = (status >> 8) & 0xFF;
        const uint8_t c = (status >> 24) & 0xFF;
        const bool on = modeOne || group->isLowDelayEnabled();
        bool changed = false;
        size_t i = 0;
        for (tagSOGLayerInfo layer : group->getLayersBySourceType(0, true)) {
            const uint8_t wanted = (on ? 0x02 : 0) | (on && b == 0 && c == i ? 0x04 : 0);
            ++i;
            if ((layer.stateBits & 0x06) == wanted) continue;
            layer.stateBits = static_cast<uint8_t>((layer.stateBits & ~0x06) | wanted);
            if (group->setOGLayer(layer.layerId, layer, false)) changed = true;
        }
        if (changed && upload) {
            modelServices().uploadOutputGroupBlocks(group->getGroupIdx(), {kBlockOGLayerInfo});
            spdlog::info("dealLayerLowVsyncDelayStatus change = TRUE ");
        }
    }
}

// Not yet following the FPGA's layer switching and the inputs' signals, or
// switching hot-backup pairs itself: these steps change nothing.
void CDeviceSimulatorHelper::autoSetSubBoardLayerInfo() {}
void CDeviceSimulatorHelper::dealInputHotBackupSwitch() {}
void CDeviceSimulatorHelper::dealGroupInputSignalChange() {}
