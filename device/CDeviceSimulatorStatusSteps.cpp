// Status steps of a complete board report that turn what the FPGA reported
// about the main board and the inputs into settings: HDR information of the
// inputs, the service's own hot-backup switching, auto brightness,
// temperature and low delay.
#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "device/DataBlockCodes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/CSubBoardSimulator.h"
#include "device/BoardTypes.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "device/ModelServices.h"
#include "device/StatusStepState.h"

namespace {

constexpr int kTypeHdr = 0x1C;
// Compared with a plain greater-than, so a resend falls due once a full 10,000,000,000 ns, ten
// seconds, have gone by.
constexpr int64_t kAutoBrightResendNs = 9'999'999'999;

using HdrBlock = std::array<uint8_t, CVideoSource::kHdrSize>;

// Bytes 31 and 32 of the HDR block change with every frame and mean nothing here.
bool sameHdr(const HdrBlock& a, const uint8_t* b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (i != 31 && i != 32 && a[i] != b[i]) return false;
    return true;
}

// Fan speed in percent for a temperature reading.
uint8_t fanSpeedFor(const tagSBoardSensorInfo& sensor) {
    // The division comes first, so the speed moves in steps of 5 percent per 500 units: 2500 gives
    // 25, 4999 gives 45 and 8999 gives 85. From 9000 on it jumps to 100. A reading below 2500, or
    // one whose two low state bits are not 01, falls back to 20.
    const uint16_t t = sensor.value;
    if ((sensor.state & 0x03) == 0x01 && t >= 2500) return t < 9000 ? static_cast<uint8_t>(t / 500 * 5) : 100;
    return 20;
}

}  // namespace

// Compares the HDR block of each input port in use with the copy kept from an earlier call and,
// however many ports differ, sends a single push at the end. A port without a stored copy counts
// as changed, so its first use triggers a push.
void CDeviceSimulatorHelper::dealHdrStatusChange() {
    if (!m_simulator) return;
    SStatusStepState& state = stepState();
    bool changed = false;
    for (CInputBoardSimulator* board : m_simulator->getInputBoardList(true)) {
        for (CInputPortSimulator* port : board->getInputPorts()) {
            // An unused port is passed over before its copy is touched. A change that happens
            // meanwhile is therefore noticed once a group uses the port again.
            if (getOutputGroupsUsingInputPort(port).empty()) continue;
            const CVideoSource* source = port->getVideoSource();
            if (!source) continue;
            const uint8_t* block = source->getHdrColorInfo();
            const auto key = std::make_tuple(board->getSlot(), board->getBoardType(), port->getPortIdx());
            auto it = state.hdr.find(key);
            if (it != state.hdr.end() && sameHdr(it->second, block)) continue;
            HdrBlock copy;
            std::memcpy(copy.data(), block, copy.size());
            state.hdr[key] = copy;
            changed = true;
        }
    }
    if (!changed) return;
    modelServices().pushFpgaParams({kTypeHdr}, getOutputGroupIndexes(), 0);
    spdlog::info("{}: hdr info change!", "dealHdrStatusChange");
}

// Splits the reported value into a low byte s and a high byte b. A new s is sent at once. A new b,
// or the regular resend, counts only while s is not 0: from 0x3001 to 0x5001 is sent, from 0x3000
// to 0x5000 is not.
void CDeviceSimulatorHelper::dealDeviceAutoBrightChange() {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    if (!main) return;
    SStatusStepState& state = stepState();
    IModelServices& services = modelServices();
    const int64_t now = services.steadyNanos();
    // The first call starts the resend clock. Without the stamp, the steady clock would be
    // measured against the state's initial figure and not against a real moment.
    if (!state.autoBrightStamped) {
        state.autoBrightSentNs = now;
        state.autoBrightStamped = true;
    }
    const uint16_t value = main->getAutoBrightValue();
    const uint8_t s = value & 0xFF;
    const uint8_t b = value >> 8;
    const bool changed = s != (state.autoBright & 0xFF) ||
                         (s != 0 && (b != (state.autoBright >> 8) || now - state.autoBrightSentNs > kAutoBrightResendNs));
    // Stored even when nothing is sent, so the next call compares with the last value seen and not
    // with the last one sent.
    state.autoBright = value;
    if (!changed) return;
    spdlog::info("dealDeviceAutoBrightChange change = TRUE ");
    services.sendAutoBright(value);
    state.autoBrightSentNs = now;
}

// Derives the fan speed from the main board's sensor of kind 1 and index 0 and sets the PWM once
// after the loop, only if setFanSpeed returned true for a reading.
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

// Brings bits 0x02 and 0x04 of each layer in line with the group's low delay status. With upload 0
// the layers in the model are still corrected, but nothing is sent.
void CDeviceSimulatorHelper::dealLayerLowVsyncDelayStatus(int upload) {
    const bool modeOne = m_basicData.getDeviceMode() == 1;
    for (COutputGroup* group : getOutputGroups()) {
        const uint32_t status = group->getLowDelayStatus();
        const uint8_t b = (status >> 8) & 0xFF;
        const uint8_t c = (status >> 24) & 0xFF;
        const bool on = modeOne || group->isLowDelayEnabled();
        bool changed = false;
        size_t i = 0;
        for (tagSOGLayerInfo layer : group->getLayersBySourceType(0, true)) {
            // Bit 0x02 goes to each listed layer while low delay is on, and bit 0x04 to the one at
            // position c if b is 0. Status 0x02000000 gives b = 0 and c = 2, so the third layer
            // gets 0x06 and the others 0x02. With low delay off both bits are cleared.
            const uint8_t wanted = (on ? 0x02 : 0) | (on && b == 0 && c == i ? 0x04 : 0);
            // Advanced before the early continue, since c counts positions in the list and not
            // just the layers that need a change.
            ++i;
            if ((layer.stateBits & 0x06) == wanted) continue;
            layer.stateBits = static_cast<uint8_t>((layer.stateBits & ~0x06) | wanted);
            if (group->setOGLayer(layer.layerId, layer, false)) changed = true;
        }
        if (changed && upload) {
            modelServices().uploadOutputGroupBlocks(group->getGroupIdx(), {DB_OGLayerInfo});
            spdlog::info("dealLayerLowVsyncDelayStatus change = TRUE ");
        }
    }
}

// Moves a shown layer to its hot-backup partner when its own input has lost the signal and the
// partner has one. The state remembers video and signals per group and position, so a position is
// judged again only after something about it changed or while hotBackupSettled is false.
void CDeviceSimulatorHelper::dealInputHotBackupSwitch() {
    SStatusStepState& state = stepState();
    const tagSInputHotBackupList hotBackup = m_basicData.getInputHotBackupInfo();
    // Only in device mode 1 does the service switch the pairs itself.
    if (!m_simulator || m_basicData.getDeviceMode() != 1 || !hotBackup.globalEnable) {
        // Leaving the active mode clears the mark, so the first call after coming back judges each
        // shown position afresh, even if no signal changed in between.
        state.hotBackupSettled = false;
        return;
    }
    // The vector only grows. If the pair list gets shorter, the flags past its end stay and are
    // compared again when the list grows back.
    if (state.pairEnables.size() < hotBackup.pairs.size()) state.pairEnables.resize(hotBackup.pairs.size(), false);
    for (size_t n = 0; n < hotBackup.pairs.size(); ++n) {
        const bool enabled = hotBackup.pairs[n].enable != 0;
        if (state.pairEnables[n] == enabled) continue;
        state.pairEnables[n] = enabled;
        state.hotBackupSettled = false;
    }

    // The signal bit of a usable input, if there is one.
    auto signalOf = [this](const tagSVideoId& video) -> std::optional<uint8_t> {
        const CInputPortSimulator* port = m_simulator->getInputPort(video.slot, video.boardType, video.videoIdx, true);
        if (!port) return std::nullopt;
        return port->getVideoSource()->getSignalInfo().flags & 1;
    };
    IModelServices& services = modelServices();
    const std::vector<COutputGroup*> groups = getOutputGroups();
    for (COutputGroup* group : groups) {
        const uint8_t groupIdx = group->getGroupIdx();
        const size_t shown = group->getLayersBySourceType(kSourceVideo, true).size();
        bool switched = false;
        for (uint8_t i = 0; i < kLayerSourcePositions; ++i) {
            // A copy for each position: a change seen here must not make the following positions
            // count as unsettled.
            bool settled = state.hotBackupSettled;
            SStatusStepState::SHotBackupPosition& seen = state.hotBackup[{groupIdx, i}];
            if (i >= shown) {
                // Forgets what was seen at a position that shows no layer now, so old signals are
                // not held against a layer that appears there later.
                seen = {};
                continue;
            }
            tagSOGLayerInfo layer{};
            if (!group->getShownLayerBySourceType(i, layer, kSourceVideo)) continue;
            const tagSVideoId video = layerVideo(layer);
            // After a switch the layer carries the partner's video while the record still holds
            // the old one, so the next call finds a difference here and judges the position again.
            if (!(video == seen.video)) {
                seen.video = video;
                settled = false;
            }
            const std::optional<uint8_t> mainSignal = signalOf(video);
            if (!mainSignal) continue;
            const uint8_t signal = *mainSignal;
            if ((seen.mainSignal ^ signal) & 1) {
                seen.mainSignal = signal;
                settled = false;
            }
            tagSVideoId partner{};
            if (!isVideoInHotBackup(video) || !getHotBackupPartner(video, partner)) continue;
            const std::optional<uint8_t> backupSignal = signalOf(partner);
            if (!backupSignal) continue;
            const uint8_t partnerSignal = *backupSignal;
            // A changed partner signal is judged straight away. With an unchanged one the position
            // is left alone, unless its video or main signal changed or the state was not settled.
            if ((seen.backupSignal ^ partnerSignal) & 1) {
                seen.backupSignal = partnerSignal;
            } else if (settled) {
                continue;
            }
            // Only main signal 0 with partner signal 1 leads to a switch. If both are missing, the
            // layer stays where it is.
            if (signal || !partnerSignal) continue;
            setLayerVideo(layer, partner);
            group->setOGLayer(layer.layerId, layer, false);
            switched = true;
        }
        if (!switched) continue;
        // The layer takes the partner's capacity, as a start on the saved
        // screen judges it: over it, the layer is shown no more and the ranks
        // move. No later signal step judges it, as the partner's signal
        // stays as it was.
        std::set<int> types = {0x00, 0x0F, 0x32};
        // The three extra types are pushed only when the capacity check returns true; otherwise
        // the push carries just the basic set.
        if (judgeResourceCapacity(true, false)) types.insert({0x0E, 0x17, 0x1C});
        services.pushFpgaParams(types, {groupIdx}, 0);
        services.uploadOutputGroupDetails(groupIdx, 0);
        services.uploadDeviceBlocks({DB_PreviewBoardSourceInfo, DB_PreviewBoardLayerInfo, DB_Audio}, 0);
        // The layer stays on the partner when its main input comes back, and
        // a start on the saved screen would put it back on the main input.
        services.requestSaveOutputGroup(groupIdx);
    }
    // Without groups nothing was judged, so the mark stays as it is and the first call that finds
    // groups still does the full pass.
    if (!groups.empty()) state.hotBackupSettled = true;
}
