#pragma once
// What the rest of the service asks of the monitoring manager. Thread-safe.
#include <httplib.h>

#include <functional>
#include <map>
#include <string>

#include "monitor/MonitorMessage.h"

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
using HttpApiMap = std::map<std::string, HttpHandler>;

class IMonitorManager {
public:
    virtual ~IMonitorManager() = default;

    // Route path -> handler of the monitoring HTTP API.
    virtual void getHttpGetApis(HttpApiMap& apis) = 0;
    virtual void getHttpPostApis(HttpApiMap& apis) = 0;
    // Applies a switch record to the capture managers.
    virtual void monitorSwitchFun(const MonitorMessage::tagMonitorSwitch& value) = 0;
    // With monitoring and receiving-card capture on: pauses receiving-card
    // capture now and turns it back on after `delayMs`.
    virtual void delayStart(int delayMs) = 0;
};
