/*
 * Turns an upload request into the frames sent to the host. fillFrames() follows either a list of
 * protocol block codes or a batch of table-driven steps, and closes both with a default block that
 * carries the last flag. Each step first sets the members that say what to send, such as the
 * current group, preset, item ids or input boards; packBlockFrames() then hands this object to the
 * block's writer, which can read them through the getters at the end. These members and the single
 * answer buffer are shared by all blocks, so blocks are packed strictly one after another.
 */
#include "datablocks/CActiveUploadData.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/LogRateLimit.h"
#include "datablocks/CBlockWriter.h"
#include "device/DataBlockCodes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "device/CInputBoardSimulator.h"
#include "device/CIpcListData.h"
#include "device/COGOsdInfo.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "device/CSubBoardSimulator.h"
#include "device/IpcManageInfo.h"
#include "device/OutputGroupRecords.h"
#include "protocol/FrameChecksum.h"

namespace {

// Selects boards both in the IpInputBoards step and in getIpcJointConfigs(), so the two agree on
// which boards count.
constexpr uint8_t kIpInputBoardType = 0x24;


}  // namespace

// What a batch sends, step by step.
enum class EUploadStep : uint8_t {
    Block,           // one framing of `code`
    ItemKind,        // `code` with the output-group item kind `arg`
    InputBoardsBy4,  // `code` and `code2` per group of four input boards
    IpInputBoards,   // `code` per IP input board, that board alone
    LibraryImages,   // every image id of the library, 64 at a time: `code`, then `code2`
    Backgrounds,     // the group's background ids as the item ids, then `code`
    Osds,            // `code` per OSD of type `arg` of the group
    EachPreset,      // `code`, then `code2`, per preset scene of the group
};

// One row of a step table. The step decides whether code2 and arg are used; rows that leave them
// out get 0, and a row that needs only arg must still write a 0 for code2, as {S::Osds, 0x42, 0,
// 1} does.
struct SUploadBatchStep {
    EUploadStep step;
    uint16_t code;
    uint16_t code2 = 0;
    uint8_t arg = 0;
};

namespace {

using Step = SUploadBatchStep;
using S = EUploadStep;

// Rows run from first to last, so their order is the order in which the host gets the blocks; this
// holds for all the tables below.
constexpr Step kInputBoardSteps[] = {
    {S::Block, 0x62}, {S::Block, 0x63}, {S::Block, 0xf0}, {S::Block, 0xf1}, {S::Block, 0x01},
    {S::Block, 0x02}, {S::Block, 0x03}, {S::Block, 0x07}, {S::Block, 0x08}, {S::Block, 0x0d},
    {S::Block, 0x0f}, {S::Block, 0x55}, {S::Block, 0x20}, {S::Block, 0x21}, {S::Block, 0x23},
    {S::Block, 0x24}, {S::Block, 0x25}, {S::InputBoardsBy4, 0x04, 0x0c}, {S::IpInputBoards, 0x22},
};
constexpr Step kOutputBoardSteps[] = {
    {S::Block, 0x62}, {S::Block, 0x64}, {S::Block, 0xf0}, {S::Block, 0xf1},
    {S::Block, 0x90}, {S::Block, 0x94}, {S::Block, 0xa0}, {S::Block, 0xa1},
};
constexpr Step kPreviewBoardSteps[] = {
    {S::Block, 0x62}, {S::Block, 0x8c}, {S::Block, 0x9c}, {S::Block, 0xf0},
    {S::Block, 0xf1}, {S::Block, 0x3cb}, {S::Block, 0x10cb},
};
// Holds the codes of the input and output tables once each, but of the codes found only in the
// preview table just 0x9c. It is a separate list: a code added to one of those tables must be
// added here too if this batch should send it.
constexpr Step kAllBoardSteps[] = {
    {S::Block, 0x62}, {S::Block, 0x63}, {S::Block, 0x64}, {S::Block, 0xf0}, {S::Block, 0xf1},
    {S::Block, 0x01}, {S::Block, 0x02}, {S::Block, 0x03}, {S::Block, 0x07}, {S::Block, 0x08},
    {S::Block, 0x0d}, {S::Block, 0x0f}, {S::Block, 0x55}, {S::Block, 0x20}, {S::Block, 0x21},
    {S::Block, 0x23}, {S::Block, 0x24}, {S::Block, 0x25}, {S::Block, 0x90}, {S::Block, 0x94},
    {S::Block, 0x9c}, {S::Block, 0xa0}, {S::Block, 0xa1}, {S::InputBoardsBy4, 0x04, 0x0c},
    {S::IpInputBoards, 0x22},
};
constexpr Step kDeviceSteps[] = {
    {S::Block, 0x61}, {S::Block, 0x67}, {S::Block, 0x69}, {S::Block, 0x6b}, {S::Block, 0x71},
    {S::Block, 0x7e}, {S::Block, 0x82}, {S::Block, 0x7a}, {S::Block, 0x83}, {S::Block, 0x7b},
    {S::Block, 0x89}, {S::Block, 0x8b}, {S::Block, 0xab1}, {S::LibraryImages, 0xbb1, 0xdb1},
};
constexpr Step kGroupListSteps[] = {{S::Block, 0x4a}};
constexpr Step kGroupListGroupSteps[] = {{S::Block, 0x38}};
// Code 0x33 comes five times, each time after its row has set another item kind, so the same block
// lists areas, layers, backgrounds, subtitles and logos in turn. The lists of backgrounds,
// subtitles and logos go out just before the blocks with their details.
constexpr Step kGroupDetailSteps[] = {
    {S::ItemKind, 0x33, 0, EOutputGroupItem_OutputPortArea},
    {S::ItemKind, 0x33, 0, EOutputGroupItem_Layer},
    {S::Block, 0x34}, {S::Block, 0x35}, {S::Block, 0x36}, {S::Block, 0x3d}, {S::Block, 0x3e},
    {S::Block, 0x3f}, {S::Block, 0x44}, {S::Block, 0x49}, {S::Block, 0x4b}, {S::Block, 0x4d},
    {S::Block, 0x5a}, {S::Block, 0x55}, {S::Block, 0x57}, {S::Block, 0x54},
    {S::ItemKind, 0x33, 0, EOutputGroupItem_Background},
    {S::Backgrounds, 0x3c},
    {S::ItemKind, 0x33, 0, EOutputGroupItem_Subtitle},
    {S::Osds, 0x3b, 0, 0},
    {S::ItemKind, 0x33, 0, EOutputGroupItem_Logo},
    {S::Osds, 0x42, 0, 1},
};
// Presets 1 and 5 give 0x47 and 0x48 for 1, then 0x47 and 0x48 for 5.
constexpr Step kPresetSceneSteps[] = {
    {S::Block, 0x46}, {S::Block, 0x45}, {S::Block, 0x4f}, {S::EachPreset, 0x47, 0x48},
};

// Ties a batch id to its two step tables. A null table must go with a count of 0, because
// runSteps() checks only the count.
struct SUploadBatch {
    int32_t id;
    const Step* steps;  // run once
    size_t stepCount;
    const Step* groupSteps;  // run for each output group of the request, made current
    size_t groupStepCount;
};

// Takes the length from the array's type, so a row added to a table is counted without further
// edits; a plain pointer does not compile.
template <size_t N>
constexpr size_t countOf(const Step (&)[N]) {
    return N;
}

// The group list is the one batch with both kinds of steps: for three groups it sends 0x4a once
// and then 0x38 three times.
constexpr SUploadBatch kBatches[] = {
    {EBatchDataBlock_InputBoards, kInputBoardSteps, countOf(kInputBoardSteps), nullptr, 0},
    {EBatchDataBlock_OutputBoards, kOutputBoardSteps, countOf(kOutputBoardSteps), nullptr, 0},
    {EBatchDataBlock_PreviewBoard, kPreviewBoardSteps, countOf(kPreviewBoardSteps), nullptr, 0},
    {EBatchDataBlock_AllBoards, kAllBoardSteps, countOf(kAllBoardSteps), nullptr, 0},
    {EBatchDataBlock_Device, kDeviceSteps, countOf(kDeviceSteps), nullptr, 0},
    {EBatchDataBlock_OutputGroupList, kGroupListSteps, countOf(kGroupListSteps), kGroupListGroupSteps,
     countOf(kGroupListGroupSteps)},
    {EBatchDataBlock_OutputGroupDetails, nullptr, 0, kGroupDetailSteps, countOf(kGroupDetailSteps)},
    {EBatchDataBlock_PresetScenes, nullptr, 0, kPresetSceneSteps, countOf(kPresetSceneSteps)},
};

// Gives a pointer into the constant table, or null for an id without a row, which fillFrames()
// logs.
const SUploadBatch* findBatch(int32_t id) {
    for (const SUploadBatch& batch : kBatches)
        if (batch.id == id) return &batch;
    return nullptr;
}

// Splits the items in order into pieces of `size`, the last one shorter: 130 items by 64 give 64,
// 64 and 2. An empty list gives no pieces, so callers that loop over them pack nothing. The size
// must be above 0 or the loop would not advance.
template <typename T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, size_t size) {
    std::vector<std::vector<T>> out;
    for (size_t i = 0; i < items.size(); i += size)
        out.emplace_back(items.begin() + static_cast<long>(i),
                         items.begin() + static_cast<long>(std::min(items.size(), i + size)));
    return out;
}

}  // namespace

// Takes over what the request resolved. Boards and groups are held as plain pointers that nothing
// here deletes, so they must stay alive until fillFrames() is done. The buffer starts at the usual
// answer size and grows when a block needs more.
CActiveUploadData::CActiveUploadData(const tagSResolvedUploadBlock& request, uint16_t uploadCounter)
    : m_inputBoards(request.inputBoards),
      m_videoOutputBoards(request.videoOutputBoards),
      m_previewBoards(request.previewBoards),
      m_fiberBoards(request.fiberBoards),
      m_ledOutputBoards(request.ledOutputBoards),
      m_subBoards(request.subBoards),
      m_itemOutputGroupIdx(request.itemOutputGroupIdx),
      m_itemId(request.itemId),
      m_processId(request.processId),
      m_uDiskFileKind(request.uDiskFileKind),
      m_rcvFileKind(request.rcvFileKind),
      m_outputGroupItemKind(request.outputGroupItemKind),
      m_itemIds(request.itemIds),
      m_uploadCounter(uploadCounter),
      m_hostSerial(request.hostSerial),
      m_requesterPeerId(request.requesterPeerId),
      m_requesterLink(request.requesterLink),
      m_protocolBlocks(request.protocolBlocks),
      m_batch(request.batch),
      m_outputGroups(request.outputGroups),
      m_buffer(kAnswerSize, 0) {}

// ---------------------------------------------------------------------------
// Frames

void CActiveUploadData::packBlockFrames(DataBlockHandler writer, bool last, std::vector<FrameWrapperPtr>& frames,
                                        size_t answerSize) {
    // A block whose largest answer passes the usual buffer (a screen's
    // custom split lines) is written whole and goes out in as many frames.
    answerSize = std::max(answerSize, kAnswerSize);
    // The buffer only grows; a later block of the usual size uses just its front part, as
    // m_answerSize tells the writer.
    if (m_buffer.size() < answerSize) m_buffer.resize(answerSize);
    // Cleared for every block, so that bytes a writer skips go out as 0 and not as leftovers of
    // the block before.
    std::fill(m_buffer.begin(), m_buffer.begin() + static_cast<long>(answerSize), 0);
    m_answer = m_buffer.data();
    m_answerSize = answerSize;
    // The answer pointer and size are valid only during this call. Without a writer the length is
    // 0, which still produces one frame with a header and no data.
    size_t length = writer ? writer(*this) : 0;
    m_answer = nullptr;
    m_answerSize = 0;
    if (length > answerSize) {
        // A writer cannot have written more than the buffer; its figure is wrong.
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: block answer length {} beyond the answer buffer of {}", "packBlockFrames", length,
                      answerSize);
        // Continuing with the wrong length would read past the cleared part of the buffer, so the
        // block goes out empty.
        length = 0;
    }

    // Rounds up, with one frame as the minimum: a block one byte longer than two full frames takes
    // three, and an empty block takes one.
    const size_t count = std::max<size_t>(1, (length + kFrameData - 1) / kFrameData);
    // Block data plus one header per frame; every frame of the block carries this same total.
    const uint32_t total = static_cast<uint32_t>(length + kFrameHeader * count);
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = i * kFrameData;
        // The last frame takes what remains. The inner min keeps the unsigned subtraction from
        // wrapping.
        const size_t piece = std::min(kFrameData, length - std::min(length, offset));
        std::vector<uint8_t> frame(kFrameHeader + piece, 0);
        CBlockWriter out(frame);
        out.u16(0, kFrameType);
        out.u8(2, kFrameSubCommand);
        // The length field has 16 bits, so header and data of a frame together must stay within
        // 65535 bytes.
        out.u16(3, static_cast<uint16_t>(frame.size()));
        out.u8(8, static_cast<uint8_t>(m_requesterPeerId));
        out.u16(10, m_uploadCounter);
        // Set only on the final frame of a block packed with `last`, which fillFrames() does for
        // the closing block alone.
        out.u8(12, (last && i + 1 == count) ? 1 : 0);
        out.u16(13, m_hostSerial);
        out.u32(16, total);
        out.u16(20, static_cast<uint16_t>(count));
        // Counts from 0, so the final frame has the frame count minus one.
        out.u16(22, static_cast<uint16_t>(i));
        out.bytes(kFrameHeader, m_buffer.data() + offset, piece);
        // Must be the last write: the sum covers the whole frame while byte 7 itself is still 0.
        // The top bit is then forced on, so a sum of 0x15 is sent as 0x95.
        out.u8(7, static_cast<uint8_t>(calcChecksum(frame.data(), 0, static_cast<int>(frame.size())) | 0x80));

        FrameWrapperPtr wrapper = makeFrameWrapper(true);
        wrapper->assignData(frame.data(), frame.size());
        frames.push_back(std::move(wrapper));
    }
}

// Packs one block of a batch, never as the last one. The answer size is looked up by code, so
// blocks with long answers get a larger buffer. A code without a writer still sends an empty frame
// here, whereas activeUploadProtocolFrames() skips it.
void CActiveUploadData::packCode(uint16_t code, std::vector<FrameWrapperPtr>& frames) {
    packBlockFrames(getDataBlockHandler(code), false, frames, getDataBlockLongAnswerSize(code));
}

void CActiveUploadData::packImageIdChunks(const std::vector<int32_t>& ids, std::vector<FrameWrapperPtr>& frames) {
    // The image getters read m_itemIds, so each chunk is put there for the two blocks and the
    // request's own ids come back at the end. The copy also matters because `ids` may be m_itemIds
    // itself in type and content; the chunks are made before the first overwrite.
    const std::vector<int32_t> kept = m_itemIds;
    for (const auto& chunk : chunks(ids, kImageIdChunk)) {
        m_itemIds = chunk;
        packCode(0xbb1, frames);
        packCode(0xdb1, frames);
    }
    m_itemIds = kept;
}

// Protocol blocks win when the request has both them and a batch. With neither, the result is the
// default block alone, so the list is never empty.
std::vector<FrameWrapperPtr> CActiveUploadData::fillFrames() {
    std::vector<FrameWrapperPtr> frames;
    if (!m_protocolBlocks.empty()) {
        activeUploadProtocolFrames(frames);
    } else if (m_batch != EBatchDataBlock_None) {
        // Goes ahead of the steps of every batch, and is sent even when the batch id turns out to
        // be unknown.
        packCode(0x60, frames);
        if (const SUploadBatch* batch = findBatch(m_batch)) {
            runSteps(batch->steps, batch->stepCount, frames);
            for (COutputGroup* group : m_outputGroups) {
                // The group steps and the getters take their group from here, so it must be set
                // before the steps run.
                m_currentGroup = group;
                runSteps(batch->groupSteps, batch->groupStepCount, frames);
            }
            // Null means "no group" to the getters; a group left here would show up in the default
            // block's answers.
            m_currentGroup = nullptr;
        } else {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: unknow upload batch data block {}", "fillFrames", m_batch);
        }
    }
    // The one call that passes true for `last`; it has to stay behind all other blocks.
    packBlockFrames(writeDefaultBlock, true, frames);
    // Raised only after everything is packed: all frames of one call share a counter, and another
    // call on this object uses the next value.
    ++m_uploadCounter;
    return frames;
}

// Runs the rows in order. Each case sets the members its block depends on before packing. A
// `break` inside a case leaves only the switch, so a step without a current group is skipped and
// the following ones still run.
void CActiveUploadData::runSteps(const SUploadBatchStep* steps, size_t count, std::vector<FrameWrapperPtr>& frames) {
    for (size_t n = 0; n < count; ++n) {
        const SUploadBatchStep& step = steps[n];
        switch (step.step) {
            case EUploadStep::Block: packCode(step.code, frames); break;
            case EUploadStep::ItemKind:
                // Stays set after the step; getOutputGroupItemList() uses it to choose which ids
                // to list.
                m_outputGroupItemKind = step.arg;
                packCode(step.code, frames);
                break;
            case EUploadStep::InputBoardsBy4: {
                // A copy, because the loop overwrites the member. Ten boards go as 4, 4 and 2,
                // each group with both codes, which makes six blocks.
                const auto all = m_inputBoards;
                for (const auto& chunk : chunks(all, kInputBoardChunk)) {
                    m_inputBoards = chunk;
                    packCode(step.code, frames);
                    packCode(step.code2, frames);
                }
                m_inputBoards = all;
                break;
            }
            case EUploadStep::IpInputBoards: {
                const auto all = m_inputBoards;
                // Each matching board becomes the whole board list for one block, since
                // getIpcJointConfigs() looks only at the first entry. With no such board nothing
                // is sent.
                for (CSubBoardSimulator* board : all) {
                    if (board->getBoardType() != kIpInputBoardType) continue;
                    m_inputBoards = {board};
                    packCode(step.code, frames);
                }
                m_inputBoards = all;
                break;
            }
            case EUploadStep::LibraryImages: {
                std::vector<int32_t> ids;
                // The library gives unsigned ids while m_itemIds holds signed ones; the getters
                // cast them back, so the value survives the round trip.
                for (uint32_t id : helper().getProcessorParam().getImageLibInfo().getImageLibImageIds())
                    ids.push_back(static_cast<int32_t>(id));
                packImageIdChunks(ids, frames);
                break;
            }
            case EUploadStep::Backgrounds:
                if (!m_currentGroup) break;
                // Cleared first so that ids of the group before are not sent again. The new ids
                // remain after the step, so a later step that depends on m_itemIds must set its
                // own.
                m_itemIds.clear();
                for (uint32_t id : m_currentGroup->getBackgroundIds(false)) m_itemIds.push_back(static_cast<int32_t>(id));
                packCode(step.code, frames);
                break;
            case EUploadStep::Osds:
                if (!m_currentGroup) break;
                for (const COGOsdInfo& osd : m_currentGroup->getOsdList(false)) {
                    // The detail table passes type 0 with code 0x3b and type 1 with 0x42, so each
                    // OSD type gets its own block code.
                    if (osd.type != step.arg) continue;
                    // getOsdInfos() finds its OSD by these two members and not through
                    // m_currentGroup, so both must be set for each one.
                    m_itemOutputGroupIdx = m_currentGroup->getGroupIdx();
                    m_itemId = osd.id;
                    packCode(step.code, frames);
                }
                break;
            case EUploadStep::EachPreset:
                if (!m_currentGroup) break;
                for (const COGPresetScene& preset : m_currentGroup->getPresetScenes()) {
                    // currentPresetKeys() joins this id with the current group, so both blocks of
                    // the pair describe the same preset.
                    m_currentPresetId = preset.getPresetSceneId();
                    packCode(step.code, frames);
                    packCode(step.code2, frames);
                }
                break;
        }
    }
}

// Packs the listed codes in the request's order. With output groups in the request, a code is
// packed once per group, or once per preset scene for the two preset codes, and the switch below
// is not reached. Without groups, the switch decides how the data is split.
void CActiveUploadData::activeUploadProtocolFrames(std::vector<FrameWrapperPtr>& frames) {
    for (uint16_t code : m_protocolBlocks) {
        spdlog::debug("activeUploadProtocolFrames {}", getDataBlockName(code));
        const DataBlockHandler writer = getDataBlockHandler(code);
        // A code without a writer adds no frame at all.
        if (!writer) continue;
        const bool presetBlock = code == DB_PresetSceneName || code == DB_PresetScene;
        if (!m_outputGroups.empty()) {
            for (COutputGroup* group : m_outputGroups) {
                m_currentGroup = group;
                if (!presetBlock) {
                    packBlockFrames(writer, false, frames, getDataBlockLongAnswerSize(code));
                    continue;
                }
                // A group without preset scenes adds nothing for this code.
                for (const COGPresetScene& preset : group->getPresetScenes()) {
                    m_currentPresetId = preset.getPresetSceneId();
                    packBlockFrames(writer, false, frames);
                }
            }
            m_currentGroup = nullptr;
            continue;
        }
        switch (code) {
            case DB_IPCAddStatus: {
                std::vector<tagSIpcInfo> all;
                helper().getIpcManageInfo().getIpcAddStatusList(all);
                for (auto& chunk : chunks(all, kIpcChunk)) {
                    // The chunk is moved into the member because a writer gets no argument but
                    // this object. An empty list makes no chunks and so no frames.
                    m_ipcAddStatusChunk = std::move(chunk);
                    packBlockFrames(writer, false, frames);
                }
                m_ipcAddStatusChunk.clear();
                break;
            }
            case DB_IPCListInfo: {
                const auto all = helper().getProcessorParam().getIpcListData().getIpcInfoList();
                for (auto& chunk : chunks(all, kIpcChunk)) {
                    m_ipcListChunk = std::move(chunk);
                    packBlockFrames(writer, false, frames);
                }
                // Cleared so that a later block, the closing one included, does not see the last
                // chunk.
                m_ipcListChunk.clear();
                break;
            }
            case DB_ImageLibImageInfo:
            // Either code sends both image blocks for each chunk of the requested ids.
            case DB_ImageLibImageThumbnailInfo: packImageIdChunks(m_itemIds, frames); break;
            case DB_PresetSceneName:
            case DB_PresetScene:
                m_currentGroup = helper().getOutputGroup(m_itemOutputGroupIdx);
                // An unknown group index sends nothing; the break leaves the switch and the next
                // code goes on.
                if (!m_currentGroup) break;
                // Without groups in the request, the item id names the preset scene.
                m_currentPresetId = m_itemId;
                packBlockFrames(writer, false, frames);
                m_currentGroup = nullptr;
                break;
            default: packBlockFrames(writer, false, frames, getDataBlockLongAnswerSize(code)); break;
        }
    }
}

// ---------------------------------------------------------------------------
// CArmToHostAnswer

void CActiveUploadData::getOutputGroupPortRanges(std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>>& out) {
    if (!m_currentGroup) return;
    // Creates the group's entry even when it has no areas, so the group still appears with an
    // empty map. Of two areas with the same id the later one stays.
    auto& areas = out[m_currentGroup->getGroupIdx()];
    for (const tagSOGOutputPortArea& area : m_currentGroup->getOutputPortAreas()) areas[uint32_t{area.id}] = area;
}

void CActiveUploadData::getOutputGroupLayers(std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>>& out) {
    if (!m_currentGroup) return;
    auto& layers = out[m_currentGroup->getGroupIdx()];
    // Keyed by layer id, with the same handling of empty groups and repeated ids as the port
    // areas.
    for (const tagSOGLayerInfo& layer : m_currentGroup->getOGLayers()) layers[uint32_t{layer.layerId}] = layer;
}

// Gives just the group being packed, not all groups of the request, as each group gets blocks of
// its own.
std::vector<COutputGroup*> CActiveUploadData::getOutputGroups() {
    if (!m_currentGroup) return {};
    return {m_currentGroup};
}

// Appends to `ids` without clearing it. The ids are filled in even when the returned group is
// null, so callers must check the pointer.
COutputGroup* CActiveUploadData::getOutputGroupItemIds(std::vector<uint32_t>& ids) {
    for (int32_t id : m_itemIds) ids.push_back(static_cast<uint32_t>(id));
    return m_currentGroup;
}

bool CActiveUploadData::getOutputGroupSceneGroups(uint8_t& groupIdx, std::vector<tagSOGPresetSceneGroup>& out) {
    if (!m_currentGroup) return false;
    groupIdx = m_currentGroup->getGroupIdx();
    out = m_currentGroup->getOGSceneGroups();
    return true;
}

std::vector<uint32_t> CActiveUploadData::currentPresetKeys() const {
    if (!m_currentGroup) return {};
    // Preset id in the upper 16 bits, group index below: preset 3 of group 2 gives 0x00030002.
    return {uint32_t(m_currentPresetId) << 16 | m_currentGroup->getGroupIdx()};
}

void CActiveUploadData::getOsdInfos(std::vector<std::pair<uint8_t, COGOsdInfo>>& out) {
    COutputGroup* group = helper().getOutputGroup(m_itemOutputGroupIdx);
    // OSD ids have 8 bits. Without this check the cast would turn 0x105 into 0x05 and answer with
    // a different OSD.
    if (!group || m_itemId > 0xFF) return;
    COGOsdInfo osd;
    if (group->getOsd(static_cast<uint8_t>(m_itemId), osd)) out.emplace_back(m_itemOutputGroupIdx, std::move(osd));
}

std::vector<SImageLibImageInfo> CActiveUploadData::getImageLibImageInfos() {
    std::vector<SImageLibImageInfo> infos;
    const CImageLibInfo& library = helper().getProcessorParam().getImageLibInfo();
    for (int32_t id : m_itemIds) {
        SImageLibImageInfo info{};
        // Ids the library does not know are left out, so the result can be shorter than m_itemIds.
        if (library.getImageLibImageInfo(static_cast<uint32_t>(id), info)) infos.push_back(std::move(info));
    }
    return infos;
}

std::vector<uint32_t> CActiveUploadData::getImageLibImageThumbnailIds() {
    std::vector<uint32_t> ids;
    // Passed on without a library lookup, unlike the image infos above, so unknown ids are still
    // in the list.
    for (int32_t id : m_itemIds) ids.push_back(static_cast<uint32_t>(id));
    return ids;
}

uint8_t CActiveUploadData::getOutputGroupItemList(std::map<uint8_t, std::vector<uint32_t>>& out) {
    const uint8_t kind = static_cast<uint8_t>(m_outputGroupItemKind);
    // Without a current group the map stays as it was, yet the kind is still returned.
    if (m_currentGroup) out[m_currentGroup->getGroupIdx()] = outputGroupItemIds(*m_currentGroup, kind);
    return kind;
}

bool CActiveUploadData::getProcessIds(std::vector<uint8_t>& ids) {
    // Always exactly one id, the low byte of the request's process id.
    ids.push_back(static_cast<uint8_t>(m_processId));
    return true;
}

std::vector<tagSInputBindInfo> CActiveUploadData::getInputBindings() {
    return helper().getProcessorParam().getInputBindList();
}

std::vector<tagSInputGroupInfo> CActiveUploadData::getInputGroups() {
    return helper().getProcessorParam().getInputGroupList();
}

CSubBoardSimulator* CActiveUploadData::getIpcBoardInfos(std::vector<tagSIpcInfo>& out) {
    // Filled only while activeUploadProtocolFrames() packs the camera list; at other times the
    // chunk is empty. The null result names no board, as the list comes from the processor's own
    // data.
    out = m_ipcListChunk;
    return nullptr;
}

CSubBoardSimulator* CActiveUploadData::getIpcJointConfigs(std::vector<tagSIpcJointConfig>& out) {
    if (m_inputBoards.empty()) return nullptr;
    CSubBoardSimulator* board = m_inputBoards.front();
    // For a board of another type, or one that fails the cast, `out` is left alone and the board
    // is returned all the same.
    if (board->getBoardType() == kIpInputBoardType)
        if (auto* input = dynamic_cast<CInputBoardSimulator*>(board)) out = input->getIpcJointListData().getConfigList();
    return board;
}
