#pragma once
// The run-time IP-camera management block of the device: the camera API
// client, the add-status list, the ONVIF scan result and the per-board camera
// states that the signal test of an IP input reads. Held by
// CDeviceSimulatorHelper; guarded by the model mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/CIpcListData.h"

#pragma pack(push, 1)
// State of one camera of an IP input board.
struct tagSIpcCameraState {
    uint8_t head[3];
    uint16_t ipcId;      // bytes 3-4
    uint8_t mid[3];
    uint8_t hasSignal;   // byte 8: non-zero = the camera delivers a signal
    uint8_t tail[4];
};
static_assert(sizeof(tagSIpcCameraState) == 13);
#pragma pack(pop)

// The client object of the camera API (owned by the block).
class IIpcClient {
public:
    virtual ~IIpcClient() = default;
};

// Key of a board in the camera-state map: slot in bits 0-15, type in 16-23.
inline uint32_t ipcBoardKey(uint16_t slot, uint8_t boardType) { return slot | uint32_t(boardType) << 16; }

struct tagSIpcManageInfo {
    std::unique_ptr<IIpcClient> client;
    std::vector<tagSIpcInfo> addStatusList;
    uint16_t value1 = 0;
    uint8_t value2 = 0;
    uint16_t value3 = 0;
    uint8_t value4 = 0;
    // Three pairs of maps; the first holds the camera states per board, the
    // fourth the ONVIF scan result.
    std::map<uint32_t, std::vector<tagSIpcCameraState>> cameraStates;
    std::map<uint32_t, std::vector<uint8_t>> cameraStatesAux;
    std::map<std::string, uint32_t> onvifScanIndex;
    std::set<std::string> onvifScanResult;
    std::map<uint16_t, uint32_t> lookupById;
    std::map<uint32_t, uint16_t> lookupByKey;

    void initIpcManageInfo();
    void destroyIpcManageInfo();
    void clearIpcManageMaps();
    int getIpcAddStatusList(std::vector<tagSIpcInfo>& out) const;
    void getOnvifScanResult(std::set<std::string>& out) const { out = onvifScanResult; }
    // The state of camera `id` of the board with `key`; true when found.
    bool findIpcManageEntry(uint32_t key, uint16_t id, tagSIpcCameraState& out) const;
};
