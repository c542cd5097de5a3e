#include "params/store/CStoreSecuityParam.h"

#include <spdlog/spdlog.h>

#include "device/CDeviceSecurityInfo.h"
#include "device/CDeviceSimulatorHelper.h"

void CStoreSecuityParam::saveParam(Json& document) {
    const CDeviceSecurityInfo& security = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo();
    std::string serial;
    bytesToText(security.getSerialNumber(), 32, serial);
    const tagSCustomProductType custom = security.getCustomProductType();
    std::string name;
    bytesToText(custom.name, sizeof(custom.name), name);

    document.clear();
    Json& info = document["securityInfo"];
    info["serial_num"] = Json{{"serial_num", serial}};
    info["csutomproducttype"] =
        Json{{"csutomproducttypeo_enable", uint64_t(custom.enable)}, {"csutomproducttype_name", name}};
}

bool CStoreSecuityParam::loadParam(Json& document) {
    if (document.is_null()) return false;
    Json* info = member(document, "securityInfo");
    if (!info) return false;
    CDeviceSecurityInfo& security = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo();
    if (Json* serial = member(*info, "serial_num")) {
        uint8_t bytes[32] = {};
        if (readTextMember(*serial, "serial_num", bytes, sizeof(bytes))) security.setSerialNumber(bytes);
        spdlog::debug("LoadSerialNumInfo");
    }
    if (Json* custom = member(*info, "csutomproducttype")) {
        if (Json* enable = member(*custom, "csutomproducttypeo_enable")) {
            security.setCustomProductTypeEnable(readInt<uint8_t>(*enable));
        }
        tagSCustomProductType record{};
        if (readTextMember(*custom, "csutomproducttype_name", record.name, sizeof(record.name))) {
            security.setCustomProductTypeName(record);
        }
        spdlog::debug("LoadCustomProductTypeInfo");
    }
    spdlog::info("LoadSecurityData");
    return true;
}
