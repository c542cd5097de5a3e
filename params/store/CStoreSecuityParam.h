#pragma once
// Mapper of the "secureParam" document: the serial number, the custom
// product type and the login settings (need-login flag, account, password)
// of the device's security record; the MAC address is not stored. The
// members present are read first and then applied through the record's
// setters, so a type error changes nothing.
#include "params/store/CBaseStoreParam.h"

class CStoreSecuityParam : public CBaseStoreParam {
public:
    void saveParam(Json& document) override;
    Apply stageParam(Json& document) override;
};
