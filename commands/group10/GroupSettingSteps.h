#pragma once
// Steps shared by the colour, image-quality, timing and port-area commands of
// an output group: the double-canvas partner, code sets, the block codes they
// report, and the "partner first" completion most of them end with.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>

#include "commands/group10/OutputGroupCommands.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "protocol/FrameHexRows.h"

namespace group10 {

// Output-group blocks these commands report.
inline constexpr uint16_t kBlockParamCnt = 0x33;             // DB_OGParamCnt
inline constexpr uint16_t kBlockOutputPortJoint = 0x34;      // DB_OGOutputPortJoint
inline constexpr uint16_t kBlockOutputPortPos = 0x35;        // DB_OGOutputPortPos
inline constexpr uint16_t kBlockName = 0x38;                 // DB_OGName
inline constexpr uint16_t kBlockColorAndBright = 0x3D;       // DB_OGColorAndBrightInfo
inline constexpr uint16_t kBlockPreciseColor = 0x3E;         // DB_OGPreciseColorManagement
inline constexpr uint16_t kBlockHdr = 0x3F;                  // DB_OGHDRInfo
inline constexpr uint16_t kBlockScreenStatus = 0x4B;         // DB_OGScreenStatus
inline constexpr uint16_t kBlockInputSignalBackup = 0x54;    // DB_OGInputSignalBackupWay
inline constexpr uint16_t kBlockVsync = 0x55;                // DB_OGVsyncInfo
inline constexpr uint16_t kBlockFreqMult = 0x56;             // DB_OGFreqMultInfo
inline constexpr uint16_t kBlockMisc = 0x57;                 // DB_OG3DMisc
inline constexpr uint16_t kBlockPreviewLayers = 0x03CB;      // DB_PreviewBoardLayerInfo
inline constexpr uint16_t kBlockPreviewSources = 0x10CB;     // DB_PreviewBoardSourceInfo

// Parameter codes several families push: 27 the net-port brightness frames,
// 28 the gamut and brightness frames, 0 the vsync frames (and the preview
// board's source list), 45 the picture adjustment frames.
inline constexpr int kCodeBright = 27, kCodeGamut = 28, kCodeVsync = 0, kCodePicture = 45;

// A little-endian field of a copied payload; 0 where the payload is shorter.
template <typename T>
T fieldAt(const std::vector<uint8_t>& payload, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= payload.size()) std::memcpy(&v, payload.data() + offset, sizeof(T));
    return v;
}

inline std::set<EFpgaParamType> paramTypes(std::initializer_list<int> codes) {
    std::set<EFpgaParamType> out;
    for (int c : codes) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

// The group's double-canvas partner when its double canvas is valid and the
// paired group exists; a group paired with itself is its own partner.
inline COutputGroup* pairedGroup(const COutputGroup& group) {
    uint8_t idx = 0;
    if (!group.getDoubleCanvasMapCanvas(idx)) return nullptr;
    return CDeviceSimulatorHelper::getInstance()->getOutputGroup(idx);
}

// The whole request in rows of 16 bytes, for the commands that log their
// line before the dump.
inline void dumpRequest(const SOutputGroupRequest& request) {
    if (const FrameWrapperPtr& frame = request.command.frame()) zelvo::logFrameHexRows(frame->bytes());
}

// The partner (when there is one) takes the same change through `apply` (its
// result is not looked at), is pushed `types` and saved with `blocks`; then
// the group is pushed and saved.
template <typename Apply>
void completePartnerFirst(SOutputGroupRequest& request, COutputGroup& group, Apply apply,
                          const std::set<EFpgaParamType>& types, const std::vector<uint16_t>& blocks) {
    if (COutputGroup* partner = pairedGroup(group)) {
        apply(*partner);
        CHostToArmFrame10::setParamToFpgaOrDefer(*partner, types);
        request.command.saveOutputGroupAndUploadProtocolBlocks(partner->getGroupIdx(), blocks);
    }
    CHostToArmFrame10::setParamToFpgaOrDefer(group, types);
    request.command.saveOutputGroupAndUploadProtocolBlocks(group.getGroupIdx(), blocks);
}

}  // namespace group10
