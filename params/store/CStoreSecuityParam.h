#pragma once
// Mapper of the "secureParam" document: the serial number and the custom
// product type of the device's security record. The account, password and
// MAC address are not stored. A load applies each member through the record's
// setters as it reads, so members before a type error stay applied.
#include "params/store/CBaseStoreParam.h"

class CStoreSecuityParam : public CBaseStoreParam {
public:
    void saveParam(Json& document) override;
    bool loadParam(Json& document) override;
};
