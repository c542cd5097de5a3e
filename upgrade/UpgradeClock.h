#pragma once
// The one clock the upgraders wait on. The service uses the real clock (a
// wait of 50 ms or more ends at once when the service stops); tests install
// a virtual one so that waits of seconds pass at once.
#include <chrono>

class IUpgradeClock {
public:
    virtual ~IUpgradeClock() = default;
    virtual void sleepFor(std::chrono::microseconds duration) = 0;
};

// The clock in use (the real one unless a test set another).
IUpgradeClock& upgradeClock();
// Installs `clock` (null: the real clock again); the caller keeps it alive.
void setUpgradeClock(IUpgradeClock* clock);
