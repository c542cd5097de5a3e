// Built-in forms of the services board plug and the status steps need.
#include <spdlog/spdlog.h>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "datablocks/CascadePushes.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/ModelServices.h"
#include "fpga/FanPwm.h"
#include "params/files/CBaseLoadParam.h"

namespace {
// Asked for anew at each load; no copy of the path is kept here.
std::string workingParamDir() { return CConfigure().getTempSaveParamDir(); }
}  // namespace

// The loader is a temporary for one slot and board type: it runs on the calling thread and is gone
// on return.
void IModelServices::loadInputBoardParam(uint16_t slot, uint8_t boardType) {
    CLoadInputBoardParam(workingParamDir(), slot, boardType).loadParam();
}

void IModelServices::loadOutputBoardParam(uint16_t slot, uint8_t boardType) {
    CLoadOutputBoardParam(workingParamDir(), slot, boardType).loadParam();
}

void IModelServices::loadPreviewBoardParam() { CLoadPreviewBoardParam(workingParamDir()).loadParam(); }

// With no upload thread the request is dropped, not kept for later.
void IModelServices::uploadOutputGroupBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes) {
    if (auto* t = uploadThread()) t->uploadOutputGroupProtocolBlocks(groupIdx, codes);
}

void IModelServices::uploadOutputGroupPresetScenes(uint8_t groupIdx) {
    if (auto* t = uploadThread()) t->uploadOutputGroupPresetScenes(groupIdx);
}

// The first half of a pair with refreshCyclicPresets(); without a cyclic thread both do nothing.
void IModelServices::pauseCyclicPresets() {
    if (auto* t = cyclicThread()) t->pending();
}

void IModelServices::refreshCyclicPresets() {
    if (auto* t = cyclicThread()) t->refreshCycleState();
}

void IModelServices::sendAutoBright(uint16_t) { ::sendAutoBright(); }

// The :: is needed: without it the name would find this member, which would then call itself
// without end.
void IModelServices::setFanPwm() { ::setFanPwm(); }
