/*
 * Paces log lines by a credit worked out from elapsed time inside pass(), so no timer is needed.
 * forgetAll() only raises a global generation; each limit resets itself when its next pass() finds
 * a different number.
 */
#include "core/LogRateLimit.h"

#include <algorithm>
#include <atomic>

namespace zelvo {

namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

void LogRateLimit::forgetAll() { ++g_generation; }

bool LogRateLimit::pass(uint64_t& leftOut) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t generation = g_generation.load();
    if (generation != m_generation || m_creditNs == 0) {
        m_generation = generation;
        m_credit = kBurst;
        m_creditNs = now;
        m_leftOut = 0;
    }
    // A line a period comes back, up to the burst.
    const int64_t earned = m_everyNs > 0 ? (now - m_creditNs) / m_everyNs : kBurst;
    if (earned > 0) {
        m_credit = static_cast<int>(std::min<int64_t>(kBurst, m_credit + earned));
        // At full credit the count restarts from now, so a long quiet spell saves up nothing
        // beyond the burst. Below it, the begun part of a period is carried over.
        m_creditNs = m_credit == kBurst ? now : m_creditNs + earned * m_everyNs;
    }
    if (m_credit == 0) {
        ++m_leftOut;
        return false;
    }
    --m_credit;
    leftOut = m_leftOut;
    m_leftOut = 0;
    return true;
}

void logLeftOut(spdlog::level::level_enum level, const std::string& text, uint64_t leftOut) {
    if (leftOut == 0) {
        spdlog::log(level, "{}", text);
    } else {
        spdlog::log(level, "{} ({} repeated lines left out)", text, leftOut);
    }
}

void logLimited(LogRateLimit& limit, spdlog::level::level_enum level, const std::string& text) {
    // Checked first, so a line its level suppresses neither uses credit nor counts as left out.
    if (!spdlog::should_log(level)) return;
    uint64_t leftOut = 0;
    if (limit.pass(leftOut)) logLeftOut(level, text, leftOut);
}

}  // namespace zelvo
