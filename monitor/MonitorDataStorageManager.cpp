/*
 * Holds the latest device sample and receiver table, which the storing calls replace whole, and
 * answers queries and bus requests from them. The sample is copied out under its mutex. The table
 * is never changed once stored: a new pass swaps in another one, and readers keep theirs alive
 * through a shared pointer, so filtering and visiting need no lock.
 */
#include "monitor/MonitorDataStorageManager.h"

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"

namespace {

std::string deviceTopic() { return getMessageTopic(EMessageTopic_MonitorInfoDevice); }
std::string recvTopic() { return getMessageTopic(EMessageTopic_MonitorInfoGetRecvInfo); }

bool onPort(const SRcvCardEntry& entry, const SRecvInfoQuery& query) {
    return entry.portMark.boardId == query.boardId && entry.portMark.boardType == query.boardType &&
           entry.portMark.interfaceId == query.interfaceId;
}

bool inRange(const SRcvCardEntry& entry, const SRecvInfoQuery& query) {
    // Both ends count: 5 to 8 takes 5 and 8 but not 9, and a start above the end takes nothing.
    // The cast makes the comparison signed like the query's limits.
    const auto index = static_cast<int32_t>(entry.card.recvIndex());
    return query.startRecvIndex <= index && index <= query.endRecvIndex;
}

}  // namespace

bool MonitorRecvInfoStore::selects(const SRecvInfoQuery& query, const SRcvCardEntry& entry) {
    const SRcvPortMark& mark = entry.portMark;
    switch (query.mode) {
        case 0:
            return true;
        case 1:
            return mark.boardId == query.boardId && mark.boardType == query.boardType;
        case 2:
            return onPort(entry, query);
        case 3:
            return onPort(entry, query) && inRange(entry, query);
        default:
            return false;
    }
}

void MonitorDeviceInfoStore::set(const SDeviceInfoSample& sample) {
    // Declared before the lock, so the old sample, swapped into `copy`, is freed only after the
    // mutex is released.
    SDeviceInfoSample copy = sample;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_sample, copy);
}

void MonitorDeviceInfoStore::get(SDeviceInfoSample& sample) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    sample = m_sample;
}

void MonitorRecvInfoStore::set(std::vector<SRcvCardEntry> table) {
    Table fresh = std::make_shared<const std::vector<SRcvCardEntry>>(std::move(table));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_table.swap(fresh);
    }
    // `fresh` now holds the old table, released here outside the lock.
}

MonitorRecvInfoStore::Table MonitorRecvInfoStore::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

void MonitorRecvInfoStore::forEachRecvInfo(const SRecvInfoQuery& query,
                                           const std::function<void(const SRcvCardEntry&)>& visit) const {
    const Table table = snapshot();
    for (const SRcvCardEntry& entry : *table) {
        // No lock is held here, so `visit` may call back into the store, even set(); the walk
        // stays on its own table. A reference kept after the walk may dangle.
        if (selects(query, entry)) visit(entry);
    }
}

void MonitorRecvInfoStore::queryRecvInfos(const SRecvInfoQuery& query, std::vector<SRcvCardEntry>& out) const {
    if (query.mode == 0) {
        // Assignment drops what `out` held, unlike the other modes: with 2 cards in it and 3
        // selected, mode 1 leaves 5, while mode 0 on a table of 3 leaves 3.
        out = *snapshot();
        return;
    }
    forEachRecvInfo(query, [&out](const SRcvCardEntry& entry) { out.push_back(entry); });
}

void MonitorRecvInfoStore::queryRecvIndexes(const SRecvInfoQuery& query, std::vector<SRecvIndexInfo>& out) const {
    out.clear();
    const Table table = snapshot();
    for (const SRcvCardEntry& entry : *table) {
        // The mode is not looked at: a default query takes only index 0 on board 0, type 0,
        // interface 0, not the whole table.
        if (!onPort(entry, query) || !inRange(entry, query)) continue;
        out.push_back(SRecvIndexInfo{entry.portMark.boardId, entry.portMark.boardType, entry.portMark.interfaceId,
                                     static_cast<int32_t>(entry.card.recvIndex()), entry.card.model()});
    }
}

MonitorDataStorageManager::MonitorDataStorageManager(MonitorManager* owner)
    : m_owner(owner),
      m_recvInfoStore(std::make_unique<MonitorRecvInfoStore>()),
      m_deviceInfoStore(std::make_unique<MonitorDeviceInfoStore>()) {
    SelfMessager::subscribe<MonitorMessage::tagMonitorDeviceInfo>(
        deviceTopic(), {1, 1, this, [this](MonitorMessage::tagMonitorDeviceInfo& info) { onDeviceInfoRequest(info); }});
    SelfMessager::subscribe<MonitorMessage::tagMonitorRecvInfo>(
        recvTopic(), {1, 1, this, [this](MonitorMessage::tagMonitorRecvInfo& info) { onRecvInfoRequest(info); }});
}

MonitorDataStorageManager::~MonitorDataStorageManager() {
    // The handlers go before the stores they read, which are destroyed after this body.
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorDeviceInfo>(deviceTopic(), {1, 1, this, nullptr});
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorRecvInfo>(recvTopic(), {1, 1, this, nullptr});
}

void MonitorDataStorageManager::storeRecvInfo(std::vector<SRcvCardEntry> table) {
    if (m_recvInfoStore) m_recvInfoStore->set(std::move(table));
}

void MonitorDataStorageManager::storeDeviceInfo(const SDeviceInfoSample& sample) {
    if (m_deviceInfoStore) m_deviceInfoStore->set(sample);
}

void MonitorDataStorageManager::onDeviceInfoRequest(MonitorMessage::tagMonitorDeviceInfo& info) {
    if (!m_deviceInfoStore) return;
    SDeviceInfoSample sample;
    m_deviceInfoStore->get(sample);
    // Copying the whole sample would overwrite the message's disk maps too. Before the first
    // sample the three read flags come out false.
    info.temperature = sample.temperature;
    info.temperatureRead = sample.temperatureRead;
    info.memoryUsage = sample.memoryUsage;
    info.memoryTotal = sample.memoryTotal;
    info.memoryAvailable = sample.memoryAvailable;
    info.memoryRead = sample.memoryRead;
    info.cpuUsage = sample.cpuUsage;
    info.cpuRead = sample.cpuRead;
}

void MonitorDataStorageManager::onRecvInfoRequest(MonitorMessage::tagMonitorRecvInfo& info) {
    if (!m_recvInfoStore) return;
    if (info.shared) {
        info.table = m_recvInfoStore->snapshot();
        return;
    }
    // A separate vector is needed because the mode 0 query replaces its output, which would drop
    // cards already in the message. It holds copies, so moving them out leaves the stored table
    // intact.
    std::vector<SRcvCardEntry> cards;
    m_recvInfoStore->queryRecvInfos(SRecvInfoQuery{}, cards);
    info.recvInfos.insert(info.recvInfos.end(), std::make_move_iterator(cards.begin()),
                          std::make_move_iterator(cards.end()));
}
