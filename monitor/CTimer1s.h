#pragma once
// The one-second housekeeping timer: once the power-on parameter load is done
// it runs the hardware monitor's checks every second and watches the bridge
// "br0", telling the hosts when the device's own network state changes. A
// timer thread singleton holding the id of its one timer (0 while it has
// none); its thread is named "CTimerThread". Thread-safe.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/CTimerThread.h"
#include "core/NetUtils.h"

class CTimer1s : public CTimerThread {
public:
    // Made on first use; its thread ends at process exit.
    static CTimer1s* getInstance();

    ~CTimer1s() override;

    // Restarts the held timer with `intervalMs`, or starts one and keeps its id.
    void start(int64_t intervalMs);

    int32_t getTimerId() const { return m_timerId.load(); }
    // Seconds ticked so far.
    uint64_t getTicks() const { return m_ticks.load(); }

    // The hardware monitor's four checks, on the caller's thread.
    void checkHardware();
    // Reads "br0" and queues what its change calls for.
    void checkBr0State();
    // The decision for one reading of the bridge: the blocks to queue (0x61
    // then 0x60 when the running flag changed, 0x61 alone when only the
    // addresses or MAC did).
    std::vector<uint16_t> bridgeChange(const zelvo::tagSNetworkState& state);

protected:
    void timerEvent(int32_t timerId) override;

private:
    CTimer1s();

    std::atomic<int32_t> m_timerId{0};
    std::atomic<uint64_t> m_ticks{0};
    std::mutex m_bridgeMutex;
    uint8_t m_bridgeRunning = 0;
    bool m_bridgeMissing = false;  // logged once while "br0" is absent
};
