#pragma once
// Mapper of the processor's basic parameters (CBasicData) to the "basicParam"
// document: network, EDID, name, modes, input bindings and groups, backup
// schedule, IP cameras, input hot backup, audio, function switches and net-port
// groups. A load fills a fresh default record and replaces the live one with
// it in one assignment, so a missing section gives its defaults and a failed
// load changes nothing. With the keep-network flag the network settings are
// neither saved nor loaded (imports and exports keep the device reachable).
// No lock of its own: the caller holds the model mutex.
#include "params/store/CBaseStoreParam.h"

class CStoreBasicParam : public CBaseStoreParam {
public:
    explicit CStoreBasicParam(bool keepNetwork) : m_keepNetwork(keepNetwork) {}
    void saveParam(Json& document) override;
    Apply stageParam(Json& document) override;

private:
    bool m_keepNetwork;
};
