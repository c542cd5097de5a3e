// Whole-device resets: factory reset, bypass-mode preparation, input unfreeze.
#include <spdlog/spdlog.h>

#include "core/LogRateLimit.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/CVideoSource.h"

namespace {
// Puts the simulated device back to defaults, in whole or in part, and prepares the master output
// groups for entering and leaving bypass mode. A factory reset clears the LED netports first, then
// resets input, output and preview ports, the output groups and last the basic data, with the keep
// flags deciding what survives. Receiving-card layouts can be read into a snapshot and written
// back by matching keys. Steps that alter layers finish by rebuilding the layer source cache,
// which is derived from the groups' shown video layers.
constexpr uint8_t kIpInputBoard = 0x24;
}  // namespace

void CDeviceSimulatorHelper::resetToFactoryDefault(bool keepNet, bool keepLayout, bool keepEdid, bool keepUser,
                                                   bool keepImageLib) {
    // Without a simulator only the port step is skipped; the output groups and the basic data are
    // still reset below.
    if (m_simulator) {
        for (COutputBoardSimulator* board : m_simulator->getLedOutputBoardList(true)) {
            if (!board) continue;
            for (CNetportSimulator* port : board->getNetports()) {
                if (port) port->resetNetportParam(keepLayout);
            }
        }
    }
    resetBoardParam(keepNet, keepLayout, keepEdid, keepImageLib);
    // keepUser is not handed on to resetBoardParam; this call is its only effect here.
    if (!keepUser) m_security.updateMacAddress();
    // Has to come after the groups were reset, or the cache would go on naming the inputs of the
    // earlier layers.
    updateLayerSourceCache();
}

// Ports are keyed by slot, board type and port index together, so a layout finds its way back only
// to the same port on the same type of board. Group switches are kept by group index and are
// collected even without a simulator.
CDeviceSimulatorHelper::SRcvCardLayouts CDeviceSimulatorHelper::getRcvCardLayouts() const {
    SRcvCardLayouts held;
    if (m_simulator) {
        for (COutputBoardSimulator* board : m_simulator->getLedOutputBoardList(false))
            for (const CNetportSimulator* port : board->getNetports())
                if (port)
                    held.ports[{board->getSlot(), board->getBoardType(), port->getPortIdx()}] =
                        port->getComplexLayout();
    }
    for (const COutputGroup* group : getOutputGroups())
        if (group) held.layoutSwitches[group->getGroupIdx()] = group->isLayoutEnabled() ? 1 : 0;
    return held;
}

// Restores only where snapshot and device meet: a port or group missing from the snapshot keeps
// what it has, and a snapshot entry without a matching port or group is ignored.
void CDeviceSimulatorHelper::setRcvCardLayouts(const SRcvCardLayouts& layouts) {
    if (m_simulator) {
        for (COutputBoardSimulator* board : m_simulator->getLedOutputBoardList(false))
            for (CNetportSimulator* port : board->getNetports()) {
                if (!port) continue;
                const auto held = layouts.ports.find({board->getSlot(), board->getBoardType(), port->getPortIdx()});
                if (held == layouts.ports.end()) continue;
                // The size passed covers the whole entries member, whatever the card count is.
                port->setComplexLayout(held->second.rcvCardCnt, held->second.entries, sizeof held->second.entries);
            }
    }
    for (COutputGroup* group : getOutputGroups()) {
        if (!group) continue;
        const auto held = layouts.layoutSwitches.find(group->getGroupIdx());
        if (held != layouts.layoutSwitches.end()) group->enableLayout(held->second);
    }
}

// Does not rebuild the layer source cache; resetToFactoryDefault does that after this call, and
// another caller needs the same step.
void CDeviceSimulatorHelper::resetBoardParam(bool keepNet, bool keepLayout, bool keepEdid, bool keepImageLib) {
    if (m_simulator) {
        for (CInputBoardSimulator* board : m_simulator->getInputBoardList(true)) {
            if (!board) continue;
            for (CInputPortSimulator* port : board->getInputPorts()) {
                // The port type is passed along because the defaults are chosen per type of port.
                if (port && port->getVideoSource()) port->getVideoSource()->initDefaultParam(port->getPortType());
            }
            if (board->getBoardType() == kIpInputBoard) board->resetIpcJointParam();
        }
        for (COutputBoardSimulator* board : m_simulator->getOutputBoardList(true)) {
            if (!board) continue;
            for (COutputPortSimulator* port : board->getOutputPorts()) {
                if (port) port->resetParam(keepLayout);
            }
        }
        if (CPreviewBoardSimulator* preview = m_simulator->getPreviewBoard(true)) {
            for (COutputPortSimulator* port : preview->getOutputPorts()) {
                // Preview ports get false whatever keepLayout says, so keeping the layout covers
                // just the regular output ports and the groups.
                if (port) port->resetParam(false);
            }
            preview->resetPreviewPortParam();
        }
    }
    for (COutputGroup* group : getOutputGroups()) {
        if (!group) continue;
        group->resetToFactoryDefault(keepLayout);
        // Quick files share the fate of the layout: they go only when it is not kept.
        if (!keepLayout) group->deleteQuickFiles();
    }
    m_basicData.setDefaultParam(keepNet, keepEdid, keepImageLib);
}

// Strips each master group, and the group its canvas maps to, of double canvas and frequency
// multiplication, and resets layers, background and OSDs on the master.
void CDeviceSimulatorHelper::enterBypassModePretreated() {
    ZELVO_LOG_LIMITED(spdlog::level::info, "enterBypassModePretreated");
    for (COutputGroup* group : getMasterOutputGroups()) {
        if (!group) continue;
        group->setDoubleCanvasCanvasMode(0);
        // Stays null when the group maps to no other canvas or the index finds no group, so both
        // uses below test it.
        COutputGroup* partner = nullptr;
        uint8_t partnerIdx = 0;
        if (group->getDoubleCanvasMapCanvas(partnerIdx)) partner = getOutputGroup(partnerIdx);
        if (partner) partner->setDoubleCanvasCanvasMode(0);
        group->resetOGLayers(true);
        uint8_t taken = 0;
        // The call needs the out argument, but its value is not used here.
        group->takeShownBackground(taken);
        for (uint8_t type : {uint8_t(0), uint8_t(1)}) {
            for (uint8_t id : group->getEnabledOsdIds(type)) group->setOsdEnable(id, 0);
        }
        group->enableFreqMult(0);
        // Runs after the group's own changes so that the paired settings are taken from the new
        // state.
        syncPairedGroupSettings(group->getGroupIdx());
        if (partner) partner->enableFreqMult(0);
        // Sits inside the group loop, so with no master group the inputs keep their single clip
        // switches.
        if (m_simulator) {
            for (CInputBoardSimulator* board : m_simulator->getInputBoardList(true)) {
                if (!board) continue;
                for (CInputPortSimulator* port : board->getInputPorts()) {
                    if (port && port->getVideoSource()) port->getVideoSource()->setSingleClipSwitch(0);
                }
            }
        }
    }
    updateLayerSourceCache();
}

// Leaves each master group with one visible video layer, the first in its list. With layers video
// A, a non-video source and video B, A is shown, the second is left alone and B is hidden.
void CDeviceSimulatorHelper::exitBypassModePretreated() {
    ZELVO_LOG_LIMITED(spdlog::level::info, " exitBypassModePretreated");
    for (COutputGroup* group : getMasterOutputGroups()) {
        if (!group) continue;
        std::vector<tagSOGLayerInfo> layers = group->getOGLayers();
        bool first = true;
        for (tagSOGLayerInfo& l : layers) {
            if (l.sourceType != kSourceVideo) continue;
            // Marks the source as present on hidden video layers too, not just on the one shown.
            l.flags |= kLayerSourcePresent;
            if (first) {
                l.flags &= static_cast<uint8_t>(~kLayerHidden);
                first = false;
            } else {
                l.flags |= kLayerHidden;
            }
        }
        // The loop worked on a copy of the layers, so nothing changes in the group until this
        // call.
        group->setOGLayers(layers);
        syncPairedGroupSettings(group->getGroupIdx());
    }
    updateLayerSourceCache();
}

// Returns the boards on which at least one port reported a change, each once; without a simulator
// the list is empty.
std::vector<CInputBoardSimulator*> CDeviceSimulatorHelper::unfreezeAllInputs() {
    std::vector<CInputBoardSimulator*> changed;
    if (!m_simulator) return changed;
    for (CInputBoardSimulator* board : m_simulator->getInputBoardList(true)) {
        if (!board) continue;
        bool any = false;
        for (CInputPortSimulator* port : board->getInputPorts()) {
            // The flag is set after the call and not tested before it, so one hit does not keep
            // the remaining ports from being unfrozen.
            if (port && port->getVideoSource() && port->getVideoSource()->setVideoFreeze(0)) any = true;
        }
        if (any) changed.push_back(board);
    }
    return changed;
}
