#pragma once
// The monitoring routes of the HTTP API, merged from its API objects. No
// API object is built yet: both tables are empty.
#include "monitor/IMonitorManager.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

class MonitorNetworkInterface : public MonitorSubModelManagerBase {
public:
    explicit MonitorNetworkInterface(MonitorManager* owner) : m_owner(owner) {}

    void getHttpGetApis(HttpApiMap& apis) const { apis.clear(); }
    void getHttpPostApis(HttpApiMap& apis) const { apis.clear(); }

private:
    [[maybe_unused]] MonitorManager* m_owner;
};
