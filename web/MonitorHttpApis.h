#pragma once
// The maker of monitoring's HTTP API objects that the application hands to
// the monitor manager: receiving cards, device resources and health
// settings, in that order.
#include "monitor/IMonitorHttpApi.h"

void makeMonitorHttpApis(MonitorManager* manager, MonitorHttpApiList& apis);
