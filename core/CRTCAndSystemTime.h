#pragma once
// Sets the system clock and the hardware real-time clock from a broken-down
// local time, and reads the local time. The RTC runs in UTC. Holds no state;
// thread-safe.
#include <ctime>

class CRTCAndSystemTime {
public:
    // The broken-down local time of now (a copy of its own).
    struct tm getLocalTime() const;
    // Sets the system clock to the local time (whole seconds); false when
    // the time is impossible or the clock refused it.
    bool SetCSTTime(struct tm localTime);
    // Writes the local time to the RTC as UTC; the argument is overwritten
    // with that UTC breakdown. Failures go to the standard error stream and
    // return false.
    bool setRtcTime(struct tm& localTime);
};
