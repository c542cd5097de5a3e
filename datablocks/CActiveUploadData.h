#pragma once
// One merged change report as the hosts receive it: the answer the data-block
// writers ask when they run for an active upload, and the cutting of their
// output into 0x00F8 frames (32-byte header, at most 1400 block bytes each).
// A report is the frames of its block code, or block 0x60 and then the blocks
// of its batch, and always ends with a 32-byte closing frame.
//
// Not thread-safe: built, asked for its frames once and dropped by the one
// thread that holds the model mutex while it does so. Boards and output
// groups are the model's; the frames it returns are the caller's.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"
#include "datablocks/DataBlockTable.h"
#include "device/CIpcListData.h"
#include "protocol/CArmToHostAnswer.h"

class CPreviewBoardSimulator;
class CSubBoardSimulator;
class COutputGroup;

// Batch ids of upload requests.
enum EBatchDataBlock : int32_t {
    EBatchDataBlock_None = 0,
    EBatchDataBlock_OutputGroups = 1,  // sent as 8, 9, 10
    EBatchDataBlock_InputBoards = 2,
    EBatchDataBlock_OutputBoards = 3,
    EBatchDataBlock_PreviewBoard = 4,
    EBatchDataBlock_All = 5,  // sent as 6, 7, 8, 9, 10
    EBatchDataBlock_AllBoards = 6,
    EBatchDataBlock_Device = 7,
    EBatchDataBlock_OutputGroupList = 8,
    EBatchDataBlock_OutputGroupDetails = 9,
    EBatchDataBlock_PresetScenes = 10,
};

// One upload request after its boards and output groups were looked up.
struct tagSResolvedUploadBlock {
    std::vector<uint16_t> protocolBlocks;  // zero or one code
    int32_t batch = EBatchDataBlock_None;
    uint16_t hostSerial = 0;
    int32_t requesterPeerId = 0;  // 0 when the requester is no known TCP connection
    tagSAnswerRequester requesterLink{};  // all zero without a requester
    std::vector<COutputGroup*> outputGroups;
    uint8_t itemOutputGroupIdx = 0;
    uint16_t itemId = 0;
    std::vector<CSubBoardSimulator*> inputBoards;
    std::vector<CSubBoardSimulator*> videoOutputBoards;
    std::vector<CSubBoardSimulator*> fiberBoards;
    std::vector<CSubBoardSimulator*> ledOutputBoards;
    std::vector<CPreviewBoardSimulator*> previewBoards;
    std::vector<CSubBoardSimulator*> subBoards;
    int32_t processId = 0;
    uint8_t uDiskFileKind = 0;
    int32_t rcvFileKind = 0;
    int32_t outputGroupItemKind = 0;
    std::vector<int32_t> itemIds;
};

struct SUploadBatchStep;

class CActiveUploadData : public CArmToHostAnswer {
public:
    static constexpr uint16_t kFrameType = 0x00F8;
    static constexpr uint8_t kFrameSubCommand = 0x01;
    static constexpr size_t kFrameHeader = 32;
    static constexpr size_t kFrameData = 1400;
    static constexpr size_t kAnswerSize = 20000;
    // Lists handed to a writer in bounded chunks.
    static constexpr size_t kImageIdChunk = 64;
    static constexpr size_t kIpcChunk = 50;
    static constexpr size_t kInputBoardChunk = 4;

    CActiveUploadData(const tagSResolvedUploadBlock& request, uint16_t uploadCounter);

    // The frames of the whole report, closing frame last; advances the counter.
    std::vector<FrameWrapperPtr> fillFrames();
    // The frames of the request's block code.
    void activeUploadProtocolFrames(std::vector<FrameWrapperPtr>& frames);
    // Runs one writer (null counts as 0 bytes) on an answer buffer of
    // `answerSize` bytes (never fewer than kAnswerSize) and appends its frames.
    void packBlockFrames(DataBlockHandler writer, bool last, std::vector<FrameWrapperPtr>& frames,
                         size_t answerSize = kAnswerSize);
    uint16_t getUploadCounter() const { return m_uploadCounter; }

    // CArmToHostAnswer
    std::vector<CSubBoardSimulator*> getInputBoards() override { return m_inputBoards; }
    std::vector<CSubBoardSimulator*> getOutputBoards() override { return m_videoOutputBoards; }
    std::vector<CPreviewBoardSimulator*> getPreviewBoards() override { return m_previewBoards; }
    std::vector<CSubBoardSimulator*> getFobOr5GobBoards() override { return m_fiberBoards; }
    std::vector<CSubBoardSimulator*> getNetportBoards() override { return m_ledOutputBoards; }
    std::vector<CSubBoardSimulator*> getSubBoards() override { return m_subBoards; }
    void getOutputGroupPortRanges(std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>>& out) override;
    void getOutputGroupLayers(std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>>& out) override;
    std::vector<COutputGroup*> getOutputGroups() override;
    COutputGroup* getOutputGroupItemIds(std::vector<uint32_t>& ids) override;
    bool getOutputGroupSceneGroups(uint8_t& groupIdx, std::vector<tagSOGPresetSceneGroup>& out) override;
    std::vector<uint32_t> getOutputGroupLayerKeys() override { return currentPresetKeys(); }
    std::vector<uint32_t> getPresetSceneKeys() override { return currentPresetKeys(); }
    void getOsdInfos(std::vector<std::pair<uint8_t, COGOsdInfo>>& out) override;
    std::vector<SImageLibImageInfo> getImageLibImageInfos() override;
    std::array<uint8_t, 12> getImageLibThumbnailRequest() override { return {}; }
    std::vector<uint32_t> getImageLibImageThumbnailIds() override;
    uint8_t getOutputGroupItemList(std::map<uint8_t, std::vector<uint32_t>>& out) override;
    bool getProcessIds(std::vector<uint8_t>& ids) override;
    uint8_t getUDiskFileKind() override { return m_uDiskFileKind; }
    uint8_t getRcvFileKind() override { return static_cast<uint8_t>(m_rcvFileKind); }
    std::vector<tagSInputBindInfo> getInputBindings() override;
    std::vector<tagSInputGroupInfo> getInputGroups() override;
    std::vector<tagSIpcInfo> getIpcInfos() override { return m_ipcAddStatusChunk; }
    CSubBoardSimulator* getIpcBoardInfos(std::vector<tagSIpcInfo>& out) override;
    CSubBoardSimulator* getIpcJointConfigs(std::vector<tagSIpcJointConfig>& out) override;
    std::shared_ptr<CQuickFile> getOutputGroupQuickFile() override { return {}; }
    uint16_t getHostSerial() override { return m_hostSerial; }
    int32_t getRequestChannelType() override { return 0; }
    tagSAnswerRequester getRequester() override { return {}; }
    tagSAnswerRequester getFileProgressReader() override { return m_requesterLink; }

private:
    void runSteps(const SUploadBatchStep* steps, size_t count, std::vector<FrameWrapperPtr>& frames);
    void packCode(uint16_t code, std::vector<FrameWrapperPtr>& frames);
    void packImageIdChunks(const std::vector<int32_t>& ids, std::vector<FrameWrapperPtr>& frames);
    std::vector<uint32_t> currentPresetKeys() const;

    std::vector<CSubBoardSimulator*> m_inputBoards;
    std::vector<CSubBoardSimulator*> m_videoOutputBoards;
    std::vector<CPreviewBoardSimulator*> m_previewBoards;
    std::vector<CSubBoardSimulator*> m_fiberBoards;
    std::vector<CSubBoardSimulator*> m_ledOutputBoards;
    std::vector<CSubBoardSimulator*> m_subBoards;
    COutputGroup* m_currentGroup = nullptr;
    uint8_t m_itemOutputGroupIdx;
    uint16_t m_itemId;
    uint16_t m_currentPresetId = 0;
    int32_t m_processId;
    uint8_t m_uDiskFileKind;
    int32_t m_rcvFileKind;
    int32_t m_outputGroupItemKind;
    std::vector<int32_t> m_itemIds;
    std::vector<tagSIpcInfo> m_ipcAddStatusChunk;
    std::vector<tagSIpcInfo> m_ipcListChunk;
    uint16_t m_uploadCounter;
    uint16_t m_hostSerial;
    int32_t m_requesterPeerId;
    tagSAnswerRequester m_requesterLink;
    std::vector<uint16_t> m_protocolBlocks;
    int32_t m_batch;
    std::vector<COutputGroup*> m_outputGroups;
    std::vector<uint8_t> m_buffer;  // one answer buffer for all framings of the report
};
