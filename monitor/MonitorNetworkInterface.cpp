#include "monitor/MonitorNetworkInterface.h"

#include "web/HttpApiDevice.h"
#include "web/HttpApiReceiver.h"

MonitorNetworkInterface::MonitorNetworkInterface(MonitorManager* owner) : m_owner(owner) { createHttpApis(); }

MonitorNetworkInterface::~MonitorNetworkInterface() = default;

void MonitorNetworkInterface::createHttpApis() {
    m_httpApis.push_back(std::make_unique<HttpApiReceiver>(m_owner));
    m_httpApis.push_back(std::make_unique<HttpApiDevice>(m_owner));
}

void MonitorNetworkInterface::getHttpGetApis(HttpApiMap& apis) const {
    apis.clear();
    for (const auto& api : m_httpApis) apis.insert(api->getApis().begin(), api->getApis().end());
}

void MonitorNetworkInterface::getHttpPostApis(HttpApiMap& apis) const {
    apis.clear();
    for (const auto& api : m_httpApis) apis.insert(api->postApis().begin(), api->postApis().end());
}
