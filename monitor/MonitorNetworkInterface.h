#pragma once
// The HTTP API objects of monitoring and their merged route maps. The
// objects are made here, by the maker the web side hands in (none without
// one), and they and their maps never change afterwards, so the merges may
// run from any thread.
#include "monitor/IMonitorHttpApi.h"
#include "monitor/IMonitorManager.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

class MonitorNetworkInterface : public MonitorSubModelManagerBase {
public:
    MonitorNetworkInterface(MonitorManager* owner, MonitorHttpApiMaker makeHttpApis);
    ~MonitorNetworkInterface() override;

    // A new map of every API object's GET (POST) routes; the first object
    // that registered a path keeps it.
    void getHttpGetApis(HttpApiMap& apis) const;
    void getHttpPostApis(HttpApiMap& apis) const;

private:
    void createHttpApis(MonitorHttpApiMaker makeHttpApis);

    MonitorManager* m_owner;
    MonitorHttpApiList m_httpApis;
};
