#include "core/LogRateLimit.h"

#include <algorithm>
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
        m_lines.clear();
    }
    auto seen = std::find_if(m_lines.begin(), m_lines.end(), [&](const SLine& l) { return l.text == line; });
    if (seen == m_lines.end()) {
        // A new line; the one let out longest ago makes room.
        if (m_lines.size() >= kLines)
            m_lines.erase(std::min_element(m_lines.begin(), m_lines.end(),
                                           [](const SLine& a, const SLine& b) { return a.lastNs < b.lastNs; }));
        m_lines.push_back({std::string(line), now, 0});
        leftOut = 0;
        return true;
    }
    if (now - seen->lastNs < m_everyNs) {
        ++seen->leftOut;
        return false;
    }
    seen->lastNs = now;
    leftOut = seen->leftOut;
    seen->leftOut = 0;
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
