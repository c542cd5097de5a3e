/*
 * Moves the device's security record to and from JSON, converting between fixed-size byte fields
 * and text. Saving copies the record out through its getters into three objects: serial number,
 * custom product type and login. Loading collects what the document holds into a set of optionals,
 * and the returned function calls one setter for each optional that is filled. What the document
 * leaves out therefore keeps its present value in the device.
 */
#include "params/store/CStoreSecuityParam.h"

#include <spdlog/spdlog.h>

#include <array>
#include <optional>

#include "device/CDeviceSecurityInfo.h"
#include "device/CDeviceSimulatorHelper.h"

void CStoreSecuityParam::saveParam(Json& document) {
    const CDeviceSecurityInfo& security = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo();
    std::string serial;
    // The length 32 must agree with the 32-byte array the loader reads the serial number into.
    bytesToText(security.getSerialNumber(), 32, serial);
    const tagSCustomProductType custom = security.getCustomProductType();
    std::string name;
    bytesToText(custom.name, sizeof(custom.name), name);

    const tagSAccountInfo login = security.getAccountInfo();
    std::string account, password;
    bytesToText(login.account, sizeof(login.account), account);
    bytesToText(login.password, sizeof(login.password), password);

    document.clear();
    Json& info = document["securityInfo"];
    info["serial_num"] = Json{{"serial_num", serial}};
    info["csutomproducttype"] =
        Json{{"csutomproducttypeo_enable", uint64_t(custom.enable)}, {"csutomproducttype_name", name}};
    // The device reports the account as stored, so it is kept as it is.
    info["login"] = Json{{"need_login", uint64_t(login.loginFlag)}, {"account", account}, {"password", password}};
}

CBaseStoreParam::Apply CStoreSecuityParam::stageParam(Json& document) {
    if (document.is_null()) return notApplied();
    Json* info = member(document, "securityInfo");
    if (!info) return notApplied();
    struct Staged {
        // An empty optional means "not in the document", which a plain zero could not tell apart
        // from a stored zero, such as a need-login flag of 0.
        std::optional<std::array<uint8_t, 32>> serial;
        std::optional<uint8_t> enable;
        std::optional<tagSCustomProductType> name;
        std::optional<uint8_t> needLogin;
        std::optional<tagSAccountInfo> account;  // account and password together
    } staged;
    if (Json* serial = member(*info, "serial_num")) {
        // Starts as zeros, so no stray bytes reach the setter, which is given the whole array by
        // pointer.
        std::array<uint8_t, 32> bytes{};
        if (readTextMember(*serial, "serial_num", bytes.data(), bytes.size())) staged.serial = bytes;
        spdlog::debug("LoadSerialNumInfo");
    }
    if (Json* custom = member(*info, "csutomproducttype")) {
        if (Json* enable = member(*custom, "csutomproducttypeo_enable")) staged.enable = readInt<uint8_t>(*enable);
        // Only the name of this record is filled here; the enable flag travels on its own in
        // staged.enable, so either can be present without the other.
        tagSCustomProductType record{};
        if (readTextMember(*custom, "csutomproducttype_name", record.name, sizeof(record.name))) staged.name = record;
        spdlog::debug("LoadCustomProductTypeInfo");
    }
    // Absent from documents written before it was kept: the defaults stay.
    if (Json* login = member(*info, "login")) {
        if (Json* flag = member(*login, "need_login")) staged.needLogin = readInt<uint8_t>(*flag);
        tagSAccountInfo record{};
        const bool account = readTextMember(*login, "account", record.account, sizeof(record.account));
        const bool password = readTextMember(*login, "password", record.password, sizeof(record.password));
        // The setter takes both texts in one call, so a document with just one of them changes
        // neither. The need-login flag does not depend on this and is still applied.
        if (account && password) staged.account = record;
    }
    // Holds its own copy of the staged values, as the locals are gone when it runs. It returns
    // true even if the document named none of the settings and nothing was set.
    return [staged] {
        CDeviceSecurityInfo& security = CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo();
        if (staged.serial) security.setSerialNumber(staged.serial->data());
        if (staged.enable) security.setCustomProductTypeEnable(*staged.enable);
        if (staged.name) security.setCustomProductTypeName(*staged.name);
        if (staged.needLogin) security.setDeviceLoginFlag(*staged.needLogin);
        if (staged.account)
            security.setUserAccountPassword(staged.account->account, sizeof(staged.account->account),
                                            staged.account->password, sizeof(staged.account->password));
        spdlog::info("LoadSecurityData");
        return true;
    };
}
