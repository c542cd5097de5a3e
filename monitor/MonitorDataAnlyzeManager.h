#pragma once
// The analysis sub-manager of monitoring. Its analysis thread and threshold
// pipelines are not built yet: enable() switches nothing until they are.
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

class MonitorDataAnlyzeManager : public MonitorSubModelManagerBase {
public:
    explicit MonitorDataAnlyzeManager(MonitorManager* owner) : m_owner(owner) {}

private:
    [[maybe_unused]] MonitorManager* m_owner;
};
