#include "upgrade/UpgradeClock.h"

#include <atomic>
#include <thread>

#include "core/ApplicationParts.h"

namespace {

class RealUpgradeClock : public IUpgradeClock {
public:
    void sleepFor(std::chrono::microseconds duration) override {
        // The polls and progress steps of an upgrade end at a stop; the
        // short pauses of a flash keep their exact length.
        if (duration < kShortestStoppable) {
            std::this_thread::sleep_for(duration);
            return;
        }
        waitUnlessStopping(std::chrono::ceil<std::chrono::milliseconds>(duration));
    }

private:
    static constexpr std::chrono::microseconds kShortestStoppable{50'000};
};

RealUpgradeClock g_realUpgradeClock;
std::atomic<IUpgradeClock*> g_upgradeClock{&g_realUpgradeClock};

}  // namespace

IUpgradeClock& upgradeClock() { return *g_upgradeClock.load(); }

void setUpgradeClock(IUpgradeClock* clock) { g_upgradeClock.store(clock ? clock : &g_realUpgradeClock); }
