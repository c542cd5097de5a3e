/*
 * Cuts the main-board block of each report part into three board answers, applies them to the
 * device model and turns the resulting change bits into uploads. Control runs from process through
 * processPart to splitMainBoardBlock, which relies on walkBoardBlocks for block positions that are
 * within the frame. Each model update returns bits that recordBoardChange gathers in g_changeBits,
 * and dealBoardInfoChange runs once after the last part. The two process-wide variables have no
 * lock, so calls must stay on one thread.
 */
#include "protocol/CFpgaBoardInfoProcessor.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstring>

#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/LogRateLimit.h"
#include "core/CThreadManager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "fpga/SetParamToFpga.h"
#include "device/DataBlockCodes.h"

namespace {

// Sections of the main-board block: (first block byte, byte count, answer offset).
struct SSection {
    size_t from;
    size_t count;
    size_t to;
};
// The four sections cover block bytes 32 to 1002 without a gap: 32-49, 50-67, 68-768 and 769-1002.
// The main board gets the first and the last, joined in its answer at 32-49 and 50-283. A changed
// range here must keep its end below kMainBlockMinLength, since 769 + 234 = 1003 is exactly what
// the walk guarantees.
constexpr SSection kMainSummaryA{32, 18, 32};
constexpr SSection kMainSummaryB{769, 234, 50};
constexpr SSection kFiberSection{50, 18, 32};
constexpr SSection kInputSection{68, 701, 32};
constexpr size_t kHeaderBytes = 32;

constexpr uint16_t kFiberSectionSlot = 24;
constexpr uint8_t kFiberSectionType = 0x9A;
constexpr uint16_t kInputSectionSlot = 16;
constexpr uint8_t kInputSectionType = 0x18;

constexpr uint16_t kBlockSensor = 0xF1;
constexpr uint16_t kBlockChipVersion = 0xF0;

// Passed by reference into each model update, which adds to it; process hands it to the caller at
// the end of the report.
tagSBoardChangeRecord g_boardChangeRecord;
CFpgaBoardInfoProcessor::ChangeBits g_changeBits;


// Copies `section` of the block at `block` into the answer; the block walk
// made sure the block holds it.
void copySection(std::span<const uint8_t> frame, size_t block, const SSection& section, tagSBoardAnswer& answer) {
    zelvo::ByteReader in(frame);
    in.seek(block + section.from);
    auto bytes = in.take(section.count);
    for (size_t i = 0; i < bytes.size(); ++i) answer.set8(section.to + i, bytes[i]);
}

// Builds one answer: the 32 header bytes of the block come first, then the fields that differ per
// answer, then the sections from byte 32 on. The header copy has to precede the field assignments,
// so that the assigned slot and board type stand and not the block's own bytes. The slot the block
// itself names is kept in fpgaSlot.
void fillAnswer(std::span<const uint8_t> frame, size_t block, uint16_t slot, uint8_t boardType,
                std::initializer_list<SSection> sections, uint32_t embedded, uint32_t versionValid,
                uint32_t temperatureValid, uint16_t hostBoard, tagSBoardAnswer& answer) {
    std::memset(&answer, 0, sizeof answer);
    copySection(frame, block, SSection{0, kHeaderBytes, 0}, answer);
    zelvo::ByteReader in(frame);
    in.seek(block + 2);
    const uint16_t blockSlot = in.u16le();
    answer.slot = slot;
    answer.boardType = boardType;
    answer.chipIdx = 0;
    for (const SSection& s : sections) copySection(frame, block, s, answer);
    answer.embedded = embedded;
    answer.builtFlag = 1;
    answer.versionValid = versionValid;
    answer.temperatureValid = temperatureValid;
    answer.hostBoard = hostBoard;
    answer.fpgaSlot = blockSlot;
    answer.fpgaIdx = CFpgaBoardInfoProcessor::kMainBoardType;
}

}  // namespace

// Follows the length field of each block to the next one. With a data length of 1100, a main block
// of 1003 bytes at frame offset 24 is followed by a block at 1027, whose length may be at most 97.
// On failure mainBlocks can already hold blocks found earlier, so callers must test ok first.
CFpgaBoardInfoProcessor::SBlockWalk CFpgaBoardInfoProcessor::walkBoardBlocks(std::span<const uint8_t> frame) {
    SBlockWalk walk;
    zelvo::ByteReader in(frame);
    in.seek(kDataLengthOffset);
    const size_t dataLength = in.u16le();
    // Once the data length is known to lie within the frame, checking each block against the data
    // length is enough to keep it within the frame too.
    if (!in.ok() || kBlocksOffset + dataLength > frame.size()) {
        walk.ok = false;
        return walk;
    }
    for (size_t offset = 0; offset < dataLength;) {
        const size_t block = kBlocksOffset + offset;
        in.seek(block);
        const size_t length = in.u16le();
        // A length of 0 would leave the offset where it is and the loop would never end.
        const bool fits = in.ok() && length != 0 && offset + length <= dataLength;
        // The type is at block byte 8, so a block of 8 bytes or fewer has none; testing the length
        // first keeps the read inside the block.
        const bool isMain = fits && length > 8 && frame[block + 8] == kMainBoardType;
        if (!fits || (isMain && length < kMainBlockMinLength)) {
            walk.ok = false;
            walk.offset = offset;
            walk.length = length;
            return walk;
        }
        if (isMain) walk.mainBlocks.push_back(block);
        offset += length;
    }
    return walk;
}

void CFpgaBoardInfoProcessor::splitMainBoardBlock(const _stFrameWrapper& part, std::array<tagSBoardAnswer, 3>& answers) {
    for (auto& a : answers) std::memset(&a, 0, sizeof a);
    const auto frame = part.bytes();
    const SBlockWalk walk = walkBoardBlocks(frame);
    // A part that breaks the walk never gets here (the part check refuses
    // it); its answers stay zero all the same.
    if (!walk.ok) return;
    uint16_t n = 0;
    for (size_t block : walk.mainBlocks) {
        // The main board answers for itself, with host board 0 and its version and temperature
        // marked valid. The fiber and input sections are embedded boards that name the main board
        // as their host.
        fillAnswer(frame, block, kMainBoardType, kMainBoardType, {kMainSummaryA, kMainSummaryB}, 0, 1, 1, 0,
                   answers[0]);
        fillAnswer(frame, block, static_cast<uint16_t>(kFiberSectionSlot + n), kFiberSectionType, {kFiberSection},
                   1, 0, 0, kMainBoardType, answers[1]);
        fillAnswer(frame, block, static_cast<uint16_t>(kInputSectionSlot + n), kInputSectionType, {kInputSection},
                   1, 0, 0, kMainBoardType, answers[2]);
        ++n;
    }
}

bool CFpgaBoardInfoProcessor::processPart(const _stFrameWrapper& part) {
    // 3 x 3509 bytes: kept off the stack of the loop thread.
    auto answers = std::make_unique<std::array<tagSBoardAnswer, 3>>();
    splitMainBoardBlock(part, *answers);
    CDeviceSimulator* simulator = CDeviceSimulator::getInstance();
    bool changed = false;
    for (const tagSBoardAnswer& answer : *answers) {
        const int bits = simulator->updateSubBoardSimulator(answer, g_boardChangeRecord);
        // The |= still calls recordBoardChange when an earlier answer has already changed
        // something, so no board's bits are missed; a || would skip them.
        changed |= recordBoardChange(answer.slot, answer.boardType, static_cast<uint16_t>(bits));
    }
    return changed;
}

bool CFpgaBoardInfoProcessor::recordBoardChange(uint16_t slot, uint8_t boardType, uint16_t bits) {
    if ((bits & 0xFF) != 0) {
        // Type 0 is stored as 0xFF, so the key built from it later carries 0xFF as well. Bits
        // above the low 8 are not stored but still count as a change: 0x100 returns true and adds
        // no entry.
        const uint8_t type = boardType == 0 ? 0xFF : boardType;
        g_changeBits[{slot, type}] |= static_cast<uint16_t>(bits & 0xFF);
    }
    return bits != 0;
}

void CFpgaBoardInfoProcessor::dealBoardInfoChange() {
    CActiveUploadDataThread* upload = uploadThread();
    if (!upload) return;

    tagSBoardSlotInfo slots{};
    CDeviceSimulator* simulator = CDeviceSimulator::getInstance();
    if (CMainBoardSimulator* main = simulator->getMainBoard(true)) slots = main->getBoardSlotInfo();

    bool inputChanged = false, mainChanged = false;
    for (const auto& [key, bits] : g_changeBits) {
        const auto [slot, boardType] = key;
        const uint32_t board = CActiveUploadDataThread::boardKey(boardType, slot);
        // A plugged or pulled board gets the plug upload alone, and its lower bits cause no upload
        // of their own. Without bit 8 the others add up: 5 uploads the sensor block and marks the
        // video info.
        if (bits & 8) {
            upload->uploadBoardPlugChange(board);
        } else {
            if (bits & 1) upload->uploadBoardProtocolBlocks(board, {kBlockSensor});
            if (bits & 2) upload->uploadBoardProtocolBlocks(board, {kBlockChipVersion});
            if (bits & 4) upload->setBoardVideoInfo(board);
        }
        // A plug or pull changes what the preview shows as much as a new
        // answer of the board does.
        if (bits & (4 | 8)) {
            // Both ends of the input slot range are included.
            inputChanged |= slots.inputBoardSlotStartFpga <= slot && slot <= slots.inputBoardSlotEndFpga;
            mainChanged |= boardType == kMainBoardType;
        }
    }

    // The preview work is done once per report, however many boards changed, and waits for the
    // device parameters to be ready.
    if ((inputChanged || mainChanged) && CDeviceSimulatorHelper::getInstance()->isDeviceParamReady()) {
        upload->uploadProtocolBlocks({DB_PreviewBoardSourceInfo});
        upload->uploadProtocolBlocks({DB_PreviewBoardLayerInfo});
        // What a start writes for the preview: the preview output set while
        // its input was out named the main board's own picture.
        SetParamToFpga(getPreviewParamTypes(), {}, 0, false);
    }
    g_changeBits.clear();
    // Follows every change a host makes to the boards' sources.
    ZELVO_LOG_LIMITED(spdlog::level::info, "board info change change");
}

tagSBoardChangeRecord CFpgaBoardInfoProcessor::process(const std::vector<FrameWrapperPtr>& parts) {
    bool changed = false;
    for (const auto& part : parts)
        if (part) changed |= processPart(*part);
    // Runs after all parts, so several changes of one board are merged into a single map entry
    // before anything is uploaded.
    if (changed) dealBoardInfoChange();
    tagSBoardChangeRecord result = std::move(g_boardChangeRecord);
    // A moved-from record has no dependable content, so a fresh one is assigned for the next
    // report.
    g_boardChangeRecord = tagSBoardChangeRecord{};
    return result;
}

CFpgaBoardInfoProcessor::ChangeBits CFpgaBoardInfoProcessor::changeBitsForTesting() { return g_changeBits; }

tagSBoardChangeRecord CFpgaBoardInfoProcessor::boardChangeRecordForTesting() { return g_boardChangeRecord; }

void CFpgaBoardInfoProcessor::resetForTesting() {
    g_changeBits.clear();
    g_boardChangeRecord = tagSBoardChangeRecord{};
}
