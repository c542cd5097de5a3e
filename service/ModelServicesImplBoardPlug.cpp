// The service's forms of the model services board plug and the status steps need.
#include <spdlog/spdlog.h>

#include "core/ApplicationParts.h"
#include "core/CConfigure.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "datablocks/CascadePushes.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "service/ModelServicesImpl.h"
#include "fpga/FanPwm.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {
std::string workingParamDir() { return CConfigure().getTempSaveParamDir(); }

// A board plugged back while a save of it still waits (changed just before
// its pull, the save's quiet time not over) or runs (its document not yet
// replaced) keeps its settings: its document is older than they are, and
// loading it would lose the change.
bool documentOlderThanModel(ESaveParamType kind, uint16_t slot, uint8_t boardType) {
    CSaveProcessorParamThread* save = saveThread();
    if (!save || !save->savePending(kind, SaveBoardKey{slot, boardType})) return false;
    spdlog::info("hotPlugLoadParam: a save of slot={}, boardType={} waits, its settings are kept", slot, boardType);
    return true;
}

}  // namespace

void ModelServicesImpl::loadInputBoardParam(uint16_t slot, uint8_t boardType) {
    if (documentOlderThanModel(ESaveParamType_InputBoard, slot, boardType)) return;
    CLoadInputBoardParam(workingParamDir(), slot, boardType).loadParam();
}

void ModelServicesImpl::loadOutputBoardParam(uint16_t slot, uint8_t boardType) {
    if (documentOlderThanModel(ESaveParamType_OutputBoard, slot, boardType)) return;
    CLoadOutputBoardParam(workingParamDir(), slot, boardType).loadParam();
}

void ModelServicesImpl::loadPreviewBoardParam() {
    if (documentOlderThanModel(ESaveParamType_PreviewBoard, 0, 0)) return;
    CLoadPreviewBoardParam(workingParamDir()).loadParam();
}

void ModelServicesImpl::uploadOutputGroupBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes) {
    if (auto* t = uploadThread()) t->uploadOutputGroupProtocolBlocks(groupIdx, codes);
}

void ModelServicesImpl::uploadOutputGroupPresetScenes(uint8_t groupIdx) {
    if (auto* t = uploadThread()) t->uploadOutputGroupPresetScenes(groupIdx);
}

void ModelServicesImpl::pauseCyclicPresets() {
    if (auto* t = cyclicThread()) t->pending();
}

void ModelServicesImpl::refreshCyclicPresets() {
    if (auto* t = cyclicThread()) t->refreshCycleState();
}

void ModelServicesImpl::sendAutoBright(uint16_t) { ::sendAutoBright(); }

void ModelServicesImpl::setFanPwm() { ::setFanPwm(); }
