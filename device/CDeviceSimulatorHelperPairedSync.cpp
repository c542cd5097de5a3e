// Keeping the two groups of a double-canvas pair alike.
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"

bool CDeviceSimulatorHelper::syncPairedGroupSettings(uint8_t groupIdx) {
    COutputGroup* group = getOutputGroup(groupIdx);
    if (!group) return false;
    uint8_t partnerIdx = 0;
    if (!group->getDoubleCanvasMapCanvas(partnerIdx)) return false;
    COutputGroup* partner = getOutputGroup(partnerIdx);
    if (!partner) return false;
    // The group of canvas type 1 leads the pair.
    if (group->getCanvasType() == 1) {
        partner->copyPairedSettings(*group);
    } else {
        group->copyPairedSettings(*partner);
    }
    updateLayerSourceCache();
    dealLayerLowVsyncDelayStatus(0);
    return true;
}
