#include "core/LogRateLimit.h"

#include <atomic>

namespace zelvo {

namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

void LogRateLimit::forgetAll() { ++g_generation; }

bool LogRateLimit::pass(std::string_view line, uint64_t& leftOut) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t generation = g_generation.load();
    if (generation != m_generation) {
        m_generation = generation;
        m_lastNs = 0;
        m_leftOut = 0;
    }
    if (m_lastNs != 0 && line == m_last && now - m_lastNs < m_everyNs) {
        ++m_leftOut;
        return false;
    }
    m_lastNs = now;
    m_last.assign(line);
    leftOut = m_leftOut;
    m_leftOut = 0;
    return true;
}

void logLimited(LogRateLimit& limit, spdlog::level::level_enum level, const std::string& text) {
    uint64_t leftOut = 0;
    if (!limit.pass(text, leftOut)) return;
    if (leftOut == 0) {
        spdlog::log(level, "{}", text);
    } else {
        spdlog::log(level, "{} ({} repeated lines left out)", text, leftOut);
    }
}

}  // namespace zelvo
