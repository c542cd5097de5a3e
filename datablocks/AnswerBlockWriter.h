#pragma once
// What the record-block writers share: the bounded writer over an answer's
// buffer and the header written once the records are in.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "datablocks/CBlockWriter.h"
#include "protocol/CArmToHostAnswer.h"

// The writer over the answer buffer, cut to what the 16-bit length field can say.
inline CBlockWriter answerBlockWriter(CArmToHostAnswer& answer) {
    constexpr size_t kMaxBlockLength = 0xFFFF;
    const std::span<uint8_t> buffer = answer.answerBuffer();
    return CBlockWriter(buffer.first(std::min(buffer.size(), kMaxBlockLength)));
}

// Prefix and table header of a block whose records end at `end`; 0 when the
// buffer cannot hold even the header.
inline uint32_t finishRecordBlock(CBlockWriter& out, uint16_t code, size_t end, uint32_t recordSize, size_t count) {
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    out.prefix(code, static_cast<uint16_t>(end));
    out.tableHeader(recordSize, static_cast<uint16_t>(count));
    return static_cast<uint32_t>(end);
}
