/*
 * Reports input bindings and input groups to the host in two forms: short lists of ids, read from
 * the basic data, and full records with their members, taken from the answer. The id lists share
 * writeIdList and start their one-byte ids at 16, while the full records start at kRecordStart and
 * vary in length with their member count. Counts are held to what one byte can carry, and the
 * header of a full block is written after its records, once end and count are known.
 */
#include "datablocks/InputGroupBlocks.h"

#include <algorithm>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"

namespace {

constexpr size_t kIdListStart = 16;
constexpr uint32_t kBindPortSize = 24;
// A binding takes 60 + 24 bytes per port, so one with four ports needs 156; a group takes 40 + 6
// per member.
constexpr size_t kBindHeadSize = 60;
constexpr uint32_t kGroupMemberSize = 6;
constexpr size_t kGroupHeadSize = 40;
// Counts travel in one byte.
constexpr size_t kMaxCount = 255;

CBasicData& basic() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam(); }

uint32_t writeIdList(CArmToHostAnswer& answer, uint16_t code, bool bindings) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, kIdListStart)) return 0;
    uint8_t count = 0;
    std::vector<uint8_t> ids;
    {
        // The lock covers just the copy of the ids into a local vector; the writing below no
        // longer touches the model.
        zelvo::ModelLock lock(zelvo::modelMutex());
        if (bindings)
            basic().getInputBindIds(count, ids);
        else
            basic().getInputGroupIds(count, ids);
    }
    // The smallest of three limits: the reported count, the ids really held and the room left.
    // With a count of 5 and 18 bytes of buffer, two ids go out. The subtraction cannot wrap, as
    // the buffer was shown to hold 16 bytes.
    const size_t n = std::min({size_t{count}, ids.size(), out.capacity() - kIdListStart});
    out.prefix(code, static_cast<uint16_t>(kIdListStart + n));
    out.u8(12, static_cast<uint8_t>(n));
    out.bytes(kIdListStart, ids.data(), n);
    return static_cast<uint32_t>(kIdListStart + n);
}

// Prefix, member record size and the one-byte record count.
uint32_t finishContentBlock(CBlockWriter& out, uint16_t code, size_t end, uint32_t memberSize, size_t count) {
    // Makes no room test of its own; callers must have tested kRecordStart before.
    out.prefix(code, static_cast<uint16_t>(end));
    out.u32(8, memberSize);
    out.u8(12, static_cast<uint8_t>(count));
    return static_cast<uint32_t>(end);
}

}  // namespace

uint32_t writeInputBinding(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t at = CBlockWriter::kRecordStart;
    size_t written = 0;
    for (const tagSInputBindInfo& bind : answer.getInputBindings()) {
        if (written == kMaxCount) break;
        // Size test, count byte and loop all use this clipped number, so a binding with 300 ports
        // is sent with 255.
        const size_t members = std::min(bind.ports.size(), kMaxCount);
        if (!out.fits(at, kBindHeadSize + kBindPortSize * members)) break;
        out.u8(at, bind.id);
        // At most 32 bytes, since the member count follows at byte 33.
        out.bytes(at + 1, bind.name, sizeof bind.name);
        out.u8(at + 33, static_cast<uint8_t>(members));
        out.u32(at + 40, bind.w);
        out.u32(at + 44, bind.h);
        out.u32(at + 48, bind.iw);
        out.u32(at + 52, bind.ih);
        out.u16(at + 56, bind.row);
        out.u16(at + 58, bind.column);
        size_t m = at + kBindHeadSize;
        for (size_t i = 0; i < members; ++i, m += kBindPortSize) {
            const tagSInputBindPortInfo& port = bind.ports[i];
            out.u16(m, port.slot);
            out.u8(m + 2, port.boardType);
            out.u8(m + 3, port.inputType);
            out.u8(m + 4, port.inputIdx);
            out.u8(m + 5, port.clipId);
            out.u32(m + 8, port.posWidth);
            out.u32(m + 12, port.posHeight);
            out.u32(m + 16, port.signalWidth);
            out.u32(m + 20, port.signalHeight);
        }
        // After the loop `m` is just past the last port, which is where the next binding starts;
        // with no ports it is the end of the head.
        at = m;
        ++written;
    }
    return finishContentBlock(out, 0x7a, at, kBindPortSize, written);
}

uint32_t writeInputGroup(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    size_t at = CBlockWriter::kRecordStart;
    size_t written = 0;
    for (const tagSInputGroupInfo& group : answer.getInputGroups()) {
        if (written == kMaxCount) break;
        const size_t members = std::min(group.members.size(), kMaxCount);
        // A group goes in whole or the block ends; smaller groups behind it are not tried.
        if (!out.fits(at, kGroupHeadSize + kGroupMemberSize * members)) break;
        out.u8(at, group.id);
        out.u8(at + 1, static_cast<uint8_t>(members));
        out.bytes(at + 8, group.name, sizeof group.name);
        size_t m = at + kGroupHeadSize;
        for (size_t i = 0; i < members; ++i, m += kGroupMemberSize) {
            const tagSVideoId& v = group.members[i];
            out.u16(m, v.slot);
            out.u8(m + 2, v.boardType);
            out.u8(m + 4, v.videoType);  // the board index is not sent
            out.u8(m + 5, v.videoIdx);
        }
        // Groups follow each other without padding: three members make 40 + 3 * 6 = 58 bytes, so a
        // later record may start at any even or odd offset its predecessors lead to.
        at = m;
        ++written;
    }
    return finishContentBlock(out, 0x7b, at, kGroupMemberSize, written);
}

// The flag picks the source of the ids: true for bindings, false for groups.
uint32_t writeInputBindingNum(CArmToHostAnswer& answer) { return writeIdList(answer, 0x82, true); }

uint32_t writeInputGroupNum(CArmToHostAnswer& answer) { return writeIdList(answer, 0x83, false); }
