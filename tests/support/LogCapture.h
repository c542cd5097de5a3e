#pragma once
// Captures what the code under test logs through the spdlog default logger
// (every level) for the life of the object, then restores the old logger.
#include <spdlog/logger.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zelvotest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The captured messages, one per line, without level or time.
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    // How many lines contain `text`.
    size_t count(const std::string& text) const;

private:
    std::shared_ptr<std::ostringstream> m_stream;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace zelvotest
