#pragma once
// One cause of log lines that can repeat fast (a refusal a host may send a
// thousand times a second, a queue that stays full): a line equal to one of
// the last few let out goes out again only a second after it, and the next
// time that line goes out it tells how many were left out meanwhile. Other
// lines go out at once. Thread-safe; one object per cause, holding at most
// kLines lines.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

class LogRateLimit {
public:
    static constexpr size_t kLines = 16;

    explicit LogRateLimit(std::chrono::nanoseconds every = std::chrono::seconds(1)) : m_everyNs(every.count()) {}

    // True when `line` may go out now; `leftOut` is then the count of equal
    // lines held back since it last went out. A cause that logs a changing
    // text (a count) passes an empty `line`: at most one a second.
    bool pass(std::string_view line, uint64_t& leftOut);

    // Every limit forgets the lines it let out (a log capture starts anew).
    static void forgetAll();

private:
    struct SLine {
        std::string text;
        int64_t lastNs;  // steady clock when it last went out
        uint64_t leftOut;
    };

    std::mutex m_mutex;
    const int64_t m_everyNs;
    std::vector<SLine> m_lines;
    uint64_t m_generation = 0;  // of forgetAll() when last used
};

// Logs `text` at `level` through `limit`, with " (N repeated lines left out)"
// after it when lines were held back.
void logLimited(LogRateLimit& limit, spdlog::level::level_enum level, const std::string& text);

}  // namespace zelvo
