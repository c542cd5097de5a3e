#include "protocol/HostGroupFrames.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/CClassRegistry.h"

ZELVO_REGISTER_CLASS(CHostToArmFrame00);
ZELVO_REGISTER_CLASS(CHostToArmFrame01);
ZELVO_REGISTER_CLASS(CHostToArmFrame04);
ZELVO_REGISTER_CLASS(CHostToArmFrame0b);
ZELVO_REGISTER_CLASS(CHostToArmFrame10);

void CHostToArmFrame00::uploadBlocksForItems(const std::vector<uint16_t>& blocks,
                                             const std::vector<uint32_t>& imageIds) {
    if (auto* upload = uploadThread()) upload->uploadImageLibProtocolBlocks(blocks, imageIds, m_hostSerial, m_frame);
}

void CHostToArmFrame00::saveSecurityParamAndUploadBlocks(const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveSecurityParam();
    if (auto* upload = uploadThread()) upload->uploadProtocolBlocks(blocks, m_hostSerial, m_frame);
}

void CHostToArmFrame00::uploadPreviewBoardBlocks(uint16_t slot, uint8_t boardType,
                                                 const std::vector<uint16_t>& blocks) {
    if (auto* upload = uploadThread())
        upload->uploadMainBoardProtocolBlocks(CActiveUploadDataThread::boardKey(boardType, slot), blocks,
                                              m_hostSerial, m_frame);
}

void CHostToArmFrame00::savePreviewBoardParamAndUploadBlocks(uint16_t slot, uint8_t boardType,
                                                             const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSavePreviewBoardParam();
    uploadPreviewBoardBlocks(slot, boardType, blocks);
}

void CHostToArmFrame10::saveAllOutputGroupsAndUploadBlocks(uint8_t group) {
    if (auto* save = saveThread()) {
        save->requestSaveAllOutputBoardParam();
        save->requestSaveAllOutputGroupParam();
    }
    if (auto* upload = uploadThread()) upload->uploadOutputGroupAll(group, m_hostSerial, m_frame);
}

void CHostToArmFrame10::saveAllOutputGroupsAndUpload() {
    if (auto* save = saveThread()) {
        save->requestSaveAllOutputBoardParam();
        save->requestSaveAllOutputGroupParam();
    }
    if (auto* upload = uploadThread()) upload->uploadAllOutputGroups(m_hostSerial, m_frame);
}

void CHostToArmFrame10::uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& blocks) {
    if (auto* upload = uploadThread()) upload->uploadOutputGroupProtocolBlocks(group, blocks, m_hostSerial, m_frame);
}

void CHostToArmFrame10::setParamToFpgaOrDefer(COutputGroup& group, const std::set<EFpgaParamType>& types) {
    if (group.isParamPushImmediate())
        SetParamToFpga(types, {&group}, 0, 0);
    else
        group.addDeferredParamTypes(types);
}

namespace {
// Set once a host connection opened a batch: until then a closing connection
// has nothing to close and does not touch the model.
std::atomic<bool> s_batchOwnerSeen{false};
}  // namespace

void CHostToArmFrame10::beginParamBatch(COutputGroup& group, TcpClientHandle owner) {
    if (owner != kNoTcpClient) s_batchOwnerSeen = true;
    group.setParamDeferred(true);
    group.setParamBatchOwner(owner);
}

void CHostToArmFrame10::endParamBatch(COutputGroup& group) {
    group.setParamDeferred(false);
    group.setParamBatchOwner(kNoTcpClient);
    SetParamToFpga(group.takeDeferredParamTypes(), {&group}, 0, 0);
}

void CHostToArmFrame10::endParamBatchesOf(TcpClientHandle owner) {
    if (owner == kNoTcpClient || !s_batchOwnerSeen) return;
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (COutputGroup* group : CDeviceSimulatorHelper::getInstance()->getOutputGroups()) {
        if (!group || group->isParamPushImmediate() || group->getParamBatchOwner() != owner) continue;
        spdlog::warn("{}: output group {} left in a batch by its host, batch closed", "endParamBatchesOf",
                     group->getGroupIdx());
        endParamBatch(*group);
    }
}
