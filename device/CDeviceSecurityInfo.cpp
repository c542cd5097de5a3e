/*
 * Keeps the device's MAC address, date-times, login data, serial number and custom product type in
 * memory, and reports through each setter's return value whether something changed. The
 * constructor runs initDeviceSecurityInfo, which clears the fields and then lets updateMacAddress
 * fill in the defaults. Text passes through fixed-width, zero-padded fields, so whole-field
 * comparisons can detect a change. Both date-time setters share storeTime, which validates the
 * record and can also drive the RTC and system clock.
 */
#include "device/CDeviceSecurityInfo.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "core/LogRateLimit.h"
#include "device/ModelServices.h"
#include "platform/PropertyStore.h"

namespace {

// Month and day are 1 rather than 0, so this record passes isPlausible, unlike a zeroed
// tagSDateTime.
const tagSDateTime kEpochRecord{1900, 1, 1, 0, 0, 0};

// Cuts the text to the field width, so callers can copy the result without a further bounds check.
// A 40-character account becomes 32 characters and fills its field with no terminating NUL.
std::string defaultText(const char* key, const char* fallback, size_t width) {
    std::string value = platform::getProperty(key);
    if (value.empty()) value = fallback;
    if (value.size() > width) value.resize(width);
    return value;
}

// Clears the field first, so a shorter text leaves no tail of the old one. Copying stops at the
// first NUL, the given length or the field width: "abc", NUL, "xyz" with length 7 stores 3 bytes
// and zeros after them.
void storeText(uint8_t* field, size_t width, const uint8_t* text, size_t textLen) {
    std::memset(field, 0, width);
    const size_t n = strnlen(reinterpret_cast<const char*>(text), std::min(width, textLen));
    std::memcpy(field, text, n);
}

// Compares without an early exit, so timing does not reveal how much matched.
bool equalBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

// The month must already be 1 to 12, because it indexes the table. February has 29 days in 2000
// and 2024 but 28 in 1900, which divides by 100 and not by 400.
uint8_t daysInMonth(uint16_t year, uint8_t month) {
    static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A day past the month's end would be moved on by the clock's conversion
// (31 February becoming 3 March), so it is refused like any other field.
bool isPlausible(const tagSDateTime& t) {
    // The month range is tested before daysInMonth is called, and short-circuiting keeps month 0
    // or 13 from reading outside its table.
    return t.year >= 1900 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysInMonth(t.year, t.month) &&
           t.hour < 24 && t.minute < 60 && t.second < 60;
}

}  // namespace

const char* defaultSecurityAccountSetting() { return "persist.zelvo.default_account"; }
const char* defaultSecurityPasswordSetting() { return "persist.zelvo.default_password"; }

void CDeviceSecurityInfo::initDeviceSecurityInfo() {
    std::memset(m_mac, 0, sizeof(m_mac));
    m_rtcTime = {};
    m_currentTime = {};
    m_account = {};
    m_verified = 0;
    std::memset(m_serial, 0, sizeof(m_serial));
    m_customType = {};
    updateMacAddress();
}

// Besides the MAC address this resets the login data and both date-times, so calling it later
// discards values set since. The verification result, serial number and custom type are left
// alone.
void CDeviceSecurityInfo::updateMacAddress() {
    const std::string account = defaultText(defaultSecurityAccountSetting(), "888888", sizeof(m_account.account));
    const std::string password =
        defaultText(defaultSecurityPasswordSetting(), "888888", sizeof(m_account.password));
    std::memset(m_account.account, 0, sizeof(m_account.account));
    std::memcpy(m_account.account, account.data(), account.size());
    std::memset(m_account.password, 0, sizeof(m_account.password));
    std::memcpy(m_account.password, password.data(), password.size());
    m_account.loginFlag = 0;
    m_rtcTime = kEpochRecord;
    m_currentTime = kEpochRecord;
    uint8_t mac[6] = {};
    if (modelServices().readNetworkMacAddress("br0", mac))
        std::memcpy(m_mac, mac, sizeof(m_mac));
    else
        spdlog::error("get mac address error");
}

int CDeviceSecurityInfo::setDeviceLoginFlag(uint8_t flag) {
    if (m_account.loginFlag == flag) return 0;
    m_account.loginFlag = flag;
    return 1;
}

// Builds the new record in a copy, which carries the login flag over and lets both texts be
// compared before anything is replaced. Returns 0 for a null text or an unchanged pair.
int CDeviceSecurityInfo::setUserAccountPassword(const uint8_t* account, size_t accountLen, const uint8_t* password,
                                                size_t passwordLen) {
    if (!account || !password) return 0;
    // Compared as stored: the texts up to their NULs.
    decltype(m_account) next = m_account;
    storeText(next.account, sizeof(next.account), account, accountLen);
    storeText(next.password, sizeof(next.password), password, passwordLen);
    if (std::memcmp(next.account, m_account.account, sizeof(next.account)) == 0 &&
        std::memcmp(next.password, m_account.password, sizeof(next.password)) == 0)
        return 0;
    m_account = next;
    return 1;
}

int CDeviceSecurityInfo::verifyUserAccountPassword(const uint8_t* account, size_t accountLen,
                                                   const uint8_t* password, size_t passwordLen) {
    // Cleared first, so an earlier success cannot outlast a later failed attempt or a null
    // argument.
    m_verified = 0;
    if (account && password) {
        // Clipped to the field, so a length of 40 reads no more than the 32 stored account bytes.
        const size_t an = std::min(accountLen, sizeof(m_account.account));
        const size_t pn = std::min(passwordLen, sizeof(m_account.password));
        const bool accountOk = equalBytes(m_account.account, account, an);
        const bool passwordOk = equalBytes(m_account.password, password, pn);
        if (accountOk && passwordOk) m_verified = 1;
    }
    if (m_verified)
        ZELVO_LOG_LIMITED(spdlog::level::info, "SetLoginVerifyPassword success");
    else
        ZELVO_LOG_LIMITED(spdlog::level::info, "SetLoginVerifyPassword Failed account or password error");
    return 1;
}

int CDeviceSecurityInfo::storeTime(tagSDateTime& field, const tagSDateTime& time, bool apply, const char* who) {
    // Tested before anything else, so repeating the stored date-time returns 0 without touching
    // the clocks, even with apply set. The packed struct has no padding, so memcmp sees only real
    // fields.
    if (std::memcmp(&field, &time, sizeof(time)) == 0) return 0;
    if (!isPlausible(time)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: refused date-time {}-{}-{} {}:{}:{}", who, +time.year, +time.month,
                          +time.day,
                          +time.hour, +time.minute, +time.second);
        return 0;
    }
    const tagSDateTime before = field;
    field = time;
    if (apply) {
        struct tm tm {};
        tm.tm_sec = time.second;
        tm.tm_min = time.minute;
        tm.tm_hour = time.hour;
        tm.tm_mday = time.day;
        // struct tm counts months from 0 and years from 1900: 5 March 2024 becomes tm_mon 2 and
        // tm_year 124.
        tm.tm_mon = time.month - 1;
        tm.tm_year = time.year - 1900;
        tm.tm_isdst = 0;
        bool ok = true;
        if (!modelServices().setRtcTime(tm)) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: setting the RTC failed", who);
            ok = false;
        }
        // Tried even when the RTC write failed; either failure makes the whole call return -1.
        if (!modelServices().setSystemTime(tm)) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: setting the system clock failed", who);
            ok = false;
        }
        if (!ok) {
            // Keep the old record, so the same request tries the clocks again.
            field = before;
            return -1;
        }
    }
    return 1;
}

int CDeviceSecurityInfo::setRtcInfoTime(const tagSDateTime& time, bool apply) {
    return storeTime(m_rtcTime, time, apply, "setRtcInfoTime");
}

int CDeviceSecurityInfo::setCurrentTime(const tagSDateTime& time, bool apply) {
    return storeTime(m_currentTime, time, apply, "setCurrentTime");
}

// Compares and copies all 32 bytes, including those after a NUL, so the caller must supply a full
// 32-byte buffer.
int CDeviceSecurityInfo::setSerialNumber(const uint8_t serial[32]) {
    if (std::memcmp(m_serial, serial, sizeof(m_serial)) == 0) return 0;
    std::memcpy(m_serial, serial, sizeof(m_serial));
    return 1;
}

int CDeviceSecurityInfo::setCustomProductTypeEnable(uint8_t enable) {
    if (m_customType.enable == enable) return 0;
    m_customType.enable = enable;
    return 1;
}

// Takes only the name from the record; its enable byte is ignored, since
// setCustomProductTypeEnable handles that separately.
int CDeviceSecurityInfo::setCustomProductTypeName(const tagSCustomProductType& record) {
    if (std::memcmp(m_customType.name, record.name, sizeof(record.name)) == 0) return 0;
    std::memcpy(m_customType.name, record.name, sizeof(record.name));
    return 1;
}
