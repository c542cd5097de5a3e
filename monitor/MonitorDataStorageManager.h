#pragma once
// The storage sub-manager and its two stores: the latest device sample and
// the latest receiving-card table, in memory only. Each store has its own
// mutex, held only while copying in or out, so readers (HTTP handlers, the
// analysis and metrics threads) never see half a sample or table and the
// capture threads are never held up by them. No operation holds both.
// The card table (6.5 MB at 8 ports) is kept as one shared, unchanging
// snapshot: a reader takes the snapshot under the mutex and reads it after,
// so a request costs no copy of the table.
//
// The storage sub-manager also answers two requests sent on the bus:
// "MonitorInfoDevice" (the plain figures of the stored sample) and
// "MonitorInfoGetRecvInfo" (every stored card, appended).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "monitor/MonitorMessage.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

// A selection of stored cards. Modes of queryRecvInfos: 0 every card; 1 on
// that board (id and type); 2 also on that interface; 3 also with a receiver
// index in [startRecvIndex, endRecvIndex]; any other mode none.
struct SRecvInfoQuery {
    int32_t mode = 0;
    int32_t boardId = 0;
    int32_t boardType = 0;
    int32_t interfaceId = 0;
    int32_t startRecvIndex = 0;
    int32_t endRecvIndex = 0;
};

// One result of queryRecvIndexes.
struct SRecvIndexInfo {
    int32_t boardId = 0;
    int32_t boardType = 0;
    int32_t interfaceId = 0;
    int32_t recvIndex = 0;
    int32_t model = 0;
};

class MonitorDeviceInfoStore {
public:
    void set(const SDeviceInfoSample& sample);
    // Before the first sample: nothing read, no disks.
    void get(SDeviceInfoSample& sample) const;

private:
    SDeviceInfoSample m_sample{.temperatureRead = false, .memoryRead = false, .cpuRead = false};
    mutable std::mutex m_mutex;
};

class MonitorRecvInfoStore {
public:
    using Table = std::shared_ptr<const std::vector<SRcvCardEntry>>;

    // The stored table becomes `table` (the old one is released after the
    // lock, or by the last reader still holding it).
    void set(std::vector<SRcvCardEntry> table);
    // The stored table as it is now (never null).
    Table snapshot() const;
    // True when the query selects the card (modes as queryRecvInfos).
    static bool selects(const SRecvInfoQuery& query, const SRcvCardEntry& entry);
    // Calls `visit` for each card the query selects (modes as queryRecvInfos),
    // in table order, on a snapshot: no card is copied and the lock is not held.
    void forEachRecvInfo(const SRecvInfoQuery& query, const std::function<void(const SRcvCardEntry&)>& visit) const;
    // Mode 0 replaces `out` with the whole table; modes 1-3 append the
    // selected cards in table order; other modes add nothing.
    void queryRecvInfos(const SRecvInfoQuery& query, std::vector<SRcvCardEntry>& out) const;
    // `out` becomes the cards on the query's board, type and interface with a
    // receiver index in the query's range, whatever its mode.
    void queryRecvIndexes(const SRecvInfoQuery& query, std::vector<SRecvIndexInfo>& out) const;

private:
    Table m_table = std::make_shared<const std::vector<SRcvCardEntry>>();
    mutable std::mutex m_mutex;
};

class MonitorDataStorageManager : public MonitorSubModelManagerBase {
public:
    explicit MonitorDataStorageManager(MonitorManager* owner);
    ~MonitorDataStorageManager() override;

    MonitorRecvInfoStore* getRecvInfoStore() const { return m_recvInfoStore.get(); }
    MonitorDeviceInfoStore* getDeviceInfoStore() const { return m_deviceInfoStore.get(); }

    void storeRecvInfo(std::vector<SRcvCardEntry> table);
    void storeDeviceInfo(const SDeviceInfoSample& sample);

    // Writes the stored temperature, memory and CPU figures into `info`; its
    // disk maps and note stay as they were.
    void onDeviceInfoRequest(MonitorMessage::tagMonitorDeviceInfo& info);
    // Appends every stored card to `info`, or hands it the stored table when it asks for it shared.
    void onRecvInfoRequest(MonitorMessage::tagMonitorRecvInfo& info);

private:
    MonitorManager* m_owner;
    std::unique_ptr<MonitorRecvInfoStore> m_recvInfoStore;
    std::unique_ptr<MonitorDeviceInfoStore> m_deviceInfoStore;
};
