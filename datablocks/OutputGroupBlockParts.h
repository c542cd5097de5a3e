#pragma once
// What the output-group block writers share: the writer over the answer
// buffer, the header every such block ends with, and the groups of the
// answer. Used by the writers' own files only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "datablocks/CBlockWriter.h"
#include "protocol/CArmToHostAnswer.h"

class COutputGroup;
struct tagSVideoId;

namespace ogblocks {

constexpr size_t kRecordStart = CBlockWriter::kRecordStart;

// The writer over the answer buffer, cut to what the 16-bit length can say.
inline CBlockWriter writerOf(CArmToHostAnswer& answer) {
    const std::span<uint8_t> buffer = answer.answerBuffer();
    return CBlockWriter(buffer.first(std::min<size_t>(buffer.size(), 0xFFFF)));
}

// Prefix, record size (bytes 8-11) and one-byte record count (byte 12) of a
// block whose records end at `end`; 0 when the buffer cannot hold the header.
inline uint32_t finish(CBlockWriter& out, uint16_t code, size_t end, uint32_t recordSize, size_t count) {
    if (!out.fits(0, kRecordStart)) return 0;
    out.prefix(code, static_cast<uint16_t>(end));
    out.u32(8, recordSize);
    out.u8(12, static_cast<uint8_t>(count));
    return static_cast<uint32_t>(end);
}

// The answer's groups that exist, in its order.
std::vector<COutputGroup*> groupsOf(CArmToHostAnswer& answer);

// A 6-byte video address: slot, board type, board index, video type, index.
void writeVideoId(CBlockWriter& out, size_t at, const tagSVideoId& id);

}  // namespace ogblocks
