#include "tests/support/LogCapture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zelvotest {

struct LogCapture::Store {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LoggedLine> lines;
};

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : m_store(std::move(store)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LoggedLine line{msg.level, std::string(msg.payload.data(), msg.payload.size()), std::chrono::steady_clock::now()};
        {
            std::lock_guard<std::mutex> lock(m_store->mutex);
            m_store->lines.push_back(std::move(line));
        }
        m_store->changed.notify_all();
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::Store> m_store;
};

// Capture loggers are kept to the end of the process: a thread that is still
// running may log through one after the capture has ended.
std::mutex g_keepMutex;
std::vector<std::shared_ptr<spdlog::logger>> g_kept;

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level) : m_store(std::make_shared<Store>()) {
    m_previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<CaptureSink>(m_store));
    logger->set_level(level);
    {
        std::lock_guard<std::mutex> lock(g_keepMutex);
        g_kept.push_back(logger);
    }
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    if (m_previous) spdlog::set_default_logger(m_previous);
}

std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->lines;
}

std::vector<LoggedLine> LogCapture::find(std::string_view text, spdlog::level::level_enum level) const {
    std::vector<LoggedLine> found;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    for (const LoggedLine& line : m_store->lines) {
        if (line.text.find(text) == std::string::npos) continue;
        if (level != spdlog::level::off && line.level != level) continue;
        found.push_back(line);
    }
    return found;
}

bool LogCapture::waitFor(std::string_view text, std::size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_store->mutex);
    for (;;) {
        std::size_t matches = 0;
        for (const LoggedLine& line : m_store->lines) {
            if (line.text.find(text) != std::string::npos) ++matches;
        }
        if (matches >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m_store->changed.wait_until(lock, deadline);
    }
}

}  // namespace zelvotest
