#pragma once
// An upload request as a short text the tests compare: its code or batch,
// then every field set ("g1" one output group, "in=2/17" an input board key,
// "item=1/43981", "kind=5", "ids=7,8", ...).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "datablocks/CActiveUploadDataThread.h"

namespace uploadspelling {

inline std::string spell(const tagSUploadBlock& b) {
    std::string out =
        b.isProtocolBlock ? fmt::format("0x{:02x}", b.aProtocolBlock) : fmt::format("b{}", b.batchDataBlock);
    if (b.allOutputGroups) out += " allg";
    if (b.oneOutputGroup) out += fmt::format(" g{}", b.outputGroupIdx);
    if (b.allBoards) out += " allb";
    auto key = [&out](const char* name, const tagSUploadBoardKey& k) {
        if (k.slot || k.boardType) out += fmt::format(" {}={}/{}", name, k.slot, k.boardType);
    };
    key("in", b.inputBoardKey);
    key("vo", b.videoOutputBoardKey);
    key("led", b.ledOutputBoardKey);
    key("main", b.previewOrMainBoardKey);
    if (b.itemOutputGroupIdx || b.itemId) out += fmt::format(" item={}/{}", b.itemOutputGroupIdx, b.itemId);
    if (b.outputGroupItemKind) out += fmt::format(" kind={}", b.outputGroupItemKind);
    if (b.processId) out += fmt::format(" proc={}", b.processId);
    if (!b.itemIds.empty()) out += fmt::format(" ids={}", fmt::join(b.itemIds, ","));
    return out;
}

}  // namespace uploadspelling
