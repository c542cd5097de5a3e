#pragma once
// Captures what the service logs through the spdlog default logger while the
// object lives, so tests can look for the system's own log lines. Lines keep
// their level and the steady-clock time they were logged at. Captures may
// overlap (each sees every line logged while it lives), and the lines still
// reach the logger's own sinks at its own level. Thread-safe: other threads
// may log at any time, also after the capture ended.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace zelvotest {

struct LoggedLine {
    spdlog::level::level_enum level;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class LogCapture {
public:
    // Captures the lines at `level` and above.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const;
    // The texts of the lines, oldest first.
    std::vector<std::string> texts() const;
    // Every line as "<level> <text>\n", oldest first.
    std::string text() const;
    // Forgets the lines captured so far; lines held back as repeats start
    // anew too, as at a new capture.
    void clear();
    // Lines containing `text` (at `level`, unless level is off).
    std::vector<LoggedLine> find(std::string_view text, spdlog::level::level_enum level = spdlog::level::off) const;
    std::size_t count(std::string_view text) const { return find(text).size(); }
    bool contains(std::string_view text) const { return count(text) > 0; }
    // Waits until `count(text) >= n`; false on time-out. The default time-out
    // is long because a loaded machine can be slow; the wait ends when met.
    bool waitFor(std::string_view text, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Runs `look` on the logging thread whenever a captured line holds
    // `text`, before the logging call returns: what the service holds at
    // that very moment.
    void onLine(std::string text, std::function<void()> look);

    struct Store;

private:
    std::shared_ptr<Store> m_store;
    std::shared_ptr<void> m_sink;
};

}  // namespace zelvotest
