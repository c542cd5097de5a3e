#pragma once
// The device's identity and access data: the MAC address of "br0", the last
// RTC and host-set date-times, login flag, account and password with the
// result of the last verification, serial number and custom product type.
// Account, password and login flag start at their defaults and are then
// loaded from the security document, where every change is saved. Lives in
// CDeviceSimulatorHelper; guarded by the model mutex. Setters return 1 when
// they stored a different value.
#include <cstddef>
#include <cstdint>

#include "core/CRTCAndSystemTime.h"

#pragma pack(push, 1)
struct tagSDateTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
};
static_assert(sizeof(tagSDateTime) == 7);

struct tagSAccountInfo {
    uint8_t loginFlag;
    uint8_t account[32];
    uint8_t password[16];
};
static_assert(sizeof(tagSAccountInfo) == 49);

struct tagSCustomProductType {
    uint8_t enable;
    uint8_t name[17];
};
static_assert(sizeof(tagSCustomProductType) == 18);
#pragma pack(pop)

class CDeviceSecurityInfo {
public:
    CDeviceSecurityInfo() { initDeviceSecurityInfo(); }

    void initDeviceSecurityInfo();
    // Default account and password, login flag 0, both date-times 1900-01-01,
    // then the MAC address of "br0" (kept as it was when it cannot be read).
    void updateMacAddress();

    int setDeviceLoginFlag(uint8_t flag);
    uint8_t getDeviceLoginFlag() const { return m_account.loginFlag; }
    int setUserAccountPassword(const uint8_t* account, size_t accountLen, const uint8_t* password,
                               size_t passwordLen);
    // Always 1; the result is in isVerified().
    int verifyUserAccountPassword(const uint8_t* account, size_t accountLen, const uint8_t* password,
                                  size_t passwordLen);
    bool isVerified() const { return m_verified == 1; }
    tagSAccountInfo getAccountInfo() const { return m_account; }

    // Store a date-time; with `apply` also set the RTC and then the system
    // clock. An impossible date (month 13, hour 24, ...) is refused with 0; a
    // failed clock write returns -1 (logged) and keeps the old record.
    int setRtcInfoTime(const tagSDateTime& time, bool apply);
    int setCurrentTime(const tagSDateTime& time, bool apply);
    tagSDateTime getRtcInfoTime() const { return m_rtcTime; }
    CRTCAndSystemTime& getRtcAndSystemTime() { return m_clock; }
    tagSDateTime getCurrentTime() const { return m_currentTime; }

    int setSerialNumber(const uint8_t serial[32]);
    const uint8_t* getSerialNumber() const { return m_serial; }
    int setCustomProductTypeEnable(uint8_t enable);
    int setCustomProductTypeName(const tagSCustomProductType& record);
    tagSCustomProductType getCustomProductType() const { return m_customType; }
    const uint8_t* getMacAddress() const { return m_mac; }

private:
    int storeTime(tagSDateTime& field, const tagSDateTime& time, bool apply, const char* who);

    uint8_t m_mac[6] = {};
    tagSDateTime m_rtcTime{};
    tagSDateTime m_currentTime{};
    tagSAccountInfo m_account{};
    CRTCAndSystemTime m_clock;
    uint8_t m_verified = 0;
    uint8_t m_serial[32] = {};
    tagSCustomProductType m_customType{};
};

// The default account and password: the settings "persist.zelvo.default_account"
// and "persist.zelvo.default_password" when present, else six-digit defaults.
const char* defaultSecurityAccountSetting();
const char* defaultSecurityPasswordSetting();
