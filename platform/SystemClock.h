#pragma once
// Setting the system clock (settimeofday) and the hardware clock
// ("/dev/rtc0", RTC_SET_TIME). On the device both are really set. On a PC data
// root neither is touched: each setting is appended as one line to
// "<root>/platform/clock-settings.log" ("system <seconds>" or
// "rtc YYYY-MM-DD hh:mm:ss wday=W yday=D isdst=S"), which tests read back.
// Thread-safe.
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// settimeofday(seconds, 0 µs, no zone): 0 on success, else -1 with errno set.
int setSystemClock(time_t seconds);

enum class RtcWriteResult { Ok, OpenFailed, WriteFailed };

// Writes the first nine fields of `utc` to "/dev/rtc0"; errno tells why not.
RtcWriteResult setRtcClock(const struct tm& utc);

// The settings recorded on the PC root so far (oldest first).
std::vector<std::string> recordedClockSettings();

}  // namespace platform
