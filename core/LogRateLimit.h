#pragma once
// One cause of log lines that a sender outside can repeat at its own rate (a
// refusal, a frame dropped, a queue that stays full): a cause is the place
// that logs, not the text, so a line that names a different screen, length or
// id each time is still the same cause. A cause lets out one line a second
// (kBurst at once after a quiet spell); the lines held back meanwhile are counted and the
// count goes out with the next line of that cause. Thread-safe.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace zelvo {

class LogRateLimit {
public:
    static constexpr int kBurst = 1;  // lines let out at once before the pace applies

    explicit LogRateLimit(std::chrono::nanoseconds every = std::chrono::seconds(1)) : m_everyNs(every.count()) {}

    // True when a line of this cause may go out now; `leftOut` is then the
    // count of lines held back since the last one went out.
    bool pass(uint64_t& leftOut);

    // Every cause starts anew (a log capture starts anew).
    static void forgetAll();

private:
    std::mutex m_mutex;
    const int64_t m_everyNs;
    int m_credit = kBurst;     // lines that may go out now
    int64_t m_creditNs = 0;    // steady clock the credit was counted up to
    uint64_t m_leftOut = 0;
    uint64_t m_generation = 0;  // of forgetAll() when last used
};

// Writes `text` at `level`, with " (N repeated lines left out)" after it when
// lines of its cause were held back.
void logLeftOut(spdlog::level::level_enum level, const std::string& text, uint64_t leftOut);

// Logs `text` at `level` when `limit` lets a line out.
void logLimited(LogRateLimit& limit, spdlog::level::level_enum level, const std::string& text);

// The same with a format: nothing is formatted for a line held back.
template <typename... Args>
void logLimited(LogRateLimit& limit, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                Args&&... args) {
    if (!spdlog::should_log(level)) return;
    uint64_t leftOut = 0;
    if (!limit.pass(leftOut)) return;
    logLeftOut(level, fmt::format(format, std::forward<Args>(args)...), leftOut);
}

}  // namespace zelvo

// A log line whose call site is its cause:
//   ZELVO_LOG_LIMITED(spdlog::level::err, "{}: screen {} not found", "load", id);
// Its limit is never destroyed: lines may be logged during exit.
#define ZELVO_LOG_LIMITED(level, ...)                                                           \
    do {                                                                                        \
        static ::zelvo::LogRateLimit& zelvoLogCause_ = *new ::zelvo::LogRateLimit();            \
        ::zelvo::logLimited(zelvoLogCause_, level, __VA_ARGS__);                                \
    } while (0)
