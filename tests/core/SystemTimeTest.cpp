/*
 * Checks how local calendar fields become the settings given to the hardware clock and the system
 * clock, and how the present time is read back as local fields. The writing tests compare the text
 * list from platform::recordedClockSettings(), in which the two setters show in the order they
 * were called. A TimeZone must exist before the conversions that depend on it, since TZ holds for
 * the whole process; its destructor puts the old value back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <ctime>
#include <string>
#include <vector>

#include "core/CRTCAndSystemTime.h"
#include "platform/SystemClock.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;

namespace {

// Sets TZ for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        // Copied before setenv runs, which may invalidate the pointer that getenv returned.
        if (old) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (m_hadOld) ::setenv("TZ", m_old.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Tells an unset TZ from an empty one, so that the destructor unsets it instead of writing an
    // empty string.
    bool m_hadOld = false;
    std::string m_old;
};

struct tm localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = 0;
    return t;
}

}  // namespace

TEST(CRTCAndSystemTime, RtcGetsTheUtcOfTheLocalTimeAndTheCallerSeesIt) {
    TempRoot root;
    TimeZone zone("CST-8");  // UTC+8
    CRTCAndSystemTime clock;
    struct tm t = localTime(2024, 1, 1, 8, 0, 0);
    // setRtcTime rewrites t from 08:00 local to 00:00 UTC, so SetCSTTime needs the untouched local
    // fields.
    struct tm copy = t;
    clock.setRtcTime(t);
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_wday, 1);  // a Monday
    clock.SetCSTTime(copy);
    EXPECT_EQ(platform::recordedClockSettings(),
              (std::vector<std::string>{"rtc 2024-01-01 00:00:00 wday=1 yday=0 isdst=0", "system 1704067200"}));
}

TEST(CRTCAndSystemTime, DateLineAndDayOfYearCarryOver) {
    TempRoot root;
    TimeZone zone("CST-8");
    CRTCAndSystemTime clock;
    // 03:04:05 less 8 hours is 19:04:05 the day before; yday counts from zero, so 29 Feb is 31 +
    // 28 = 59.
    struct tm t = localTime(2024, 3, 1, 3, 4, 5);  // leap year: the day before is 29 Feb
    clock.setRtcTime(t);
    EXPECT_EQ(platform::recordedClockSettings(),
              (std::vector<std::string>{"rtc 2024-02-29 19:04:05 wday=4 yday=59 isdst=0"}));
}

TEST(CRTCAndSystemTime, AnImpossibleTimeSetsNothing) {
    TempRoot root;
    CRTCAndSystemTime clock;
    struct tm t = localTime(2024, 1, 1, 0, 0, 0);
    // Normalising the months carries the year past what the clock can hold.
    t.tm_year = std::numeric_limits<int>::max();
    t.tm_mon = 12;
    struct tm before = t;
    clock.setRtcTime(t);
    clock.SetCSTTime(t);
    EXPECT_TRUE(platform::recordedClockSettings().empty());
    EXPECT_EQ(t.tm_year, before.tm_year);
}

TEST(CRTCAndSystemTime, LocalTimeFollowsTheZone) {
    TimeZone zone("UTC0");
    CRTCAndSystemTime clock;
    time_t before = std::time(nullptr);
    struct tm now = clock.getLocalTime();
    time_t after = std::time(nullptr);
    // The zone is UTC, so timegm turns the fields back into the same instant, which must lie
    // between the two readings.
    time_t seen = timegm(&now);
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, after);
}
