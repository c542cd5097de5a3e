#pragma once
// The thread to which every change of the device model is reported, so that
// the hosts hear of it. Each entry point appends one upload request to the
// queue and wakes the thread; the thread hands the queued requests, oldest
// first, to the sender of active uploads. With nothing queued it blocks.
//
// Thread-safe: the entry points may be called from any thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/CBaseThread.h"
#include "core/FrameWrapper.h"

// What an upload request names.
enum EActiveUploadKind : int32_t {
    EActiveUploadKind_Device = 0,            // device-level blocks
    EActiveUploadKind_ImageLib,              // image-library blocks with image ids
    EActiveUploadKind_InputBoard,            // blocks of an input board
    EActiveUploadKind_OutputBoard,           // blocks of an output board
    EActiveUploadKind_FobOr5GobBoard,        // blocks of a fiber or 5G output board
    EActiveUploadKind_MainBoard,             // blocks of a main-board-kind board
    EActiveUploadKind_Board,                 // listed blocks of any board
    EActiveUploadKind_BoardPlugChange,       // every block of a plugged or pulled board
    EActiveUploadKind_BoardVideoInfo,        // the blocks of a board by its kind
    EActiveUploadKind_AllBoards,             // batch 5
    EActiveUploadKind_OutputGroup,           // blocks of an output group
    EActiveUploadKind_OutputGroupItem,       // blocks of one item of a group
    EActiveUploadKind_OutputGroupIndexed,    // blocks with a one-byte item index
    EActiveUploadKind_OutputGroupImages,     // image blocks of a group with image ids
    EActiveUploadKind_OutputGroupDetails,    // batch 9
    EActiveUploadKind_OutputGroupAll,        // batch 1
    EActiveUploadKind_OutputGroupPresets,    // batch 10
    EActiveUploadKind_AllOutputGroups,       // batch 1 for every group
    EActiveUploadKind_ProcessInfo,           // process-progress block of a kind
    EActiveUploadKind_RcvFile,               // receiving-card file block
};

// Batches of blocks that stand for a whole part of the model.
enum EActiveUploadBatch : uint8_t {
    EActiveUploadBatch_None = 0,
    EActiveUploadBatch_OutputGroupAll = 1,
    EActiveUploadBatch_AllBoards = 5,
    EActiveUploadBatch_OutputGroupDetails = 9,
    EActiveUploadBatch_OutputGroupPresets = 10,
};

struct SActiveUploadRequest {
    EActiveUploadKind kind = EActiveUploadKind_Device;
    uint8_t batch = EActiveUploadBatch_None;
    std::vector<uint16_t> blockCodes;  // never holds 0
    uint32_t boardKey = 0;             // board type x 65536 + 16-bit slot
    uint8_t groupIdx = 0;
    uint8_t itemIdx = 0;
    uint32_t itemId = 0;
    uint8_t flag = 0;
    int32_t processKind = 0;  // process kind, or receiving-card file kind
    uint32_t value = 0;
    std::vector<uint32_t> ids;  // image ids
    uint16_t hostSerial = 0;    // 0 for changes the device made itself
    FrameWrapperPtr requester;  // empty when no host asked
};

class CActiveUploadDataThread : public CBaseThread {
public:
    using Sender = std::function<void(const SActiveUploadRequest&)>;

    CActiveUploadDataThread();
    ~CActiveUploadDataThread() override;

    // Wakes the thread, then ends its loop and joins it.
    void stop();

    // The sender of the queued requests; without one they are dropped.
    void setSender(Sender sender);

    static uint32_t boardKey(uint8_t boardType, uint16_t slot) { return uint32_t(boardType) * 65536u + slot; }

    void uploadProtocolBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                              FrameWrapperPtr requester = {});
    void uploadImageLibProtocolBlocks(const std::vector<uint16_t>& codes, const std::vector<uint32_t>& imageIds,
                                      uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadInputBoardProtocolBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                        uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputBoardProtocolBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                         uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadFobOr5GobProtocolBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                       uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadMainBoardProtocolBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes,
                                       uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadBoardProtocolBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                                   FrameWrapperPtr requester = {});
    void uploadBoardPlugChange(uint32_t boardKey, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void setBoardVideoInfo(uint32_t boardKey, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadAllBoards(uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                         uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupItemProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes, uint32_t itemId,
                                             uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupIndexedBlocks(uint8_t groupIdx, uint8_t itemIdx, const std::vector<uint16_t>& codes,
                                        uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupImageProtocolBlocks(uint8_t groupIdx, uint8_t flag, const std::vector<uint32_t>& imageIds,
                                              const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                                              FrameWrapperPtr requester = {});
    void uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupAll(uint8_t groupIdx, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupPresetScenes(uint8_t groupIdx, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadAllOutputGroups(uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadProcessInfoProtocolBlocks(int32_t processKind, const std::vector<uint16_t>& codes,
                                         uint16_t hostSerial = 0, FrameWrapperPtr requester = {}, uint32_t value = 0);
    void uploadRcvFileProtocolBlocks(int32_t fileKind, const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                                     FrameWrapperPtr requester = {});

private:
    static void threadBody(void* self);
    void processQueue();
    void queueRequest(SActiveUploadRequest request);
    // Queues the request with its non-zero codes; a request left without
    // codes is not queued, unless `evenEmpty`.
    void queueBlocks(SActiveUploadRequest request, const std::vector<uint16_t>& codes, bool evenEmpty = false);

    std::mutex m_mutex;  // guards the queue and the sender
    std::condition_variable m_cond;
    std::deque<SActiveUploadRequest> m_queue;
    Sender m_sender;
};
