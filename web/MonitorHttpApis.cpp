/*
 * Builds three API objects around one shared manager pointer and hands their ownership to the
 * caller's list.
 */
#include "web/MonitorHttpApis.h"

#include "web/HttpApiDevice.h"
#include "web/HttpApiHealth.h"
#include "web/HttpApiReceiver.h"

// The list is not cleared first, so calling twice appends a second set.
void makeMonitorHttpApis(MonitorManager* manager, MonitorHttpApiList& apis) {
    apis.push_back(std::make_unique<HttpApiReceiver>(manager));
    apis.push_back(std::make_unique<HttpApiDevice>(manager));
    apis.push_back(std::make_unique<HttpApiHealth>(manager));
}
