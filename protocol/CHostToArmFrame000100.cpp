/*
 * Answers the host's data-block reads. The block code in the request payload selects a writer
 * function, the writer fills a zeroed buffer, and the result goes back to the requester as a
 * single frame or as a series of part frames. While it runs, the writer can call the getters
 * below, which read selections at fixed payload offsets and resolve them to boards, output groups,
 * layers, images or cameras. localProcess publishes the payload and buffer through members for the
 * length of one call, so the payload getters belong inside that call. Names the device does not
 * know are usually left out of the result instead of failing the read.
 */
#include "protocol/CHostToArmFrame000100.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/LogRateLimit.h"
#include "platform/ByteWriter.h"
#include "core/CLibevent.h"
#include "datablocks/DataBlockTable.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "device/CInputBoardSimulator.h"
#include "device/CIpcListData.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "device/OutputGroupRecords.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/CSubBoardSimulator.h"
#include "media/CQuickFile.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FrameChecksum.h"
#include "protocol/PartFrameHeader.h"

namespace {

// The one board type for which getIpcJointConfigs goes on to look up joint configurations.
constexpr uint8_t kIpInputBoardType = 0x24;
// Bytes getRangeEntries needs per entry: 1 for the group, 3 skipped, 4 for the first index and 4
// for the count. A request may state a larger entry size, but not a smaller one.
constexpr size_t kRangeEntrySize = 12;
// Limits the area index, not the number of areas returned: a range starting at 10 can yield at
// most areas 10 and 11.
constexpr size_t kMaxAreasInRange = 12;

CDeviceSimulator* simulator() { return CDeviceSimulator::getInstance(); }

// The checksum of a frame the service builds: the byte sum with byte 7
// counted as 0, bit 7 set.
void stampChecksum(uint8_t* frame, size_t length) {
    // The sum runs over the whole frame including this byte, so a leftover value here would change
    // the result.
    frame[7] = 0;
    // Only the low byte is kept: a sum of 0x1234 becomes 0x34, then 0xB4 with bit 7 set. Stamp
    // last, because a later change to any other byte makes the checksum stale.
    frame[7] = static_cast<uint8_t>(calcChecksum(frame, 0, static_cast<int>(length)) | 0x80);
}

}  // namespace

ZELVO_REGISTER_CLASS(CHostToArmFrame000100);

// The creation time starts the waiting period that isReady measures. The steady clock keeps it
// unaffected by changes to the system time.
CHostToArmFrame000100::CHostToArmFrame000100(std::string className)
    : CHostToArmFrame00(std::move(className)), m_createTime(std::chrono::steady_clock::now()) {}

// True as soon as the device parameters are ready, or once this object is older than kReadyAfter,
// whichever comes first. The warning reports the device state, not the value returned.
bool CHostToArmFrame000100::isReady() {
    const bool deviceReady = helper().isDeviceParamReady();
    if (!deviceReady) ZELVO_LOG_LIMITED(spdlog::level::warn, "Class:  {}  {} :false", getClassName(), "isReady");
    return deviceReady || std::chrono::steady_clock::now() - m_createTime > kReadyAfter;
}

// ---------------------------------------------------------------------------
// The block read

std::list<FrameWrapperPtr> CHostToArmFrame000100::localProcess() {
    std::list<FrameWrapperPtr> frames;
    // Everything below dereferences m_frame, so without a frame the result is an empty list.
    if (!m_frame) return frames;

    // Over UDP the answer goes to whatever address the datagram claims: the
    // long answer stays a TCP feature, so a short request cannot draw 20000
    // bytes towards a forged sender. Over TCP a block longer than one frame
    // holds (a list of many names) goes in parts, as a long answer, rather
    // than cut.
    const bool tcp = !CLibevent::getInstance().isUdpHostFrame(*m_frame);
    const bool longAnswer = m_bigAnswer && tcp;
    // The writer sees the payload and a zeroed answer buffer for this call only.
    const auto bytes = frameBytes();
    // Clamping the header length to the bytes present keeps the subtraction below from wrapping: a
    // 48-byte header on a 40-byte frame gives an empty payload.
    const size_t header = std::min<size_t>(m_headerLength, bytes.size());
    m_request = bytes.data() + header;
    m_requestSize = bytes.size() - header;
    // Clears the published pointers on every way out, including the early returns and an exception
    // from the writer. Otherwise the members would keep pointing into the local answer vector
    // after it is gone.
    struct SReset {
        CHostToArmFrame000100* self;
        ~SReset() {
            self->m_answer = nullptr;
            self->m_answerSize = 0;
            self->m_request = nullptr;
            self->m_requestSize = 0;
        }
    } reset{this};
    // The block code is read from the payload here, so m_request and m_requestSize must already be
    // set. Over TCP the buffer takes the larger of the general long-answer size and the size the
    // block table gives for this code.
    std::vector<uint8_t> answer(
        tcp ? std::max(kBigAnswerSize, getDataBlockLongAnswerSize(getDataBlockCode())) : kAnswerSize, 0);
    m_answer = answer.data();
    m_answerSize = answer.size();

    const uint16_t code = getDataBlockCode();
    const std::string name = getDataBlockName(code);
    const DataBlockHandler writer = getDataBlockHandler(code);
    // A code without a writer is logged and produces no frame at all, not an error answer.
    if (!writer) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "Class: {} Code: {:04x} matched function not found ", getClassName(),
                          code);
        return frames;
    }
    // The return value is the number of bytes written to the buffer; 0 means there is nothing to
    // send.
    const uint32_t length = writer(*this);
    spdlog::debug("Class: {} Code: {:04x} Desc: {} blockAnswerLen: {} bev: {}", getClassName(), code, name, length,
                  CLibevent::tcpHandleOf(*m_frame));
    if (length == 0) return frames;
    // The length later serves as a copy size, so a figure beyond the buffer would read past the
    // end of the vector.
    if (length > answer.size()) {
        // A writer cannot have written more than the buffer; its figure is wrong.
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "Class: {} Code: {:04x} blockAnswerLen: {} beyond the answer buffer of {}", getClassName(),
                          code, length, answer.size());
        return frames;
    }

    // A long answer uses the part format even when the block would fit one frame. UDP always takes
    // this branch, since longAnswer is false there and the buffer itself is kAnswerSize bytes.
    if (!longAnswer && length <= kAnswerSize) {
        std::vector<uint8_t> frame(kSingleHeader + length, 0);
        zelvo::putLe16(frame.data(), kSingleType);
        // The length field counts the header as well as the block.
        zelvo::putLe16(frame.data() + 3, static_cast<uint16_t>(frame.size()));
        std::memcpy(frame.data() + kSingleHeader, answer.data(), length);
        stampChecksum(frame.data(), frame.size());
        frames.push_back(answerFrame(frame.data(), frame.size(), name));
        return frames;
    }

    // Each part carries the serial of the request.
    for (const std::vector<uint8_t>& frame : partFrames(answer.data(), length, m_hostSerial))
        frames.push_back(answerFrame(frame.data(), frame.size(), name));
    return frames;
}

// Cuts the data into pieces of kPartSize, each behind its own header and with its own checksum.
// Empty data still gives one frame, consisting of a header alone.
std::vector<std::vector<uint8_t>> CHostToArmFrame000100::partFrames(const uint8_t* data, size_t length,
                                                                    uint16_t serial) {
    // Rounds up: 2 * kPartSize + 1 bytes make 3 parts, the last holding a single byte.
    const size_t parts = std::max<size_t>(1, (length + kPartSize - 1) / kPartSize);
    // The total covers the header of each part too, so 3 parts add 3 * kPartHeader to the data
    // length.
    const uint32_t total = static_cast<uint32_t>(length + kPartHeader * parts);
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(parts);
    for (size_t i = 0; i < parts; ++i) {
        const size_t offset = i * kPartSize;
        const size_t piece = std::min(kPartSize, length - offset);
        std::vector<uint8_t> frame(kPartHeader + piece, 0);
        protocol::writePartFrameHeader(frame, kPartType, 1, total, parts, i, serial);
        // Skipped for an empty piece, where the data pointer may be null.
        if (piece) std::memcpy(frame.data() + kPartHeader, data + offset, piece);
        stampChecksum(frame.data(), frame.size());
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Addresses the answer by copying channel type, descriptor and peer from the request. It needs
// m_frame to be set, which localProcess checks before any call.
FrameWrapperPtr CHostToArmFrame000100::answerFrame(const uint8_t* bytes, size_t length,
                                                   const std::string& name) const {
    FrameWrapperPtr wrapper = makeFrameWrapper(true);
    wrapper->assignData(bytes, length);
    wrapper->channelType = m_frame->channelType;
    wrapper->descriptor = m_frame->descriptor;
    std::memcpy(wrapper->peer, m_frame->peer, sizeof wrapper->peer);
    wrapper->debug = name;
    return wrapper;
}

// ---------------------------------------------------------------------------
// Reading the request. Fields past its end read as 0 and lists stop where it
// ends, whatever counts it states.

uint8_t CHostToArmFrame000100::payloadU8(size_t offset) const { return payloadReader().at(offset); }

// Little endian: bytes 0x34 0x12 at the offset give 0x1234.
uint16_t CHostToArmFrame000100::payloadU16(size_t offset) const {
    zelvo::ByteReader in = payloadReader();
    return in.seek(offset) ? in.u16le() : 0;
}

uint32_t CHostToArmFrame000100::payloadU32(size_t offset) const {
    zelvo::ByteReader in = payloadReader();
    return in.seek(offset) ? in.u32le() : 0;
}

// The stated count is cut to what the payload holds before memory is reserved, so a large count
// cannot cause a large allocation. A count of 1000 with 7 bytes left gives 3 values.
std::vector<uint16_t> CHostToArmFrame000100::payloadU16List(size_t offset, size_t count) const {
    std::vector<uint16_t> values;
    zelvo::ByteReader in = payloadReader();
    if (!in.seek(offset)) return values;
    count = std::min(count, in.remaining() / 2);
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) values.push_back(in.u16le());
    return values;
}

std::vector<uint32_t> CHostToArmFrame000100::payloadU32List(size_t offset, size_t count) const {
    std::vector<uint32_t> values;
    zelvo::ByteReader in = payloadReader();
    if (!in.seek(offset)) return values;
    // Whole values only: 10 bytes left allow 2, and the remaining 2 bytes are ignored.
    count = std::min(count, in.remaining() / 4);
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) values.push_back(in.u32le());
    return values;
}

// Reads a one-byte count at 18 and four-byte keys from 22: slot, board type and one unused byte.
// Bytes 03 00 24 00 mean slot 3, type 0x24. Request order and duplicates are kept.
std::vector<std::pair<uint16_t, uint8_t>> CHostToArmFrame000100::boardKeys() const {
    std::vector<std::pair<uint16_t, uint8_t>> keys;
    zelvo::ByteReader in = payloadReader();
    const size_t n = payloadU8(18);
    if (!in.seek(22)) return keys;
    for (size_t i = 0; i < n && in.has(4); ++i) {
        const uint16_t slot = in.u16le();
        const uint8_t type = in.u8();
        in.skip(1);
        keys.emplace_back(slot, type);
    }
    return keys;
}

// Keys without a board are dropped, so the result can be shorter than the key list and must not be
// matched to it by index. A repeated key repeats its board.
std::vector<CSubBoardSimulator*> CHostToArmFrame000100::subBoardsAtKeys() const {
    std::vector<CSubBoardSimulator*> boards;
    for (const auto& [slot, type] : boardKeys())
        if (CSubBoardSimulator* board = simulator()->getSubBoard(slot, type, true)) boards.push_back(board);
    return boards;
}

// Reads a count at 18, an entry size at 22 and entries from 34. The stated size is the stride, so
// longer entries are accepted and their extra bytes ignored: with size 16, entry 2 starts at 34 +
// 2 * 16 = 66.
std::vector<CHostToArmFrame000100::SRangeEntry> CHostToArmFrame000100::getRangeEntries(bool wideCount) const {
    std::vector<SRangeEntry> entries;
    const uint32_t count = payloadU32(18);
    const uint32_t entrySize = payloadU32(22);
    // Tested before the entry size, so an empty selection is not logged as a bad one.
    if (count == 0) return entries;
    // A smaller stride would make entries overlap, and a stride of 0 would read the same bytes
    // again for every count.
    if (entrySize < kRangeEntrySize) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: entry size {} below {}", "getRangeEntries", entrySize,
                          kRangeEntrySize);
        return entries;
    }
    zelvo::ByteReader in = payloadReader();
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 34 + i * size_t(entrySize);
        // Stops at the first entry that does not fit, so the loop is bounded by the payload and
        // not by the stated count.
        if (!in.seek(at) || !in.has(kRangeEntrySize)) break;
        SRangeEntry entry{};
        entry.groupIdx = in.u8();
        in.skip(3);
        entry.first = static_cast<uint16_t>(in.u32le());
        // The narrow form leaves the last two bytes of the entry unread. That does not shift the
        // next entry, because each one is reached by its own seek.
        entry.count = wideCount ? in.u32le() : in.u16le();
        entries.push_back(entry);
    }
    return entries;
}

// ---------------------------------------------------------------------------
// CArmToHostAnswer

std::vector<CSubBoardSimulator*> CHostToArmFrame000100::getInputBoards() { return subBoardsAtKeys(); }

// Uses the same keys as the other board getters, but looks them up as video output boards.
std::vector<CSubBoardSimulator*> CHostToArmFrame000100::getOutputBoards() {
    std::vector<CSubBoardSimulator*> boards;
    for (const auto& [slot, type] : boardKeys())
        if (CSubBoardSimulator* board = simulator()->getVideoOutputBoard(slot, type, true)) boards.push_back(board);
    return boards;
}

// There is a single preview board to find, and a key selects it when either its slot or its type
// matches. It is added once per matching key.
std::vector<CPreviewBoardSimulator*> CHostToArmFrame000100::getPreviewBoards() {
    std::vector<CPreviewBoardSimulator*> boards;
    CPreviewBoardSimulator* preview = simulator()->getPreviewBoard(true);
    if (!preview) return boards;
    for (const auto& [slot, type] : boardKeys())
        if (preview->getSlot() == slot || preview->getBoardType() == type) boards.push_back(preview);
    return boards;
}

std::vector<CSubBoardSimulator*> CHostToArmFrame000100::getFobOr5GobBoards() { return subBoardsAtKeys(); }

std::vector<CSubBoardSimulator*> CHostToArmFrame000100::getNetportBoards() { return subBoardsAtKeys(); }

std::vector<CSubBoardSimulator*> CHostToArmFrame000100::getSubBoards() { return subBoardsAtKeys(); }

// Collects areas by group and then by area id, so several ranges for one group merge and an
// overlap does not duplicate an area.
void CHostToArmFrame000100::getOutputGroupPortRanges(
    std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>>& out) {
    for (const SRangeEntry& entry : getRangeEntries(false)) {
        COutputGroup* group = helper().getOutputGroup(entry.groupIdx);
        if (!group) continue;
        const std::vector<tagSOGOutputPortArea> areas = group->getOutputPortAreas();
        // Never beyond the twelfth area, nor beyond the last one.
        const size_t end = std::min({size_t(entry.first) + entry.count, areas.size(), kMaxAreasInRange});
        // Creates the group's entry even when the range selects nothing, so a known group appears
        // with an empty map while an unknown one is absent.
        auto& found = out[entry.groupIdx];
        for (size_t i = entry.first; i < end; ++i) found[uint32_t{areas[i].id}] = areas[i];
    }
}

// Works like getOutputGroupPortRanges, but with 32-bit counts and no cap other than the number of
// layers the group has.
void CHostToArmFrame000100::getOutputGroupLayers(
    std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>>& out) {
    for (const SRangeEntry& entry : getRangeEntries(true)) {
        COutputGroup* group = helper().getOutputGroup(entry.groupIdx);
        if (!group) continue;
        const std::vector<tagSOGLayerInfo> layers = group->getOGLayers();
        // The sum is made in size_t, and a range starting past the last layer simply runs no
        // iterations.
        const size_t end = std::min<size_t>(size_t(entry.first) + entry.count, layers.size());
        auto& found = out[entry.groupIdx];
        for (size_t i = entry.first; i < end; ++i) found[uint32_t{layers[i].layerId}] = layers[i];
    }
}

// Reads a one-byte count at 18 followed directly by one-byte group indexes. An unknown index still
// consumes its byte, so the following ones stay aligned.
std::vector<COutputGroup*> CHostToArmFrame000100::getOutputGroups() {
    std::vector<COutputGroup*> groups;
    zelvo::ByteReader in = payloadReader();
    const size_t n = payloadU8(18);
    if (!in.seek(19)) return groups;
    for (size_t i = 0; i < n && in.has(1); ++i)
        if (COutputGroup* group = helper().getOutputGroup(in.u8())) groups.push_back(group);
    return groups;
}

// The ids are filled in even when the group is unknown and null is returned, so check the pointer
// before using them.
COutputGroup* CHostToArmFrame000100::getOutputGroupItemIds(std::vector<uint32_t>& ids) {
    for (uint16_t id : payloadU16List(24, payloadU16(22))) ids.push_back(id);
    return helper().getOutputGroup(payloadU8(18));
}

// This is the count as stated. It can exceed what getOutputGroupItemIds delivers: a request
// stating 10 but carrying 3 ids gives 10 here and 3 there.
size_t CHostToArmFrame000100::getOutputGroupItemIdCount() { return payloadU16(22); }

// Returns true on every path, including an unknown group, which leaves the list as it was. Matches
// are added in the order of the requested ids, and ids not found are skipped.
bool CHostToArmFrame000100::getOutputGroupSceneGroups(uint8_t& groupIdx, std::vector<tagSOGPresetSceneGroup>& out) {
    groupIdx = payloadU8(18);
    COutputGroup* group = helper().getOutputGroup(groupIdx);
    const std::vector<uint16_t> ids = payloadU16List(24, payloadU16(22));
    if (!group) return true;
    for (uint16_t id : ids) {
        for (const tagSOGPresetSceneGroup& sceneGroup : group->getOGSceneGroups()) {
            if (sceneGroup.id != id) continue;
            out.push_back(sceneGroup);
            break;
        }
    }
    return true;
}

// Packs the layer into the upper 16 bits and the group into the lower ones: layer 3 of group 2
// gives 3 * 65536 + 2 = 0x00030002.
std::vector<uint32_t> CHostToArmFrame000100::getOutputGroupLayerKeys() {
    std::vector<uint32_t> keys;
    const uint32_t groupIdx = payloadU8(18);
    for (uint16_t layer : payloadU16List(22, payloadU16(20))) keys.push_back(uint32_t(layer) * 65536u + groupIdx);
    return keys;
}

// Gives exactly one key, packed as in getOutputGroupLayerKeys: 5 at offset 19 and group 1 at
// offset 18 make 0x00050001.
std::vector<uint32_t> CHostToArmFrame000100::getPresetSceneKeys() {
    return {uint32_t(payloadU16(19)) * 65536u + payloadU8(18)};
}

void CHostToArmFrame000100::getOsdInfos(std::vector<std::pair<uint8_t, COGOsdInfo>>& out) {
    const uint16_t count = payloadU16(22);
    // Too large a count rejects the whole selection instead of shortening it, so the output stays
    // untouched.
    if (count > kMaxOsdIds) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: cnt = {}", "getOsdInfos", count);
        return;
    }
    const uint8_t groupIdx = payloadU8(18);
    COutputGroup* group = helper().getOutputGroup(groupIdx);
    if (!group) return;
    for (uint16_t id : payloadU16List(24, count)) {
        COGOsdInfo osd;
        if (group->getOsd(static_cast<uint8_t>(id), osd)) out.emplace_back(groupIdx, std::move(osd));
    }
}

// Reads a 32-bit count at 22 and 32-bit ids from 26. A count above the limit gives an empty list,
// and ids the library does not hold are left out.
std::vector<SImageLibImageInfo> CHostToArmFrame000100::getImageLibImageInfos() {
    std::vector<SImageLibImageInfo> infos;
    const uint32_t count = payloadU32(22);
    if (count > kMaxImageIds) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: cnt = {}", "getImageLibImageInfos", count);
        return infos;
    }
    const CImageLibInfo& library = helper().getProcessorParam().getImageLibInfo();
    for (uint32_t id : payloadU32List(26, count)) {
        SImageLibImageInfo info{};
        if (library.getImageLibImageInfo(id, info)) infos.push_back(std::move(info));
    }
    return infos;
}

// Hands over the 12 bytes from offset 18 uninterpreted; a shorter request leaves the tail at 0.
std::array<uint8_t, 12> CHostToArmFrame000100::getImageLibThumbnailRequest() {
    std::array<uint8_t, 12> request{};
    for (size_t i = 0; i < request.size(); ++i) request[i] = payloadU8(18 + i);
    return request;
}

// Takes the same request layout and limit as getImageLibImageInfos, but returns just the ids that
// exist, without fetching their records.
std::vector<uint32_t> CHostToArmFrame000100::getImageLibImageThumbnailIds() {
    std::vector<uint32_t> ids;
    const uint32_t count = payloadU32(22);
    if (count > kMaxImageIds) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: cnt = {}", "getImageLibImageThumbnailIds", count);
        return ids;
    }
    const CImageLibInfo& library = helper().getProcessorParam().getImageLibInfo();
    for (uint32_t id : payloadU32List(26, count))
        if (library.isImageLibImageExist(id)) ids.push_back(id);
    return ids;
}

// Returns the kind byte at 18, which also decides which ids are collected for each group. Entries
// start at 42 with the stride given at 26, and just the first byte of each, the group index, is
// used.
uint8_t CHostToArmFrame000100::getOutputGroupItemList(std::map<uint8_t, std::vector<uint32_t>>& out) {
    const uint8_t kind = payloadU8(18);
    const uint32_t entrySize = payloadU32(26);
    const size_t count = payloadU8(38);
    zelvo::ByteReader in = payloadReader();
    // The count comes from one byte, so there are at most 255 rounds whatever entry size is
    // stated.
    for (size_t i = 0; i < count; ++i) {
        if (!in.seek(42 + i * size_t(entrySize)) || !in.has(1)) break;
        const uint8_t groupIdx = in.u8();
        COutputGroup* group = helper().getOutputGroup(groupIdx);
        if (!group) continue;
        // A group named twice still lists its ids once.
        out[groupIdx] = CArmToHostAnswer::outputGroupItemIds(*group, kind);
    }
    return kind;
}

// Reads the count at 18 and 16-bit ids from 26. The result is true even when the list is empty.
bool CHostToArmFrame000100::getProcessIds(std::vector<uint8_t>& ids) {
    for (uint16_t id : payloadU16List(26, payloadU16(18))) ids.push_back(static_cast<uint8_t>(id));
    return true;
}

uint8_t CHostToArmFrame000100::getUDiskFileKind() { return payloadU8(18); }

uint8_t CHostToArmFrame000100::getRcvFileKind() { return payloadU8(18); }

std::vector<tagSInputBindInfo> CHostToArmFrame000100::getInputBindings() {
    std::vector<tagSInputBindInfo> binds;
    const CBasicData& basic = helper().getProcessorParam();
    for (uint16_t id : payloadU16List(22, payloadU8(18))) {
        tagSInputBindInfo bind{};
        // Ids arrive as 16 bits while the lookup takes 8. Larger ones are skipped because
        // narrowing would fetch another binding: 0x0105 would turn into 5.
        if (id <= 0xFF && basic.getInputBind(static_cast<uint8_t>(id), bind)) binds.push_back(std::move(bind));
    }
    return binds;
}

// Shares the layout and the id limit of getInputBindings, with the lookup going to the input
// groups.
std::vector<tagSInputGroupInfo> CHostToArmFrame000100::getInputGroups() {
    std::vector<tagSInputGroupInfo> groups;
    const CBasicData& basic = helper().getProcessorParam();
    for (uint16_t id : payloadU16List(22, payloadU8(18))) {
        tagSInputGroupInfo group{};
        if (id <= 0xFF && basic.getInputGroup(static_cast<uint8_t>(id), group)) groups.push_back(std::move(group));
    }
    return groups;
}

// Nothing in the request narrows this list; it is whatever the camera manager reports.
std::vector<tagSIpcInfo> CHostToArmFrame000100::getIpcInfos() {
    std::vector<tagSIpcInfo> infos;
    helper().getIpcManageInfo().getIpcAddStatusList(infos);
    return infos;
}

// The cameras come from the processor parameters and not from the board, so the list can be filled
// while the returned board is null.
CSubBoardSimulator* CHostToArmFrame000100::getIpcBoardInfos(std::vector<tagSIpcInfo>& out) {
    CSubBoardSimulator* board = simulator()->getSubBoard(payloadU16(20), payloadU8(22), true);
    const CIpcListData& cameras = helper().getProcessorParam().getIpcListData();
    for (uint16_t id : payloadU16List(26, payloadU16(18))) {
        tagSIpcInfo info{};
        if (cameras.getIpcInfoById(id, info)) out.push_back(info);
    }
    return board;
}

// Returns the board at the requested slot and type, or null when there is none. The configurations
// are a separate result and may stay empty for a board that exists.
CSubBoardSimulator* CHostToArmFrame000100::getIpcJointConfigs(std::vector<tagSIpcJointConfig>& out) {
    const uint16_t slot = payloadU16(18);
    const uint8_t type = payloadU8(20);
    CSubBoardSimulator* board = simulator()->getSubBoard(slot, type, true);
    if (!board || board->getBoardType() != kIpInputBoardType) return board;
    // Looks the board up again as an input board, which gives access to its joint list, using the
    // slot and type the found board reports.
    CInputBoardSimulator* input = simulator()->getInputBoard(board->getSlot(), board->getBoardType(), true);
    if (!input) return board;
    for (uint16_t id : payloadU16List(26, payloadU16(22))) {
        tagSIpcJointConfig config{};
        if (input->getIpcJointListData().getConfigById(id, config)) out.push_back(std::move(config));
    }
    return board;
}

// The code is the two bytes that end at kBlockCodeEnd. A payload too short to hold them reads as
// code 0.
uint16_t CHostToArmFrame000100::getDataBlockCode() { return payloadU16(kBlockCodeEnd - 2); }

std::shared_ptr<CQuickFile> CHostToArmFrame000100::getOutputGroupQuickFile() { return getQuickFile(payloadU8(19)); }

// Gives -1 when no frame is held.
int32_t CHostToArmFrame000100::getRequestChannelType() { return m_frame ? m_frame->channelType : -1; }

tagSAnswerRequester CHostToArmFrame000100::getRequester() {
    tagSAnswerRequester requester;
    // Without a frame the requester keeps its default values.
    if (!m_frame) return requester;
    requester.descriptor = m_frame->descriptor;
    std::memcpy(requester.peer, m_frame->peer, sizeof requester.peer);
    return requester;
}
