#include "datablocks/CActiveUploadDataThread.h"

#include <spdlog/spdlog.h>

#include <exception>

CActiveUploadDataThread::CActiveUploadDataThread()
    : CBaseThread(&CActiveUploadDataThread::threadBody, this, "CActiveUploadDataThread") {}

CActiveUploadDataThread::~CActiveUploadDataThread() { stop(); }

void CActiveUploadDataThread::stop() {
    m_running = false;
    { std::lock_guard<std::mutex> lock(m_mutex); }  // the body sees the flag or is waiting
    m_cond.notify_all();
    CBaseThread::stop();
}

void CActiveUploadDataThread::setSender(Sender sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sender = std::move(sender);
}

void CActiveUploadDataThread::threadBody(void* self) { static_cast<CActiveUploadDataThread*>(self)->processQueue(); }

void CActiveUploadDataThread::processQueue() {
    std::deque<SActiveUploadRequest> batch;
    Sender sender;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return !m_running || !m_queue.empty(); });
        batch.swap(m_queue);
        sender = m_sender;
    }
    for (const auto& request : batch) {
        if (!sender) {
            spdlog::debug("CActiveUploadDataThread/{} no sender, kind {} dropped", __func__, int(request.kind));
            continue;
        }
        try {
            sender(request);
        } catch (const std::exception& e) {
            spdlog::error("CActiveUploadDataThread/{} upload kind {} failed: {}", __func__, int(request.kind),
                          e.what());
        }
    }
}

void CActiveUploadDataThread::queueRequest(SActiveUploadRequest request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(request));
    }
    m_cond.notify_one();
}

void CActiveUploadDataThread::queueBlocks(SActiveUploadRequest request, const std::vector<uint16_t>& codes,
                                          bool evenEmpty) {
    for (uint16_t code : codes) {
        if (code != 0) request.blockCodes.push_back(code);
    }
    if (request.blockCodes.empty() && !evenEmpty) return;
    queueRequest(std::move(request));
}

namespace {

SActiveUploadRequest makeRequest(EActiveUploadKind kind, uint16_t hostSerial, FrameWrapperPtr requester) {
    SActiveUploadRequest request;
    request.kind = kind;
    request.hostSerial = hostSerial;
    request.requester = std::move(requester);
    return request;
}

}  // namespace

void CActiveUploadDataThread::uploadProtocolBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                                   FrameWrapperPtr requester) {
    queueBlocks(makeRequest(EActiveUploadKind_Device, hostSerial, std::move(requester)), codes);
}

void CActiveUploadDataThread::uploadImageLibProtocolBlocks(const std::vector<uint16_t>& codes,
                                                           const std::vector<uint32_t>& imageIds,
                                                           uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_ImageLib, hostSerial, std::move(requester));
    request.ids = imageIds;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadInputBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                             uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_InputBoard, hostSerial, std::move(requester));
    request.boardKey = key;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadOutputBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                              uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputBoard, hostSerial, std::move(requester));
    request.boardKey = key;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadFobOr5GobProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                            uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_FobOr5GobBoard, hostSerial, std::move(requester));
    request.boardKey = key;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadMainBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                            uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_MainBoard, hostSerial, std::move(requester));
    request.boardKey = key;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadBoardProtocolBlocks(uint32_t key, const std::vector<uint16_t>& codes,
                                                        uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_Board, hostSerial, std::move(requester));
    request.boardKey = key;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadBoardPlugChange(uint32_t key, uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_BoardPlugChange, hostSerial, std::move(requester));
    request.boardKey = key;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::setBoardVideoInfo(uint32_t key, uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_BoardVideoInfo, hostSerial, std::move(requester));
    request.boardKey = key;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::uploadAllBoards(uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_AllBoards, hostSerial, std::move(requester));
    request.batch = EActiveUploadBatch_AllBoards;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::uploadOutputGroupProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                                              uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroup, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    // Unlike the other block uploads, queued even without codes.
    queueBlocks(std::move(request), codes, true);
}

void CActiveUploadDataThread::uploadOutputGroupItemProtocolBlocks(uint8_t groupIdx,
                                                                  const std::vector<uint16_t>& codes,
                                                                  uint32_t itemId, uint16_t hostSerial,
                                                                  FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroupItem, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    request.itemId = itemId;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadOutputGroupIndexedBlocks(uint8_t groupIdx, uint8_t itemIdx,
                                                             const std::vector<uint16_t>& codes,
                                                             uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroupIndexed, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    request.itemIdx = itemIdx;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadOutputGroupImageProtocolBlocks(uint8_t groupIdx, uint8_t flag,
                                                                   const std::vector<uint32_t>& imageIds,
                                                                   const std::vector<uint16_t>& codes,
                                                                   uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroupImages, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    request.flag = flag;
    request.ids = imageIds;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial,
                                                       FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroupDetails, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    request.batch = EActiveUploadBatch_OutputGroupDetails;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::uploadOutputGroupAll(uint8_t groupIdx, uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroupAll, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    request.batch = EActiveUploadBatch_OutputGroupAll;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::uploadOutputGroupPresetScenes(uint8_t groupIdx, uint16_t hostSerial,
                                                            FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_OutputGroupPresets, hostSerial, std::move(requester));
    request.groupIdx = groupIdx;
    request.batch = EActiveUploadBatch_OutputGroupPresets;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::uploadAllOutputGroups(uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_AllOutputGroups, hostSerial, std::move(requester));
    request.batch = EActiveUploadBatch_OutputGroupAll;
    queueRequest(std::move(request));
}

void CActiveUploadDataThread::uploadProcessInfoProtocolBlocks(int32_t processKind, const std::vector<uint16_t>& codes,
                                                              uint16_t hostSerial, FrameWrapperPtr requester,
                                                              uint32_t value) {
    auto request = makeRequest(EActiveUploadKind_ProcessInfo, hostSerial, std::move(requester));
    request.processKind = processKind;
    request.value = value;
    queueBlocks(std::move(request), codes);
}

void CActiveUploadDataThread::uploadRcvFileProtocolBlocks(int32_t fileKind, const std::vector<uint16_t>& codes,
                                                          uint16_t hostSerial, FrameWrapperPtr requester) {
    auto request = makeRequest(EActiveUploadKind_RcvFile, hostSerial, std::move(requester));
    request.processKind = fileKind;
    queueBlocks(std::move(request), codes);
}
