/*
 * Gives the data-block writers second names for operations of the request interface, and lists the
 * ids of one item kind of an output group. The second names forward straight to virtual
 * operations, so an implementation overrides only the operation behind them and both names keep
 * the same answer.
 */
#include "protocol/CArmToHostAnswer.h"

#include "device/CIpcListData.h"
#include "device/COutputGroup.h"
#include "device/OutputGroupRecords.h"

std::vector<uint32_t> CArmToHostAnswer::getPresetSceneNameKeys() { return getOutputGroupLayerKeys(); }

// Runs the whole id lookup just to count, and drops the group it returns.
size_t CArmToHostAnswer::getOutputGroupItemIdCount() {
    std::vector<uint32_t> ids;
    getOutputGroupItemIds(ids);
    return ids.size();
}

std::vector<tagSIpcInfo> CArmToHostAnswer::getIpcAddStatuses() { return getIpcInfos(); }

CSubBoardSimulator* CArmToHostAnswer::getIpcListInfos(std::vector<tagSIpcInfo>& out) { return getIpcBoardInfos(out); }

std::shared_ptr<CQuickFile> CArmToHostAnswer::getSaveFile() { return getOutputGroupQuickFile(); }

tagSAnswerRequester CArmToHostAnswer::getRequesterLink() { return getRequester(); }

std::vector<uint32_t> CArmToHostAnswer::outputGroupItemIds(const COutputGroup& group, uint8_t kind) {
    std::vector<uint32_t> ids;
    switch (kind) {
        case EOutputGroupItem_Background: ids = group.getBackgroundIds(false); break;
        case EOutputGroupItem_Subtitle:
        case EOutputGroupItem_Logo:
            // Both OSD kinds share this branch: Subtitle asks for type 0, Logo for type 1, and the
            // 8-bit ids widen to 32 bits.
            for (uint8_t id : group.getOsdIdsByType(kind == EOutputGroupItem_Subtitle ? 0 : 1, false)) ids.push_back(id);
            break;
        case EOutputGroupItem_OutputPortArea:
            for (const tagSOGOutputPortArea& area : group.getOutputPortAreas()) ids.push_back(uint32_t{area.id});
            break;
        case EOutputGroupItem_Layer:
            for (const tagSOGLayerInfo& layer : group.getOGLayers()) ids.push_back(uint32_t{layer.layerId});
            break;
        default: break;
    }
    return ids;
}
