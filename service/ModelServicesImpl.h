#pragma once
// The running service's model services: the device model's calls reach the
// message bus, the FPGA senders, the parameter loaders and the save thread,
// the upload and cyclic-preset threads, media jobs, the worker pool and the
// monitor. One is registered when the program starts (a static initialiser,
// as frames and commands register themselves), so the service and every
// program built on its libraries (test suites, benches, fuzz replays) run the
// model with the same services. A test derives from this class to record a
// few calls and keeps the rest.
// Thread-safe: no state of its own; what it calls guards itself.
#include "device/ModelServices.h"

class ModelServicesImpl : public IModelServices {
public:
    void publishBoardChange() override;
    bool hasQuickFile(uint8_t groupIdx) override;
    void postQuickFileDelete(uint8_t groupIdx) override;
    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int mode) override;
    std::set<int> screenParamTypesAtStart() override;
    void sendPresetPicture(int code, const std::vector<uint8_t>& groups) override;
    void sendVsync(const std::vector<uint8_t>& groups) override;
    void sendPreviewBoardSourceInfo() override;
    void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                            const FrameWrapperPtr& requester = {}) override;
    void uploadProcessInfo(int32_t kind, uint16_t hostSerial, const FrameWrapperPtr& requester = {}) override;
    void uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial, const FrameWrapperPtr& requester = {}) override;
    void uploadInputBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                const FrameWrapperPtr& requester = {}) override;
    void uploadPreviewBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                  const FrameWrapperPtr& requester = {}) override;
    void uploadOutputGroupImageBlocks(uint8_t groupIdx, const std::vector<uint32_t>& ids) override;
    void uploadOutputGroupItemBlock(uint8_t groupIdx, uint16_t code, uint32_t itemId) override;
    void uploadImageLibBlocks(const std::vector<uint32_t>& imageIds) override;
    void uploadOutputGroupProcessInfo(int32_t kind, uint8_t groupIdx, uint16_t hostSerial,
                                      const FrameWrapperPtr& requester) override;
    void uploadOutputGroupItemBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes, uint32_t itemId,
                                     uint16_t hostSerial, const FrameWrapperPtr& requester) override;
    void uploadOutputGroupKindBlocks(uint8_t groupIdx, uint8_t itemKind, const std::vector<uint32_t>& itemIds,
                                     const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                     const FrameWrapperPtr& requester) override;
    bool pauseJob(int64_t ms) override;
    void loadInputBoardParam(uint16_t slot, uint8_t boardType) override;
    void loadOutputBoardParam(uint16_t slot, uint8_t boardType) override;
    void loadPreviewBoardParam() override;
    void uploadOutputGroupBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes) override;
    void uploadOutputGroupPresetScenes(uint8_t groupIdx) override;
    void pauseCyclicPresets() override;
    void refreshCyclicPresets() override;
    void sendAutoBright(uint16_t value) override;
    void setFanPwm() override;
    void requestSaveAllOutputBoards() override;
    void requestSaveOutputGroup(uint8_t groupIdx) override;
    void requestSavePreviewBoard() override;
    void requestSaveInputBoard(uint16_t slot, uint8_t boardType) override;
    CWorkerManager* workerPool() override;
    void sendToRcv(uint16_t portIdx, uint8_t option, int flag, const uint8_t* data, uint16_t length,
                   int interval) override;
    void delayMonitorStart(int delayMs) override;
    void uploadRcvFileBlocks(int32_t kind, const std::vector<uint16_t>& codes) override;
};
