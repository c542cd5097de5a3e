/*
 * Has the maker fill the list of API objects once, at construction, and answers each request for
 * routes by merging their maps into the caller's map, whose old entries are dropped first.
 */
#include "monitor/MonitorNetworkInterface.h"

MonitorNetworkInterface::MonitorNetworkInterface(MonitorManager* owner, MonitorHttpApiMaker makeHttpApis)
    : m_owner(owner) {
    createHttpApis(makeHttpApis);
}

MonitorNetworkInterface::~MonitorNetworkInterface() = default;

void MonitorNetworkInterface::createHttpApis(MonitorHttpApiMaker makeHttpApis) {
    if (makeHttpApis) makeHttpApis(m_owner, m_httpApis);
}

void MonitorNetworkInterface::getHttpGetApis(HttpApiMap& apis) const {
    apis.clear();
    // insert skips a path that is already present, so the order of the list decides between two
    // objects with the same path.
    for (const auto& api : m_httpApis) apis.insert(api->getApis().begin(), api->getApis().end());
}

void MonitorNetworkInterface::getHttpPostApis(HttpApiMap& apis) const {
    apis.clear();
    for (const auto& api : m_httpApis) apis.insert(api->postApis().begin(), api->postApis().end());
}
