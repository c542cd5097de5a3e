#pragma once
// Codes of the data blocks the model queues for the hosts by name.
#include <cstdint>

enum EDataBlockCode : uint16_t {
    DB_InputBoardVideoMosaicInfo = 0x0F,
    DB_OGLayerInfo = 0x36,
    DB_PresetSceneName = 0x47,
    DB_PresetScene = 0x48,
    DB_OGVsyncInfo = 0x55,
    DB_ProcessorBasicInfo = 0x60,
    DB_Network = 0x61,
    DB_VPMiscellaneous = 0x67,
    DB_Audio = 0x71,
    DB_CustomProductType = 0x7E,
    DB_DeviceStartupProgress = 0x80,
    DB_IPCAddStatus = 0x85,
    DB_IPCListInfo = 0x87,
    DB_PreviewBoardLayerInfo = 0x03CB,
    DB_ImageLibImageInfo = 0x0BB1,
    DB_ImageLibImageThumbnailInfo = 0x0DB1,
    DB_PreviewBoardSourceInfo = 0x10CB,
};
