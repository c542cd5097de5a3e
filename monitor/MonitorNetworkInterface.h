#pragma once
// The HTTP API objects of monitoring and their merged route maps. The
// objects and their maps are built here and never change afterwards, so the
// merges may run from any thread.
#include <memory>
#include <vector>

#include "monitor/IMonitorManager.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;
class IHttpApiBase;

class MonitorNetworkInterface : public MonitorSubModelManagerBase {
public:
    explicit MonitorNetworkInterface(MonitorManager* owner);
    ~MonitorNetworkInterface() override;

    // A new map of every API object's GET (POST) routes; the first object
    // that registered a path keeps it.
    void getHttpGetApis(HttpApiMap& apis) const;
    void getHttpPostApis(HttpApiMap& apis) const;

private:
    void createHttpApis();

    MonitorManager* m_owner;
    std::vector<std::unique_ptr<IHttpApiBase>> m_httpApis;
};
