// Built-in forms of the services a preset load needs.
#include <chrono>
#include <thread>

#include "core/CApplication.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/ModelServices.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {
// Null before the application is created or while it has no thread manager; the created check
// comes first so that getThreadManager() is not called too early. The uploads below test the
// result and drop their request when it is null.
CActiveUploadDataThread* uploadThread() {
    CThreadManager* tm = isApplicationCreated() ? getThreadManager() : nullptr;
    return tm ? tm->getActiveUploadThread() : nullptr;
}
// Looked up again for each request, so a save thread that appears later is found and no stale
// pointer is kept.
CSaveProcessorParamThread* saveThread() {
    CThreadManager* tm = isApplicationCreated() ? getThreadManager() : nullptr;
    return tm ? tm->getSaveParamThread() : nullptr;
}
}  // namespace

void IModelServices::uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial) {
    if (auto* t = uploadThread()) t->uploadProtocolBlocks(codes, hostSerial);
}

// The block code is fixed at 0x8a; only the kind and the host serial vary.
void IModelServices::uploadProcessInfo(int32_t kind, uint16_t hostSerial) {
    if (auto* t = uploadThread()) t->uploadProcessInfoProtocolBlocks(kind, {0x8a}, hostSerial);
}

void IModelServices::uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial) {
    if (auto* t = uploadThread()) t->uploadOutputGroupDetails(groupIdx, hostSerial);
}

// The key has the layout of boardKey(): type 2 in slot 5 gives 2 << 16 | 5 = 0x00020005.
void IModelServices::uploadInputBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                            uint16_t hostSerial) {
    if (auto* t = uploadThread()) t->uploadInputBoardProtocolBlocks(boardKey, codes, hostSerial);
}

// Preview board blocks travel through the upload thread's main-board call.
void IModelServices::uploadPreviewBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                              uint16_t hostSerial) {
    if (auto* t = uploadThread()) t->uploadMainBoardProtocolBlocks(boardKey, codes, hostSerial);
}

// Hands the save thread a request and returns nothing, so the caller cannot tell from the return
// that anything was saved.
void IModelServices::requestSaveAllOutputBoards() {
    if (auto* t = saveThread()) t->requestSaveAllOutputBoardParam();
}

void IModelServices::requestSaveOutputGroup(uint8_t groupIdx) {
    if (auto* t = saveThread()) t->requestSaveOutputGroupParam(groupIdx);
}

void IModelServices::requestSavePreviewBoard() {
    if (auto* t = saveThread()) t->requestSavePreviewBoardParam();
}

void IModelServices::requestSaveInputBoard(uint16_t slot, uint8_t boardType) {
    if (auto* t = saveThread()) t->requestSaveInputBoardParam(slot, boardType);
}

void IModelServices::sleepMillis(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Only differences between two readings mean anything; wall-clock changes do not move this clock.
int64_t IModelServices::steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
