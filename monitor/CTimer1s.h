#pragma once
// The one-second housekeeping timer of monitoring. A timer thread singleton
// holding the id of its one timer (0 while it has none); started by the
// power-on job. What runs every second belongs to the monitoring readings,
// which hook in here. Thread-safe.
#include <atomic>
#include <cstdint>

#include "core/CTimerThread.h"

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

protected:
    void timerEvent(int32_t timerId) override;

private:
    CTimer1s();

    std::atomic<int32_t> m_timerId{0};
    std::atomic<uint64_t> m_ticks{0};
};
