/*
 * Holds two in-memory lists, the IP-camera sources and the joint configurations, both searched
 * linearly by id with the first match winning. Getters hand out copies, so a caller's changes
 * reach a list only through the mutating methods. Most int results tell whether something changed
 * or was found, with 0 for no. Nothing here locks, so callers must hold the model mutex.
 */
#include "device/CIpcListData.h"

#include <algorithm>
#include <cstring>

int CIpcListData::addIpcInfo(const tagSIpcInfo& info) {
    m_list.push_back(info);
    return 1;
}

int CIpcListData::setLastId(uint16_t id) {
    m_lastId = id;
    return 1;
}

// An already empty list returns 0 and keeps m_lastId; otherwise the last id goes back to its
// initial 1.
int CIpcListData::clearIpcInfo() {
    if (m_list.empty()) return 0;
    m_list.clear();
    m_lastId = 1;
    return 1;
}

// On a miss pos is left untouched, so read it only after true.
bool CIpcListData::getIpcInfoIndex(uint16_t id, uint16_t& pos) const {
    for (size_t i = 0; i < m_list.size(); ++i) {
        if (m_list[i].id == id) {
            pos = static_cast<uint16_t>(i);
            return true;
        }
    }
    return false;
}

bool CIpcListData::getIpcInfoById(uint16_t id, tagSIpcInfo& out) const {
    for (const auto& e : m_list) {
        if (e.id == id) {
            out = e;
            return true;
        }
    }
    return false;
}

int CIpcListData::getIpcListData(uint16_t& lastId, std::vector<tagSIpcInfo>& out) const {
    lastId = m_lastId;
    out = m_list;
    return 1;
}

int CIpcJointListData::clearConfig() {
    if (m_configs.empty()) return 0;
    m_lastId = 1;
    // The current id must go with the configurations, or it would name one that is no longer in
    // the list.
    m_currentUseId = 0;
    m_configs.clear();
    return 1;
}

int CIpcJointListData::setLastId(uint16_t id) {
    if (m_lastId == id) return 0;
    m_lastId = id;
    return 1;
}

int CIpcJointListData::addConfig(const tagSIpcJointConfig& config) {
    m_configs.push_back(config);
    return 1;
}

// Returns 1 only if a compared field differed. The stored configId and carried bytes stay as they
// were, even when the rest is replaced.
int CIpcJointListData::updateConfig(uint16_t id, const tagSIpcJointConfig& config) {
    auto it = std::find_if(m_configs.begin(), m_configs.end(),
                           [id](const tagSIpcJointConfig& c) { return c.configId == id; });
    if (it == m_configs.end()) return 0;
    tagSIpcJointConfig& cur = *it;
    // The name is compared over its whole array, so differing bytes after the terminator count as
    // a change too.
    const bool sameHead = std::memcmp(cur.configName, config.configName, sizeof(cur.configName)) == 0 &&
                          cur.ipcCnt == config.ipcCnt && cur.rows == config.rows &&
                          cur.columns == config.columns && cur.totalWidth == config.totalWidth &&
                          cur.totalHeight == config.totalHeight;
    if (sameHead) {
        if (cur.ipcCnt == 0) return 0;
        // A damaged file can claim more cameras than either list holds: only
        // items present in both are compared.
        const size_t n = std::min<size_t>({cur.ipcCnt, cur.items.size(), config.items.size()});
        int changed = 0;
        for (size_t i = 0; i < n; ++i) {
            if (std::memcmp(&cur.items[i], &config.items[i], sizeof(tagSIpcJointItem)) != 0) {
                cur.items[i] = config.items[i];
                changed = 1;
            }
        }
        return changed;
    }
    std::memcpy(cur.configName, config.configName, sizeof(cur.configName));
    cur.ipcCnt = config.ipcCnt;
    cur.rows = config.rows;
    cur.columns = config.columns;
    cur.totalWidth = config.totalWidth;
    cur.totalHeight = config.totalHeight;
    cur.items = config.items;
    return 1;
}

int CIpcJointListData::setCurrentUseId(uint16_t id) {
    if (m_currentUseId == id) return 0;
    // Only an id present in the list can become current; an unknown one returns 0, like an
    // unchanged one.
    for (const auto& c : m_configs) {
        if (c.configId == id) {
            m_currentUseId = id;
            return 1;
        }
    }
    return 0;
}

int CIpcJointListData::getConfigIds(std::vector<uint16_t>& out) const {
    out.clear();
    // The unary plus makes a temporary, because push_back takes a reference and a packed field
    // can't be bound to one.
    for (const auto& c : m_configs) out.push_back(+c.configId);
    return 1;
}

int CIpcJointListData::getConfigByIndex(size_t pos, tagSIpcJointConfig& out) const {
    if (pos >= m_configs.size()) return 0;
    out = m_configs[pos];
    return 1;
}

int CIpcJointListData::getConfigById(uint16_t id, tagSIpcJointConfig& out) const {
    for (const auto& c : m_configs) {
        if (c.configId == id) {
            out = c;
            return 1;
        }
    }
    return 0;
}

int CIpcJointListData::getCurrentUseConfig(tagSIpcJointConfig& out) const {
    if (m_currentUseId == 0) return 0;
    return getConfigById(m_currentUseId, out);
}
