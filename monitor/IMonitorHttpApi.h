#pragma once
// One HTTP API object of monitoring, as the monitoring side sees it: its GET
// and POST route maps. The objects themselves (their routes and handlers)
// belong to the web side, which hands monitoring a maker for them; monitoring
// owns what the maker made and merges the maps. The maps are filled when the
// object is made and never change afterwards.
#include <memory>
#include <vector>

#include "monitor/IMonitorManager.h"

class MonitorManager;

class IMonitorHttpApi {
public:
    virtual ~IMonitorHttpApi() = default;
    virtual const HttpApiMap& getApis() const = 0;
    virtual const HttpApiMap& postApis() const = 0;
};

using MonitorHttpApiList = std::vector<std::unique_ptr<IMonitorHttpApi>>;

// Makes the API objects of `manager`, appending each to `apis` as soon as it
// exists (a later one that throws leaves the earlier ones owned).
using MonitorHttpApiMaker = void (*)(MonitorManager* manager, MonitorHttpApiList& apis);
