#pragma once
// Ends what a host opened and then left: a batch that no command closes, an
// upload whose pieces stopped coming. Whoever opens such a thing arms the
// watch; when the time comes the watch calls `look` on its own thread, which
// ends what has been idle too long and says when to look again (zero when
// nothing is left open: the timer then stops until the next arm). Its thread
// sleeps while nothing is armed.
// Thread-safety: arm() may be called from any thread, with or without the
// model lock; `look` runs without the watch's lock, so it may take the model
// lock itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/CTimerThread.h"

namespace zelvo {

class IdleWatch final : public CTimerThread {
public:
    using Look = std::function<std::chrono::milliseconds()>;

    IdleWatch(std::string name, Look look);
    ~IdleWatch() override;

    // Something was opened or used: a look comes within `within`, sooner
    // than one already due later.
    void arm(std::chrono::milliseconds within);

protected:
    void timerEvent(int32_t timerId) override;

private:
    Look m_look;
    std::mutex m_mutex;
    int32_t m_timerId = 0;
    bool m_armed = false;
    uint64_t m_arms = 0;  // arms so far: one during a look is looked at again
    std::chrono::milliseconds m_within{0};
    std::chrono::steady_clock::time_point m_due{};  // of the look the timer waits for
};

}  // namespace zelvo
