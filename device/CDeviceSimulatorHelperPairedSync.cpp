// Keeping the two groups of a double-canvas pair alike.
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"

// Either member's index finds the pair. The named group leads when its canvas type is 1; otherwise
// its partner is taken as leader, without a look at the partner's own type. The two outputs are
// written only on true, so callers must test the result first.
bool CDeviceSimulatorHelper::getPairedGroups(uint8_t groupIdx, COutputGroup*& leader, COutputGroup*& follower) const {
    COutputGroup* group = getOutputGroup(groupIdx);
    uint8_t partnerIdx = 0;
    if (!group || !group->getDoubleCanvasMapCanvas(partnerIdx)) return false;
    COutputGroup* partner = getOutputGroup(partnerIdx);
    if (!partner) return false;
    const bool groupLeads = group->getCanvasType() == 1;
    leader = groupLeads ? group : partner;
    follower = groupLeads ? partner : group;
    return true;
}

bool CDeviceSimulatorHelper::syncPairedGroupSettings(uint8_t groupIdx) {
    COutputGroup* leader = nullptr;
    COutputGroup* follower = nullptr;
    if (!getPairedGroups(groupIdx, leader, follower)) return false;
    follower->copyPairedSettings(*leader);
    // The copy may change the follower's layers, so the source cache is rebuilt before the delay
    // status is worked out.
    updateLayerSourceCache();
    dealLayerLowVsyncDelayStatus(0);
    return true;
}

COutputGroup* CDeviceSimulatorHelper::syncPairedGroupLayout(uint8_t groupIdx) {
    if (m_basicData.getDeviceMode() == 1) return nullptr;
    // While the preview board loads a preset the pair is copied by the load.
    if (CPreviewBoardSimulator* preview = m_simulator ? m_simulator->getPreviewBoard(true) : nullptr) {
        // A non-zero low byte on one port is enough to stop the copy; higher bits are ignored.
        for (const CVideoOutputPortSimulator* port : preview->getVideoOutputPorts())
            if (port->getPreviewLoadPresetInfo() & 0xFF) return nullptr;
    }
    COutputGroup* leader = nullptr;
    COutputGroup* follower = nullptr;
    if (!getPairedGroups(groupIdx, leader, follower)) return nullptr;
    // This second lookup cannot be null, since getPairedGroups has just found the same group.
    const tagSOGDoubleCanvasInfo canvas = getOutputGroup(groupIdx)->getDoubleCanvasInfo();
    if (canvas.valid == 0 || canvas.canvasMode != 0) return nullptr;
    follower->copyPairedLayout(*leader);
    dealLayerLowVsyncDelayStatus(0);
    return follower;
}
