#pragma once
// What a data-block writer asks of the request it answers. A writer fills the
// answer buffer of this interface and returns the number of bytes written; to
// know which boards, output groups or items the host asks about, it calls the
// operations below. The block read (CHostToArmFrame000100) answers them from
// the bytes of a host request, the active upload from its queued upload
// requests.
//
// Not thread-safe: an implementation is valid only while it calls a writer,
// on that thread, with the model lock held.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

class CSubBoardSimulator;
class CPreviewBoardSimulator;
class COutputGroup;
class COGOsdInfo;
class CQuickFile;
struct tagSOGOutputPortArea;
struct tagSOGLayerInfo;
struct tagSOGPresetSceneGroup;
struct tagSIpcInfo;
struct tagSIpcJointConfig;
struct tagSInputBindInfo;
struct tagSInputGroupInfo;
struct SImageLibImageInfo;

// Item kinds of an output group that getOutputGroupItemList lists.
enum EOutputGroupItemKind : uint8_t {
    EOutputGroupItem_Background = 1,
    EOutputGroupItem_Subtitle = 2,  // OSDs of type 0
    EOutputGroupItem_Logo = 3,      // OSDs of type 1
    EOutputGroupItem_OutputPortArea = 8,
    EOutputGroupItem_Layer = 9,
};

// The link a request came from: the descriptor and peer of its wrapper.
struct tagSAnswerRequester {
    int64_t descriptor = 0;
    uint8_t peer[16] = {};
};
static_assert(sizeof(tagSAnswerRequester) == 24);

class CArmToHostAnswer {
public:
    virtual ~CArmToHostAnswer() = default;

    // Boards named by the request, usable ones only, in request order.
    virtual std::vector<CSubBoardSimulator*> getInputBoards() = 0;
    virtual std::vector<CSubBoardSimulator*> getOutputBoards() = 0;
    virtual std::vector<CPreviewBoardSimulator*> getPreviewBoards() = 0;
    virtual std::vector<CSubBoardSimulator*> getFobOr5GobBoards() = 0;
    virtual std::vector<CSubBoardSimulator*> getNetportBoards() = 0;
    virtual std::vector<CSubBoardSimulator*> getSubBoards() = 0;

    // Output groups and their items (copies).
    virtual void getOutputGroupPortRanges(std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>>& out) = 0;
    virtual void getOutputGroupLayers(std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>>& out) = 0;
    virtual std::vector<COutputGroup*> getOutputGroups() = 0;
    // The group (or null) and the item ids of the request.
    virtual COutputGroup* getOutputGroupItemIds(std::vector<uint32_t>& ids) = 0;
    // How many item ids the request asks for, also those it is too short to
    // carry (by default the number getOutputGroupItemIds gives).
    virtual size_t getOutputGroupItemIdCount();
    virtual bool getOutputGroupSceneGroups(uint8_t& groupIdx, std::vector<tagSOGPresetSceneGroup>& out) = 0;
    virtual std::vector<uint32_t> getOutputGroupLayerKeys() = 0;
    virtual std::vector<uint32_t> getPresetSceneKeys() = 0;
    virtual void getOsdInfos(std::vector<std::pair<uint8_t, COGOsdInfo>>& out) = 0;

    // Image library.
    virtual std::vector<SImageLibImageInfo> getImageLibImageInfos() = 0;
    virtual std::array<uint8_t, 12> getImageLibThumbnailRequest() = 0;
    virtual std::vector<uint32_t> getImageLibImageThumbnailIds() = 0;

    // The item kind, and per output group the ids of that kind.
    virtual uint8_t getOutputGroupItemList(std::map<uint8_t, std::vector<uint32_t>>& out) = 0;
    virtual bool getProcessIds(std::vector<uint8_t>& ids) = 0;
    virtual uint8_t getUDiskFileKind() = 0;
    virtual uint8_t getRcvFileKind() = 0;
    virtual std::vector<tagSInputBindInfo> getInputBindings() = 0;
    virtual std::vector<tagSInputGroupInfo> getInputGroups() = 0;
    virtual std::vector<tagSIpcInfo> getIpcInfos() = 0;
    // The board (or null) and the IP cameras of the request.
    virtual CSubBoardSimulator* getIpcBoardInfos(std::vector<tagSIpcInfo>& out) = 0;
    // The board (or null) and, for an IP input board, its joint configurations.
    virtual CSubBoardSimulator* getIpcJointConfigs(std::vector<tagSIpcJointConfig>& out) = 0;
    virtual uint16_t getDataBlockCode() { return 0; }
    virtual std::shared_ptr<CQuickFile> getOutputGroupQuickFile() = 0;
    virtual uint16_t getHostSerial() = 0;
    virtual int32_t getRequestChannelType() = 0;
    virtual tagSAnswerRequester getRequester() = 0;
    // Whose file-progress record (blocks 0x78, 0x79) the answer carries: the
    // requester's own; a report names the host of the job it reports on.
    virtual tagSAnswerRequester getFileProgressReader() { return getRequester(); }

    // The same operations by the names the data-block writers use.
    std::vector<uint32_t> getPresetSceneNameKeys();
    std::vector<tagSIpcInfo> getIpcAddStatuses();
    CSubBoardSimulator* getIpcListInfos(std::vector<tagSIpcInfo>& out);
    std::shared_ptr<CQuickFile> getSaveFile();
    tagSAnswerRequester getRequesterLink();

    // The ids of one item kind of a group; none for another kind.
    static std::vector<uint32_t> outputGroupItemIds(const COutputGroup& group, uint8_t kind);

    // The answer buffer a writer fills (its whole size is available).
    std::span<uint8_t> answerBuffer() const { return {m_answer, m_answerSize}; }
    // The payload of the request (after its header).
    std::span<const uint8_t> requestPayload() const { return {m_request, m_requestSize}; }

protected:
    uint8_t* m_answer = nullptr;
    size_t m_answerSize = 0;
    const uint8_t* m_request = nullptr;
    size_t m_requestSize = 0;
};
