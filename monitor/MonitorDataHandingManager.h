#pragma once
// The handing sub-manager: takes each device sample and each receiving-card
// table from the capture threads, announces the sample on
// "MonitorInfoDeviceActivePush" (synchronously, on the capture thread) and
// passes both to the storage sub-manager. It keeps no state and takes no lock.
#include <vector>

#include "monitor/MonitorMessage.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

class MonitorDataHandingManager : public MonitorSubModelManagerBase {
public:
    explicit MonitorDataHandingManager(MonitorManager* owner) : m_owner(owner) {}

    void handleDeviceInfo(const SDeviceInfoSample& sample);
    // The table of a complete pass; the stored table becomes it.
    void handleRecvInfo(std::vector<SRcvCardEntry> table);

private:
    MonitorManager* m_owner;
};
