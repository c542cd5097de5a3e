#pragma once
// Codes of the data blocks the model queues for the hosts by name.
#include <cstdint>

enum EDataBlockCode : uint16_t {
    DB_InputBoardVideoMosaicInfo = 0x0F,
    DB_OGLayerInfo = 0x36,
    DB_PresetScene = 0x48,
    DB_OGVsyncInfo = 0x55,
    DB_Audio = 0x71,
    DB_PreviewBoardLayerInfo = 0x03CB,
    DB_PreviewBoardSourceInfo = 0x10CB,
};
