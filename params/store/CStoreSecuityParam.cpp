#include "params/store/CStoreSecuityParam.h"

#include <spdlog/spdlog.h>

#include <array>
#include <optional>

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

CBaseStoreParam::Apply CStoreSecuityParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* info = member(document, "securityInfo");
    if (!info) return notApplied();
    struct Staged {
        std::optional<std::array<uint8_t, 32>> serial;
        std::optional<uint8_t> enable;
        std::optional<tagSCustomProductType> name;
    } staged;
    if (Json* serial = member(*info, "serial_num")) {
        std::array<uint8_t, 32> bytes{};
        if (readTextMember(*serial, "serial_num", bytes.data(), bytes.size())) staged.serial = bytes;
        spdlog::debug("LoadSerialNumInfo");
    }
    if (Json* custom = member(*info, "csutomproducttype")) {
        if (Json* enable = member(*custom, "csutomproducttypeo_enable")) staged.enable = readInt<uint8_t>(*enable);
        tagSCustomProductType record{};
        if (readTextMember(*custom, "csutomproducttype_name", record.name, sizeof(record.name))) staged.name = record;
        spdlog::debug("LoadCustomProductTypeInfo");
    }
    return [staged] {
        CDeviceSecurityInfo& security = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo();
        if (staged.serial) security.setSerialNumber(staged.serial->data());
        if (staged.enable) security.setCustomProductTypeEnable(*staged.enable);
        if (staged.name) security.setCustomProductTypeName(*staged.name);
        spdlog::info("LoadSecurityData");
        return true;
    };
}
