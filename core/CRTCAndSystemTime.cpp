/*
 * Turns a broken-down local time into epoch seconds with mktime and hands the result to the
 * platform's clock calls. The system clock and the RTC are set separately, so setting one leaves
 * the other as it was.
 */
#include "core/CRTCAndSystemTime.h"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "platform/SystemClock.h"

struct tm CRTCAndSystemTime::getLocalTime() const {
    time_t now = std::time(nullptr);
    struct tm local {};
    tzset();  // localtime_r need not read a changed zone itself
    localtime_r(&now, &local);
    return local;
}

bool CRTCAndSystemTime::SetCSTTime(struct tm localTime) {
    time_t seconds = std::mktime(&localTime);
    if (seconds == static_cast<time_t>(-1)) {
        // Not a time the clock can hold; setting it would jump to 1969.
        spdlog::error("CRTCAndSystemTime/SetCSTTime invalid time");
        return false;
    }
    int ret = platform::setSystemClock(seconds);
    spdlog::debug("CRTCAndSystemTime/SetCSTTime ret = {}", ret);
    return ret == 0;
}

// The argument is overwritten before the RTC is written, so a failed open or ioctl still leaves
// UTC in it, while an invalid time leaves it unchanged. In a UTC+8 zone 08:30 goes in and 00:30
// comes out.
bool CRTCAndSystemTime::setRtcTime(struct tm& localTime) {
    struct tm local = localTime;
    time_t seconds = std::mktime(&local);
    if (seconds == static_cast<time_t>(-1)) {
        std::fputs("setRtcTime: invalid time\n", stderr);
        return false;
    }
    struct tm utc {};
    if (!gmtime_r(&seconds, &utc)) {
        std::fputs("setRtcTime: invalid time\n", stderr);
        return false;
    }
    localTime = utc;
    switch (platform::setRtcClock(utc)) {
        case platform::RtcWriteResult::OpenFailed:
            std::perror("open rtc");
            return false;
        case platform::RtcWriteResult::WriteFailed:
            std::perror("ioctl set time");
            return false;
        case platform::RtcWriteResult::Ok:
            break;
    }
    return true;
}
