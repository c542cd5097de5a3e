/*
 * Resets the run-time IP-camera block and looks up camera states in it; no lock is taken here, so
 * the caller must hold the model mutex.
 */
#include "device/IpcManageInfo.h"

void tagSIpcManageInfo::initIpcManageInfo() {
    client.reset();
    addStatusList.clear();
    value1 = 0;
    value2 = 0;
    value3 = 0;
    value4 = 0;
    clearIpcManageMaps();
}

// value1 and value2 keep their values here, unlike in initIpcManageInfo().
void tagSIpcManageInfo::destroyIpcManageInfo() {
    clearIpcManageMaps();
    addStatusList.clear();
    client.reset();
    value3 = 0;
    value4 = 0;
}

void tagSIpcManageInfo::clearIpcManageMaps() {
    if (!cameraStates.empty() || !cameraStatesAux.empty()) {
        cameraStates.clear();
        cameraStatesAux.clear();
    }
    if (!onvifScanIndex.empty() || !onvifScanResult.empty()) {
        onvifScanIndex.clear();
        onvifScanResult.clear();
    }
    if (!lookupById.empty() || !lookupByKey.empty()) {
        lookupById.clear();
        lookupByKey.clear();
    }
}

// Replaces whatever out held; an empty list also gives 1.
int tagSIpcManageInfo::getIpcAddStatusList(std::vector<tagSIpcInfo>& out) const {
    out = addStatusList;
    return 1;
}

// The key is built as in ipcBoardKey(): slot 3 with board type 2 gives 0x20003. The first entry
// with the id wins; out stays untouched on false.
bool tagSIpcManageInfo::findIpcManageEntry(uint32_t key, uint16_t id, tagSIpcCameraState& out) const {
    auto it = cameraStates.find(key);
    if (it == cameraStates.end()) return false;
    for (const auto& e : it->second) {
        if (e.ipcId == id) {
            out = e;
            return true;
        }
    }
    return false;
}
