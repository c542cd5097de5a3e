#pragma once
// The block read (main type 0x0001, sub-command 0x00): the host names a
// 16-bit block code and, depending on the block, the boards, output groups
// or items it asks about; the block's writer fills an answer buffer and the
// answer goes back in one frame, or, with the long-answer flag (bit 6 of
// byte 9) or over TCP when it is longer than one frame holds (2000 bytes),
// in parts of at most 1400 bytes. The command is the
// CArmToHostAnswer of its writers: it answers their questions from the bytes
// of the request, every read bounded by the request's length.
//
// One object serves every block read in turn (cached by the host parser), on
// the parsing thread with the model lock held.
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "protocol/CArmToHostAnswer.h"
#include "protocol/HostGroupFrames.h"
#include "protocol/PartFrameHeader.h"

class CHostToArmFrame000100 : public CHostToArmFrame00, public CArmToHostAnswer {
public:
    static constexpr size_t kAnswerSize = 2000;
    static constexpr size_t kBigAnswerSize = 20000;
    static constexpr size_t kPartSize = 1400;
    static constexpr size_t kSingleHeader = 8;
    static constexpr size_t kPartHeader = protocol::kPartFrameHeader;
    static constexpr uint16_t kSingleType = 0x00F1;
    static constexpr uint16_t kPartType = 0x00F9;
    // Served whether the device is ready or not from this long after the first block read.
    static constexpr std::chrono::nanoseconds kReadyAfter{22999999999};
    static constexpr size_t kMaxOsdIds = 32;
    static constexpr size_t kMaxImageIds = 256;

    explicit CHostToArmFrame000100(std::string className = "CHostToArmFrame000100");

    // An answer cut into 1400-byte pieces, each behind the 26-byte part
    // header (total, count, index, the request's serial); no data gives one
    // empty part.
    static std::vector<std::vector<uint8_t>> partFrames(const uint8_t* data, size_t length, uint16_t serial);

    bool ready() override { return isReady(); }
    // Its own readiness rule (ready) decides what it serves before the load.
    bool needsLoadedModel() const override { return false; }
    // The block code (payload bytes 6-7) at least; what each block reads
    // past it stops where the request ends.
    uint64_t payloadFields() const override { return kBlockCodeEnd; }
    static constexpr size_t kBlockCodeEnd = 8;
    bool isReady();
    std::list<FrameWrapperPtr> localProcess() override;

    // CArmToHostAnswer
    std::vector<CSubBoardSimulator*> getInputBoards() override;
    std::vector<CSubBoardSimulator*> getOutputBoards() override;
    std::vector<CPreviewBoardSimulator*> getPreviewBoards() override;
    std::vector<CSubBoardSimulator*> getFobOr5GobBoards() override;
    std::vector<CSubBoardSimulator*> getNetportBoards() override;
    std::vector<CSubBoardSimulator*> getSubBoards() override;
    void getOutputGroupPortRanges(std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>>& out) override;
    void getOutputGroupLayers(std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>>& out) override;
    std::vector<COutputGroup*> getOutputGroups() override;
    COutputGroup* getOutputGroupItemIds(std::vector<uint32_t>& ids) override;
    size_t getOutputGroupItemIdCount() override;
    bool getOutputGroupSceneGroups(uint8_t& groupIdx, std::vector<tagSOGPresetSceneGroup>& out) override;
    std::vector<uint32_t> getOutputGroupLayerKeys() override;
    std::vector<uint32_t> getPresetSceneKeys() override;
    void getOsdInfos(std::vector<std::pair<uint8_t, COGOsdInfo>>& out) override;
    std::vector<SImageLibImageInfo> getImageLibImageInfos() override;
    std::array<uint8_t, 12> getImageLibThumbnailRequest() override;
    std::vector<uint32_t> getImageLibImageThumbnailIds() override;
    uint8_t getOutputGroupItemList(std::map<uint8_t, std::vector<uint32_t>>& out) override;
    bool getProcessIds(std::vector<uint8_t>& ids) override;
    uint8_t getUDiskFileKind() override;
    uint8_t getRcvFileKind() override;
    std::vector<tagSInputBindInfo> getInputBindings() override;
    std::vector<tagSInputGroupInfo> getInputGroups() override;
    std::vector<tagSIpcInfo> getIpcInfos() override;
    CSubBoardSimulator* getIpcBoardInfos(std::vector<tagSIpcInfo>& out) override;
    CSubBoardSimulator* getIpcJointConfigs(std::vector<tagSIpcJointConfig>& out) override;
    uint16_t getDataBlockCode() override;
    std::shared_ptr<CQuickFile> getOutputGroupQuickFile() override;
    uint16_t getHostSerial() override { return m_hostSerial; }
    int32_t getRequestChannelType() override;
    tagSAnswerRequester getRequester() override;

    // One entry of an output-group range request (areas or layers).
    struct SRangeEntry {
        uint8_t groupIdx;
        uint16_t first;
        uint32_t count;
    };
    // The range entries of the request, those that lie within it; none when
    // the entry size is below 12. `wideCount` reads the count as 32 bits.
    std::vector<SRangeEntry> getRangeEntries(bool wideCount) const;

    // Tests: when the first block read arrived.
    void setCreateTimeForTesting(std::chrono::steady_clock::time_point time) { m_createTime = time; }

private:
    zelvo::ByteReader payloadReader() const { return zelvo::ByteReader(requestPayload()); }
    uint8_t payloadU8(size_t offset) const;
    uint16_t payloadU16(size_t offset) const;
    uint32_t payloadU32(size_t offset) const;
    // `count` 16-bit values from `offset`, as many as the request holds.
    std::vector<uint16_t> payloadU16List(size_t offset, size_t count) const;
    std::vector<uint32_t> payloadU32List(size_t offset, size_t count) const;
    // Board keys: n (byte 18) entries of slot and board type from offset 22.
    std::vector<std::pair<uint16_t, uint8_t>> boardKeys() const;
    std::vector<CSubBoardSimulator*> subBoardsAtKeys() const;

    FrameWrapperPtr answerFrame(const uint8_t* bytes, size_t length, const std::string& name) const;

    std::chrono::steady_clock::time_point m_createTime;
};
