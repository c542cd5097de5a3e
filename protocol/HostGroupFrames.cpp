#include "protocol/HostGroupFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/IdleWatch.h"
#include "core/LogRateLimit.h"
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

namespace {

// Set once a host connection opened a batch: until then a closing connection
// has nothing to close and does not touch the model.
std::atomic<bool> s_batchOwnerSeen{false};

using BatchClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBatchIdleMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(CHostToArmFrame10::kBatchIdle);

// How long the watched batch of `group` has gone without a command;
// none when it has no such batch (batches opened by a command are watched).
std::optional<std::chrono::milliseconds> batchIdleFor(const COutputGroup* group) {
    const BatchClock::time_point touched = group ? group->getParamBatchTouched() : BatchClock::time_point{};
    if (!group || group->isParamPushImmediate() || touched == BatchClock::time_point{}) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(BatchClock::now() - touched);
}

// Closes the batches idle for the idle time and gives the wait until the
// next watched batch may be idle, or 0 when none is open. Under the model
// lock, which a push may let go of: each group is looked up again by its index.
std::chrono::milliseconds closeIdleBatches() {
    zelvo::ModelLock modelLock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (uint8_t groupIdx : helper->getOutputGroupIndexes()) {
        COutputGroup* group = helper->getOutputGroup(groupIdx);
        const auto idle = batchIdleFor(group);
        if (!idle || *idle < CHostToArmFrame10::kBatchIdle) continue;
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: output group {} batch without a command for {} ms, closed",
                          "CParamBatchWatch",
                          +groupIdx, idle->count());
        CHostToArmFrame10::endParamBatch(*group);
    }
    std::chrono::milliseconds next{0};
    for (const COutputGroup* group : helper->getOutputGroups()) {
        const auto idle = batchIdleFor(group);
        if (!idle) continue;
        const auto left = std::max(kBatchIdleMs - *idle, std::chrono::milliseconds(1));
        if (next.count() == 0 || left < next) next = left;
    }
    return next;
}

// Closes batches that no command has used for CHostToArmFrame10::kBatchIdle:
// a batch opened over UDP has no connection whose end could close it, and a
// host may simply never close one. Made at the first batch.
zelvo::IdleWatch& batchWatch() {
    static zelvo::IdleWatch watch("CParamBatchWatch", closeIdleBatches);
    return watch;
}

void touchBatch(COutputGroup& group) {
    group.touchParamBatch(BatchClock::now());
    batchWatch().arm(kBatchIdleMs);
}

}  // namespace

void CHostToArmFrame10::setParamToFpgaOrDefer(COutputGroup& group, const std::set<EFpgaParamType>& types) {
    if (group.isParamPushImmediate()) {
        SetParamToFpga(types, {&group}, 0, 0);
        return;
    }
    group.addDeferredParamTypes(types);
    if (group.getParamBatchTouched() != BatchClock::time_point{}) touchBatch(group);
}

void CHostToArmFrame10::beginParamBatch(COutputGroup& group, TcpClientHandle owner) {
    if (owner != kNoTcpClient) s_batchOwnerSeen = true;
    group.setParamDeferred(true);
    group.setParamBatchOwner(owner);
    touchBatch(group);
}

void CHostToArmFrame10::endParamBatch(COutputGroup& group) {
    group.setParamDeferred(false);
    group.setParamBatchOwner(kNoTcpClient);
    group.touchParamBatch({});
    SetParamToFpga(group.takeDeferredParamTypes(), {&group}, 0, 0);
}

void CHostToArmFrame10::endParamBatchesOf(TcpClientHandle owner) {
    if (owner == kNoTcpClient || !s_batchOwnerSeen) return;
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (COutputGroup* group : CDeviceSimulatorHelper::getInstance()->getOutputGroups()) {
        if (!group || group->isParamPushImmediate() || group->getParamBatchOwner() != owner) continue;
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: output group {} left in a batch by its host, batch closed",
                          "endParamBatchesOf",
                          group->getGroupIdx());
        endParamBatch(*group);
    }
}
