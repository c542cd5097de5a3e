#include "upgrade/UpgradeClock.h"

#include <atomic>
#include <thread>

namespace {

class RealUpgradeClock : public IUpgradeClock {
public:
    void sleepFor(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

RealUpgradeClock g_realUpgradeClock;
std::atomic<IUpgradeClock*> g_upgradeClock{&g_realUpgradeClock};

}  // namespace

IUpgradeClock& upgradeClock() { return *g_upgradeClock.load(); }

void setUpgradeClock(IUpgradeClock* clock) { g_upgradeClock.store(clock ? clock : &g_realUpgradeClock); }
