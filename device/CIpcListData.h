#pragma once
// The IP-camera lists: the camera sources of the device (CIpcListData, held
// in the basic parameters) and the joint (mosaic) configurations of one IP
// input board (CIpcJointListData). Guarded by the model mutex.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#pragma pack(push, 1)
// One IP-camera source.
struct tagSIpcInfo {
    uint16_t id;
    char name[32];
    uint8_t type;
    uint8_t brand;
    uint8_t addMethod;
    uint8_t carried[3];
    char url[128];
};
static_assert(sizeof(tagSIpcInfo) == 168);

// One camera of a joint configuration.
struct tagSIpcJointItem {
    uint16_t locationId;
    uint16_t ipcId;
    uint8_t spare[2];
    uint32_t x, y, width, height;
};
static_assert(sizeof(tagSIpcJointItem) == 22);

// The fixed part of a joint configuration.
struct tagSIpcJointConfigHead {
    uint16_t configId;
    char configName[32];
    uint8_t ipcCnt;
    uint8_t carried[7];
    uint16_t rows;
    uint16_t columns;
    uint32_t totalWidth;
    uint32_t totalHeight;
};
static_assert(sizeof(tagSIpcJointConfigHead) == 54);
#pragma pack(pop)

// One joint configuration (78 bytes with its fixed part and item list).
struct tagSIpcJointConfig : tagSIpcJointConfigHead {
    std::vector<tagSIpcJointItem> items;  // ipcCnt items
};

class CIpcListData {
public:
    CIpcListData() = default;
    virtual ~CIpcListData() = default;
    virtual nlohmann::json dumpToJson() const { return {{"ipc source list", "information"}}; }

    int addIpcInfo(const tagSIpcInfo& info);
    int setLastId(uint16_t id);
    int clearIpcInfo();
    bool getIpcInfoIndex(uint16_t id, uint16_t& pos) const;
    bool getIpcInfoById(uint16_t id, tagSIpcInfo& out) const;
    int getIpcListData(uint16_t& lastId, std::vector<tagSIpcInfo>& out) const;
    std::vector<tagSIpcInfo> getIpcInfoList() const { return m_list; }
    size_t getIpcInfoCount() const { return m_list.size(); }
    uint16_t getLastId() const { return m_lastId; }

private:
    uint16_t m_lastId = 1;
    std::vector<tagSIpcInfo> m_list;
};

class CIpcJointListData {
public:
    CIpcJointListData() = default;
    virtual nlohmann::json dumpToJson() const { return {{"ipc joint config list", "information"}}; }

    int clearConfig();
    int setLastId(uint16_t id);
    int addConfig(const tagSIpcJointConfig& config);
    int updateConfig(uint16_t id, const tagSIpcJointConfig& config);
    int setCurrentUseId(uint16_t id);
    size_t getConfigCount() const { return m_configs.size(); }
    std::vector<tagSIpcJointConfig> getConfigList() const { return m_configs; }
    int getConfigIds(std::vector<uint16_t>& out) const;
    int getLastId(uint16_t& out) const {
        out = m_lastId;
        return 1;
    }
    int getCurrentUseId(uint16_t& out) const {
        out = m_currentUseId;
        return 1;
    }
    int getConfigByIndex(size_t pos, tagSIpcJointConfig& out) const;
    int getConfigById(uint16_t id, tagSIpcJointConfig& out) const;
    int getCurrentUseConfig(tagSIpcJointConfig& out) const;

private:
    uint16_t m_lastId = 1;
    uint16_t m_currentUseId = 0;  // 0 = none
    std::vector<tagSIpcJointConfig> m_configs;
};
