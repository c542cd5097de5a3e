/*
 * Checks the device's identity, account, clock and product records. Each test builds its own
 * CDeviceSecurityInfo on top of the fixture's recording services, drives the setters, and judges
 * them by return code, by the value read back and by the clock calls or log lines left behind. In
 * the setters that store a value, 1 means stored, 0 means refused or unchanged, and -1 means that
 * a clock write failed. The last test swaps in real services and has to put the fixture's back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "device/CDeviceSecurityInfo.h"
#include "platform/PropertyStore.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class SecurityInfoTest : public ChassisTest {};

namespace {
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
}  // namespace

TEST_F(SecurityInfoTest, DefaultsAtEveryStartAndMacOfBridge) {
    CDeviceSecurityInfo sec;
    EXPECT_EQ(std::memcmp(sec.getMacAddress(), services.mac, 6), 0);
    // Kept as a copy from before the account change, because the restarted object is compared with
    // it further down. The unary plus in the checks passes a promoted temporary, so a small
    // integer field prints as a number.
    const tagSAccountInfo acc = sec.getAccountInfo();
    EXPECT_EQ(+acc.loginFlag, 0);
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(acc.account), 32), 6u);
    EXPECT_EQ(+sec.getCurrentTime().year, 1900);
    EXPECT_EQ(+sec.getRtcInfoTime().month, 1);

    uint8_t account[32] = {'a', 'd', 'm', 'i', 'n'}, password[16] = {'s', 'e', 'c'};
    sec.setUserAccountPassword(account, 32, password, 16);
    sec.setDeviceLoginFlag(1);
    // A second object stands for a restart: it comes up with the default account and a cleared
    // login flag, although the first object was just given others.
    CDeviceSecurityInfo restarted;
    EXPECT_EQ(+std::memcmp(restarted.getAccountInfo().account, acc.account, 32), 0);
    EXPECT_EQ(+restarted.getAccountInfo().loginFlag, 0);
}

TEST_F(SecurityInfoTest, DefaultAccountComesFromASetting) {
    // Both settings must be in place before the account is read; no setter is called on the object
    // in between.
    platform::setProperty(defaultSecurityAccountSetting(), "424242");
    platform::setProperty(defaultSecurityPasswordSetting(), "135790");
    CDeviceSecurityInfo sec;
    EXPECT_STREQ(reinterpret_cast<const char*>(sec.getAccountInfo().account), "424242");
    sec.verifyUserAccountPassword(u8("424242"), 6, u8("135790"), 6);
    EXPECT_TRUE(sec.isVerified());
}

TEST_F(SecurityInfoTest, MissingMacLeavesZeroAndLogs) {
    services.macAvailable = false;
    // The capture has to exist before the object is built, or an error logged during construction
    // would be missed.
    LogCapture log;
    CDeviceSecurityInfo sec;
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(sec.getMacAddress(), zero, 6), 0);
    EXPECT_FALSE(log.find("get mac address error", spdlog::level::err).empty());
}

TEST_F(SecurityInfoTest, AccountChangeAndVerification) {
    CDeviceSecurityInfo sec;
    uint8_t some[32] = {'u'};
    EXPECT_EQ(sec.setUserAccountPassword(nullptr, 32, some, 16), 0);
    EXPECT_EQ(sec.setUserAccountPassword(some, 32, nullptr, 16), 0);

    // The 'X' sits behind the terminator. Storing stops at the NUL, so byte 3 reads back as 0 and
    // the account later matches the zero-padded cleanAccount.
    uint8_t account[32] = {'o', 'p', 0, 'X'};
    uint8_t password[16] = {'p', 'w', '1'};
    EXPECT_EQ(sec.setUserAccountPassword(account, 32, password, 16), 1);
    EXPECT_EQ(+sec.getAccountInfo().account[3], 0) << "stored up to its NUL";

    LogCapture log;
    uint8_t wrong[16] = {'p', 'w', '2'};
    uint8_t cleanAccount[32] = {'o', 'p'};
    // The return value is 1 for a wrong password too: it says that the check ran, while
    // isVerified() carries the outcome.
    EXPECT_EQ(sec.verifyUserAccountPassword(cleanAccount, 32, wrong, 16), 1);
    EXPECT_FALSE(sec.isVerified());
    EXPECT_TRUE(log.contains("SetLoginVerifyPassword Failed account or password error"));
    EXPECT_EQ(sec.verifyUserAccountPassword(cleanAccount, 32, password, 16), 1);
    EXPECT_TRUE(sec.isVerified());
    EXPECT_TRUE(log.contains("SetLoginVerifyPassword success"));
    EXPECT_EQ(sec.verifyUserAccountPassword(cleanAccount, 32, wrong, 16), 1);
    EXPECT_FALSE(sec.isVerified()) << "every verification starts from 0";
}

TEST_F(SecurityInfoTest, TimesStoredAndAppliedToClocks) {
    CDeviceSecurityInfo sec;
    const tagSDateTime stored = sec.getCurrentTime();
    // A time equal to the stored one returns 0 and leaves the clocks alone, even though the flag
    // asks for them to be set.
    EXPECT_EQ(sec.setCurrentTime(stored, true), 0);
    EXPECT_TRUE(services.clockCalls.empty());

    const tagSDateTime t{2024, 5, 17, 12, 30, 0};
    EXPECT_EQ(sec.setCurrentTime(t, false), 1);
    EXPECT_TRUE(services.clockCalls.empty());
    // The RTC time is a record of its own, so the same t still counts as a change here after
    // setCurrentTime stored it.
    EXPECT_EQ(sec.setRtcInfoTime(t, true), 1);
    EXPECT_EQ(services.clockCalls, (std::vector<std::string>{"rtc", "system"}));
    EXPECT_EQ(+sec.getRtcInfoTime().year, 2024);
}

TEST_F(SecurityInfoTest, ImpossibleDatesRefused) {
    CDeviceSecurityInfo sec;
    // Each entry breaks one limit by a single step: months 0 and 13, day 0, hour 24, minute 60 and
    // year 1899, just below the default of 1900.
    const tagSDateTime bad[] = {{2024, 0, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}, {2024, 1, 0, 0, 0, 0},
                                {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0}, {1899, 1, 1, 0, 0, 0}};
    for (const auto& t : bad) {
        EXPECT_EQ(sec.setCurrentTime(t, true), 0) << +t.month << "/" << +t.hour;
        EXPECT_EQ(+sec.getCurrentTime().year, 1900);
    }
    EXPECT_TRUE(services.clockCalls.empty());
}

TEST_F(SecurityInfoTest, SerialAndCustomType) {
    CDeviceSecurityInfo sec;
    uint8_t serial[32] = {'S', 'N', '1'};
    EXPECT_EQ(sec.setSerialNumber(serial), 1);
    // The same serial again returns 0: 1 reports a change, not mere acceptance.
    EXPECT_EQ(sec.setSerialNumber(serial), 0);
    tagSCustomProductType type{};
    std::memcpy(type.name, "Brand", 5);
    EXPECT_EQ(sec.setCustomProductTypeName(type), 1);
    EXPECT_EQ(sec.setCustomProductTypeName(type), 0);
    EXPECT_EQ(sec.setCustomProductTypeEnable(1), 1);
    EXPECT_EQ(+sec.getCustomProductType().enable, 1);
}

TEST_F(SecurityInfoTest, FailedClockWriteReachesTheCallerAndKeepsTheOldRecord) {
    // The real clock road, with the PC's clock record unwritable (a folder
    // in its place).
    IModelServices real;
    // The services pointer now refers to a local. Up to the restoring call at the end there are
    // only EXPECT checks, since a failing ASSERT would return early and leave the pointer
    // dangling.
    setModelServices(&real);
    std::filesystem::create_directories(root.at("/platform/clock-settings.log"));
    CDeviceSecurityInfo sec;
    const tagSDateTime t{2024, 5, 17, 12, 30, 0};
    struct Case {
        const char* who;
        int (CDeviceSecurityInfo::*set)(const tagSDateTime&, bool);
        tagSDateTime (CDeviceSecurityInfo::*get)() const;
    } cases[] = {{"setRtcInfoTime", &CDeviceSecurityInfo::setRtcInfoTime, &CDeviceSecurityInfo::getRtcInfoTime},
                 {"setCurrentTime", &CDeviceSecurityInfo::setCurrentTime, &CDeviceSecurityInfo::getCurrentTime}};
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ((sec.*c.set)(t, true), -1) << c.who;
        EXPECT_TRUE(log.contains(std::string(c.who) + ": setting the RTC failed")) << c.who;
        EXPECT_TRUE(log.contains(std::string(c.who) + ": setting the system clock failed")) << c.who;
        // Had the failed call stored the time, the next attempt would find it equal, return 0 and
        // never reach the clocks.
        EXPECT_NE(+(sec.*c.get)().year, 2024) << "a retry must try the clocks again: " << c.who;
        EXPECT_EQ((sec.*c.set)(t, false), 1) << "stored without touching the clocks: " << c.who;
    }
    setModelServices(&services);
}
