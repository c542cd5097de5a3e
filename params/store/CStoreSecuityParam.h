#pragma once
// Mapper of the "secureParam" document: the serial number and the custom
// product type of the device's security record. The account, password and
// MAC address are not stored. The members present are read first and then
// applied through the record's setters, so a type error changes nothing.
#include "params/store/CBaseStoreParam.h"

class CStoreSecuityParam : public CBaseStoreParam {
public:
    void saveParam(Json& document) override;
    Apply stageParam(Json& document) override;
};
