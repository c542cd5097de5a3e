#pragma once
// The thread to which every change of the device model is reported, so that
// the hosts hear of it. Each entry point appends upload requests (one per
// block code, or one batch) to the queue and wakes the thread; the thread
// takes them all at once, merges them, builds their 0x00F8 frames under the
// model mutex and sends every frame to each connection registered for active
// uploads. Before the device is ready only the start-up progress block goes
// out. With nothing queued it blocks.
//
// A host whose output already holds kUploadRoom unsent (one that reads
// slower than the device changes, or not at all) is sent no more reports
// for now: what it is owed is kept for it, equal requests once, and sent
// when its output drained, built from the model as it is then. Its reports
// never close a reading host for the bound on unsent output; only what a
// host asks for itself can. While every host owed reports is still full the
// thread blocks: the loop tells it when such a host's output drained
// (CLibevent::watchOutputDrain, armed only for those hosts), and each frame
// handed on for a host tells it as it is freed, written or dropped.
//
// Thread-safe: the entry points may be called from any thread; they hold the
// queue mutex only to append (an entry point that looks a board up takes the
// model mutex first). The thread never holds the queue mutex with another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/CBaseThread.h"
#include "core/FrameWrapper.h"
#include "core/STcpClientContext.h"
#include "datablocks/CActiveUploadData.h"
#include "device/ModelServices.h"

// A board named by its slot and board type.
struct tagSUploadBoardKey {
    uint16_t slot = 0;
    uint8_t boardType = 0;
    friend bool operator==(const tagSUploadBoardKey&, const tagSUploadBoardKey&) = default;
};

// One queued upload request; fields an entry point does not set stay 0.
struct tagSUploadBlock {
    uint8_t isProtocolBlock = 0;  // 1: aProtocolBlock holds a code; 0: batchDataBlock holds a batch
    uint16_t aProtocolBlock = 0;
    int32_t batchDataBlock = EBatchDataBlock_None;
    uint8_t allOutputGroups = 0;
    uint8_t oneOutputGroup = 0;
    uint8_t outputGroupIdx = 0;
    uint8_t allBoards = 0;
    uint8_t allInputBoards = 0;
    uint8_t allVideoOutputBoards = 0;
    uint8_t allLedOutputBoards = 0;  // net-port and fiber boards
    uint16_t hostSerial = 0;         // header bytes 12-13 of the host command; 0 for the device's own changes
    tagSAnswerRequester requesterLink{};  // all zero without a requester
    tagSUploadBoardKey inputBoardKey;
    tagSUploadBoardKey videoOutputBoardKey;
    tagSUploadBoardKey ledOutputBoardKey;
    tagSUploadBoardKey previewOrMainBoardKey;
    uint8_t itemOutputGroupIdx = 0;
    uint16_t itemId = 0;
    int32_t processId = 0;
    uint8_t uDiskFileKind = 0;
    int32_t rcvFileKind = 0;
    uint8_t outputGroupItemKind = 0;
    std::vector<int32_t> itemIds;

    // Equal in every field but the connection or address of the requester.
    bool sameRequest(const tagSUploadBlock& other) const;
};

class CActiveUploadDataThread : public CBaseThread {
public:
    // More queued requests than this collapse into one upload of everything
    // plus the requests such an upload does not cover.
    static constexpr size_t kMaxQueuedRequests = 4096;
    // The pause after a pass that sent reports to a host.
    static constexpr std::chrono::milliseconds kPassPause{5};
    // Reports go to a host while its unsent output (and the reports handed
    // to the output thread for it, not written yet) stays within this; the
    // first report to a host whose output drained to the loop's low mark
    // goes whatever its size.
    static constexpr size_t kUploadRoom = 1024 * 1024;

    CActiveUploadDataThread();
    ~CActiveUploadDataThread() override;

    // Wakes the thread, then ends its loop and joins it.
    void stop();
    // The device became ready (the start-up load ended): requests that
    // waited for it go.
    void notifyDeviceReady();

    static uint32_t boardKey(uint8_t boardType, uint16_t slot) { return IModelServices::boardKey(boardType, slot); }

    // Entry points: the host serial and the requesting frame (none for the
    // device's own changes) come last. Block codes 0 are not queued.
    void uploadAllBoards(uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadAllOutputGroups(uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupAll(uint8_t groupIdx, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupPresetScenes(uint8_t groupIdx, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    // The batch of a board that was plugged, pulled or changed as a whole.
    void uploadBoardBatch(uint32_t boardKey, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadBoardPlugChange(uint32_t boardKey, uint16_t hostSerial = 0, FrameWrapperPtr requester = {}) {
        uploadBoardBatch(boardKey, hostSerial, std::move(requester));
    }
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
    void setBoardVideoInfo(uint32_t boardKey, uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                         uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupItemProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes, uint16_t itemId,
                                             uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupIndexedBlocks(uint8_t groupIdx, uint8_t itemKind, const std::vector<uint16_t>& codes,
                                        uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadOutputGroupImageProtocolBlocks(uint8_t groupIdx, uint8_t itemKind, const std::vector<uint32_t>& itemIds,
                                              const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                                              FrameWrapperPtr requester = {});
    void uploadProcessInfoProtocolBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes,
                                         uint16_t hostSerial = 0, FrameWrapperPtr requester = {},
                                         int32_t processId = 0);
    void uploadUDiskFileNames(uint8_t fileKind, const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                              FrameWrapperPtr requester = {});
    void uploadRcvFileProtocolBlocks(int32_t fileKind, const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                                     FrameWrapperPtr requester = {});
    void uploadImageLibProtocolBlocks(const std::vector<uint16_t>& codes, const std::vector<uint32_t>& itemIds,
                                      uint16_t hostSerial = 0, FrameWrapperPtr requester = {});
    void uploadProtocolBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial = 0,
                              FrameWrapperPtr requester = {});

    // Appends copies of the requests in order and wakes the thread.
    void pushUploadBlocks(const std::vector<tagSUploadBlock>& blocks);

    // One pass of the thread.
    void upload();

    // The requests one pass sends, in order: batch 1 and 5 replaced by their
    // parts, equal requests once; after batch 5 only what it does not cover.
    static std::vector<tagSUploadBlock> mergeUploadBlocks(const std::vector<tagSUploadBlock>& taken);
    // What a pass takes from the queue (moved out) given the readiness of
    // the device: before it only a newest request for block 0x80, alone.
    static std::vector<tagSUploadBlock> takeReady(std::vector<tagSUploadBlock>& queue, bool deviceReady);
    // True when an upload of everything (batch 5) also sends what `block` asks.
    static bool coveredByUploadOfAll(const tagSUploadBlock& block);

    // A host owed reports may have room again: its output drained, or it
    // is gone (any thread). Wakes the thread while it keeps reports.
    void outputMayHaveRoom();

    // Requests waiting for the thread.
    size_t queuedRequests();
    // Requests kept for hosts whose output was full (the thread's own count).
    size_t keptRequests() const { return m_keptCount.load(); }

    // Past kMaxQueuedRequests: one upload of everything and the requests it
    // does not cover, each once (the newest start-up progress request last);
    // past that bound too the oldest of those go. Returns {in, others, dropped}.
    struct SCollapse {
        size_t queued = 0, others = 0, dropped = 0;
    };
    static SCollapse collapseIntoUploadOfAll(std::vector<tagSUploadBlock>& queue);

    // Tests: sees every request as an entry point queues it. Once this
    // returns, no call of the observer it replaced is under way.
    void setQueueObserverForTesting(std::function<void(const tagSUploadBlock&)> observer);

private:
    static void threadBody(void* self);
    // The request's boards and output groups as the model has them now.
    tagSResolvedUploadBlock resolveUploadBlock(const tagSUploadBlock& block, int32_t requesterPeerId) const;
    // The frames of each request, in order (under the model mutex).
    std::vector<std::vector<FrameWrapperPtr>> buildFrames(const std::vector<tagSUploadBlock>& requests);
    // Sends to one host the requests' frames (`built`, or built here when
    // empty) while its output has room; what does not go is kept for it.
    // True when some went.
    bool sendWhileRoom(TcpClientHandle host, std::vector<tagSUploadBlock> requests,
                       const std::vector<std::vector<FrameWrapperPtr>>& built);
    // The host's unsent output and the frames handed on for it not written yet.
    size_t outstandingFor(TcpClientHandle host);
    void sendFrame(const FrameWrapperPtr& frame, TcpClientHandle host);
    // Whether each host owed reports will tell the thread when it may have
    // room (its output drain is watched, or a frame for it is still out);
    // false when one has room already, or is gone.
    bool toldOfRoomForKept();

    // Rings the thread from the frames it handed on, which may outlive it:
    // cleared as the thread stops.
    struct SRoomBell {
        std::mutex mutex;
        CActiveUploadDataThread* owner = nullptr;
    };
    std::shared_ptr<SRoomBell> m_bell;

    // Requests kept for a host whose output was full, in order; and the
    // frames handed to the output thread for each host, until written (or a
    // second passed), with their sizes. The thread's own.
    struct SInFlight {
        std::weak_ptr<_stFrameWrapper> frame;
        size_t bytes = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<TcpClientHandle, std::vector<tagSUploadBlock>> m_keptFor;
    std::map<TcpClientHandle, std::vector<SInFlight>> m_inFlight;
    std::atomic<size_t> m_keptCount{0};

    std::mutex m_queueMutex;
    std::condition_variable m_queueCond;
    std::vector<tagSUploadBlock> m_queue;
    bool m_queueGrew = false;  // a request arrived since the last look
    bool m_readyTold = false;  // the device became ready since the last look
    bool m_roomMoved = false;  // a host may have room again since the last take
    std::mutex m_observerMutex;  // held while the observer runs
    std::function<void(const tagSUploadBlock&)> m_observer;
    uint16_t m_uploadCounter = 0;  // the upload thread's own
};
