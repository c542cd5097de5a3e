#pragma once
// Captures what the service logs through the default logger while the object
// lives, for tests that check log lines. Safe while other threads log.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelvotest {

class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The messages logged so far (payload only), oldest first.
    std::vector<std::string> lines() const;
    // Messages containing `text`.
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Waits until some message contains `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Sink;

private:
    std::shared_ptr<Sink> m_sink;
};

}  // namespace zelvotest
