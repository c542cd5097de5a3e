/*
 * Sets the system and hardware clocks, or on a PC root turns each request into one line of a
 * shared log that can be read back. Both setters test the root first, so the real clock calls are
 * reached only on the device.
 */
#include "platform/SystemClock.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "platform/DeviceRoot.h"

namespace platform {
namespace {

constexpr const char* kClockLog = "clock-settings.log";

// Gives a failed append the shape of a failed system call, -1 with errno set, so setSystemClock
// can return it unchanged.
int recordSetting(const std::string& line) {
    if (appendPlatformRecord(kClockLog, line)) return 0;
    errno = EIO;
    return -1;
}

}  // namespace

int setSystemClock(time_t seconds) {
    if (isPcRoot()) return recordSetting(fmt::format("system {}", static_cast<long long>(seconds)));
    struct timeval tv {};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return ::settimeofday(&tv, nullptr);
}

RtcWriteResult setRtcClock(const struct tm& utc) {
    if (isPcRoot()) {
        // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is
        // written as 2024-01. The year is widened before the addition so that a very large tm_year
        // cannot overflow an int.
        int rc = recordSetting(fmt::format("rtc {:04}-{:02}-{:02} {:02}:{:02}:{:02} wday={} yday={} isdst={}",
                                    static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec, utc.tm_wday, utc.tm_yday, utc.tm_isdst));
        // WriteFailed comes only from the ioctl; a failed append counts as OpenFailed.
        return rc == 0 ? RtcWriteResult::Ok : RtcWriteResult::OpenFailed;
    }
    int fd = ::open(devicePath("/dev/rtc0").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return RtcWriteResult::OpenFailed;
    struct rtc_time rtc {};
    rtc.tm_sec = utc.tm_sec;
    rtc.tm_min = utc.tm_min;
    rtc.tm_hour = utc.tm_hour;
    rtc.tm_mday = utc.tm_mday;
    rtc.tm_mon = utc.tm_mon;
    rtc.tm_year = utc.tm_year;
    rtc.tm_wday = utc.tm_wday;
    rtc.tm_yday = utc.tm_yday;
    rtc.tm_isdst = utc.tm_isdst;
    int rc = ::ioctl(fd, RTC_SET_TIME, &rtc);
    // close may overwrite errno, so the ioctl's value is carried across it for the caller.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc == 0 ? RtcWriteResult::Ok : RtcWriteResult::WriteFailed;
}

std::vector<std::string> recordedClockSettings() { return readPlatformRecord(kClockLog); }

}  // namespace platform
