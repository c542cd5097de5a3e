#pragma once
// Requests that ask for the immediate answer, reading that answer back out
// of what the service sent, and the upload requests a command queued in a
// form a test can compare.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/commands/group10/Group10Loop.h"
#include "tests/protocol/HostFrames.h"

namespace group10test {

// A host command with a checksum whose header asks for the immediate answer.
using hostframes::asking;

// The result code of the answer that `got` is; -1 when `got` is not one answer.
inline int resultIn(const Bytes& got) {
    if (got.size() != 36 || got[0] != 0xEF) return -1;
    return got[20] | got[21] << 8;
}

// Upload requests as "g0:batch10" (a group's batch), "g0:3c[1]{2}" (a
// group's block with its item kind and ids), "g0:47#5" (an item block of a
// group: preset 5), "10cb" (a device block).
inline std::vector<std::string> describe(const std::vector<tagSUploadBlock>& requests) {
    std::vector<std::string> out;
    for (const tagSUploadBlock& r : requests) {
        char line[64];
        if (!r.isProtocolBlock) {
            std::snprintf(line, sizeof line, "g%u:batch%d", r.outputGroupIdx, r.batchDataBlock);
            out.push_back(line);
            continue;
        }
        const uint16_t c = r.aProtocolBlock;
        if (r.oneOutputGroup) {
            std::snprintf(line, sizeof line, "g%u:%x", r.outputGroupIdx, c);
            std::string s = line;
            if (r.outputGroupItemKind) s += "[" + std::to_string(r.outputGroupItemKind) + "]";
            if (!r.itemIds.empty()) {
                s += "{";
                for (size_t i = 0; i < r.itemIds.size(); ++i) s += (i ? "," : "") + std::to_string(r.itemIds[i]);
                s += "}";
            }
            out.push_back(s);
        } else if (c == 0x47 || c == 0x48 || c == 0x3b || c == 0x42) {
            std::snprintf(line, sizeof line, "g%u:%x#%u", r.itemOutputGroupIdx, c, r.itemId);
            out.push_back(line);
        } else {
            std::snprintf(line, sizeof line, "%x", c);
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace group10test
