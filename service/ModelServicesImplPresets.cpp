// The service's forms of the model services a preset load needs.
#include <chrono>

#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "service/ModelServicesImpl.h"
#include "fpga/BackgroundLogoFrames.h"
#include "fpga/PreviewBoardFrames.h"
#include "fpga/SetParamToFpga.h"
#include "fpga/TimingFrames.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {
// The groups of the indexes that still exist; call with the model lock held.
std::vector<COutputGroup*> groupsOf(const std::vector<uint8_t>& indexes) {
    std::vector<COutputGroup*> list;
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (uint8_t g : indexes) {
        // An index without a group is skipped, so the list can be shorter than the input: {0, 5}
        // with only group 0 present gives one pointer. A repeated index gives a repeated pointer,
        // and without a helper the list is empty.
        if (COutputGroup* group = helper ? helper->getOutputGroup(g) : nullptr) list.push_back(group);
    }
    return list;
}
}  // namespace

// Casts the plain ints back to EFpgaParamType unchecked, so callers must pass values of that enum,
// such as those from screenParamTypesAtStart. This step touches no model data and runs before the
// lock is taken.
void ModelServicesImpl::pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int mode) {
    std::set<EFpgaParamType> codes;
    for (int t : types) codes.insert(static_cast<EFpgaParamType>(t));
    // The frame builders read the groups: keep them alive while they do.
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Mode is reduced to a flag here: 0 gives false, and 1 or 2 both give true.
    SetParamToFpga(codes, groupsOf(groups), 0, mode != 0);
}

// Widens each enum value to an int, the form pushFpgaParams takes, so the result can be handed to
// it unchanged.
std::set<int> ModelServicesImpl::screenParamTypesAtStart() {
    std::set<int> out;
    for (EFpgaParamType t : getNewOutputGroupParamTypes()) out.insert(static_cast<int>(t));
    return out;
}

void ModelServicesImpl::sendVsync(const std::vector<uint8_t>& groups) {
    // Taken before groupsOf and held until the send returns, because the list holds raw pointers
    // into the model.
    zelvo::ModelLock lock(zelvo::modelMutex());
    ::sendVsync(groupsOf(groups));
}

void ModelServicesImpl::uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                        const FrameWrapperPtr& requester) {
    // Without an upload thread the request is dropped and the caller is not told; the other upload
    // methods here do the same.
    if (auto* t = uploadThread()) t->uploadProtocolBlocks(codes, hostSerial, requester);
}

void ModelServicesImpl::uploadProcessInfo(int32_t kind, uint16_t hostSerial, const FrameWrapperPtr& requester) {
    // Passes group index 0 and the block code 0x8a; uploadOutputGroupProcessInfo makes the same
    // call with the caller's group.
    if (auto* t = uploadThread()) t->uploadProcessInfoProtocolBlocks(0, {0x8a}, hostSerial, requester, kind);
}

void ModelServicesImpl::uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial, const FrameWrapperPtr& requester) {
    if (auto* t = uploadThread()) t->uploadOutputGroupDetails(groupIdx, hostSerial, requester);
}

void ModelServicesImpl::uploadInputBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                            const FrameWrapperPtr& requester) {
    if (auto* t = uploadThread()) t->uploadInputBoardProtocolBlocks(boardKey, codes, hostSerial, requester);
}

void ModelServicesImpl::uploadPreviewBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                              uint16_t hostSerial, const FrameWrapperPtr& requester) {
    // Preview board blocks go through the thread's main-board call, with the board key passed on
    // as it is.
    if (auto* t = uploadThread()) t->uploadMainBoardProtocolBlocks(boardKey, codes, hostSerial, requester);
}

void ModelServicesImpl::uploadOutputGroupImageBlocks(uint8_t groupIdx, const std::vector<uint32_t>& ids) {
    // Fixes the item kind at 0 and the code at 0x3c; uploadOutputGroupKindBlocks reaches the same
    // call with both chosen by the caller.
    if (auto* t = uploadThread()) t->uploadOutputGroupImageProtocolBlocks(groupIdx, 0, ids, {0x3c});
}

void ModelServicesImpl::uploadOutputGroupItemBlock(uint8_t groupIdx, uint16_t code, uint32_t itemId) {
    if (auto* t = uploadThread()) t->uploadOutputGroupItemProtocolBlocks(groupIdx, {code}, itemId);
}

void ModelServicesImpl::uploadOutputGroupProcessInfo(int32_t kind, uint8_t groupIdx, uint16_t hostSerial,
                                                  const FrameWrapperPtr& requester) {
    if (auto* t = uploadThread()) t->uploadProcessInfoProtocolBlocks(groupIdx, {0x8a}, hostSerial, requester, kind);
}

void ModelServicesImpl::uploadOutputGroupItemBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                                 uint32_t itemId, uint16_t hostSerial,
                                                 const FrameWrapperPtr& requester) {
    if (auto* t = uploadThread())
        t->uploadOutputGroupItemProtocolBlocks(groupIdx, codes, static_cast<uint16_t>(itemId), hostSerial, requester);
}

void ModelServicesImpl::uploadOutputGroupKindBlocks(uint8_t groupIdx, uint8_t itemKind,
                                                 const std::vector<uint32_t>& itemIds,
                                                 const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                                 const FrameWrapperPtr& requester) {
    auto* t = uploadThread();
    if (!t) return;
    // An empty id list does not mean nothing to send: it selects the indexed upload, which takes
    // no ids. With ids given, say {4, 9}, the call by id gets them all at once.
    if (itemIds.empty())
        t->uploadOutputGroupIndexedBlocks(groupIdx, itemKind, codes, hostSerial, requester);
    else
        t->uploadOutputGroupImageProtocolBlocks(groupIdx, itemKind, itemIds, codes, hostSerial, requester);
}

bool ModelServicesImpl::pauseJob(int64_t ms) { return waitUnlessStopping(std::chrono::milliseconds(ms)); }

void ModelServicesImpl::uploadImageLibBlocks(const std::vector<uint32_t>& imageIds) {
    if (auto* t = uploadThread()) t->uploadImageLibProtocolBlocks({0xbb1}, imageIds);
}

void ModelServicesImpl::requestSaveAllOutputBoards() {
    // Only hands the request to the save thread; without one it is dropped silently, as in the
    // other save requests below.
    if (auto* t = saveThread()) t->requestSaveAllOutputBoardParam();
}

void ModelServicesImpl::requestSaveOutputGroup(uint8_t groupIdx) {
    if (auto* t = saveThread()) t->requestSaveOutputGroupParam(groupIdx);
}

void ModelServicesImpl::requestSavePreviewBoard() {
    if (auto* t = saveThread()) t->requestSavePreviewBoardParam();
}

void ModelServicesImpl::requestSaveInputBoard(uint16_t slot, uint8_t boardType) {
    if (auto* t = saveThread()) t->requestSaveInputBoardParam(slot, boardType);
}

void ModelServicesImpl::sendPresetPicture(int code, const std::vector<uint8_t>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Built for whatever code comes in, under the lock that stays held through the send, so the
    // pointers remain usable in each case.
    const std::vector<COutputGroup*> list = groupsOf(groups);
    // Codes 37 and 38 make the same logo call and differ only in its last argument, 0 or 1. A code
    // outside the four listed sends nothing and reports nothing.
    switch (code) {
        case 70: sendBackgroundImageParam(list, 0, 1); break;
        case 37: sendOsdLogo(list, 0); break;
        case 71: sendBackgroundImage(list); break;
        case 38: sendOsdLogo(list, 1); break;
        default: break;
    }
}

// The :: is needed here too: the free function has the member's name, and an unqualified call
// would recurse.
void ModelServicesImpl::sendPreviewBoardSourceInfo() { ::sendPreviewBoardSourceInfo(); }
