#pragma once
// One cause of a log line that can repeat fast (a refusal a host may send a
// thousand times a second, a queue that stays full): a line equal to the last
// one let out goes out again only a second after it, and the next line let
// out tells how many were left out meanwhile. A line that differs from the
// last one goes out at once. Thread-safe; one object per cause.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zelvo {

class LogRateLimit {
public:
    explicit LogRateLimit(std::chrono::nanoseconds every = std::chrono::seconds(1)) : m_everyNs(every.count()) {}

    // True when `line` may go out now; `leftOut` is then the count of lines
    // held back since the last one let out. Lines of a cause that logs a
    // changing text (a count) pass an empty `line`: at most one a second.
    bool pass(std::string_view line, uint64_t& leftOut);

    // Every limit forgets the lines it let out (a log capture starts anew).
    static void forgetAll();

private:
    std::mutex m_mutex;
    const int64_t m_everyNs;
    int64_t m_lastNs = 0;  // steady clock of the last line let out; 0: none yet
    std::string m_last;
    uint64_t m_leftOut = 0;
    uint64_t m_generation = 0;  // of forgetAll() when last used
};

// Logs `text` at `level` through `limit`, with " (N repeated lines left out)"
// after it when lines were held back.
void logLimited(LogRateLimit& limit, spdlog::level::level_enum level, const std::string& text);

}  // namespace zelvo
