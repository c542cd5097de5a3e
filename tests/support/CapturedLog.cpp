/*
 * Lets a test read what is logged while the messages still go where they went before. The first
 * capture swaps spdlog's default logger for one that keeps the earlier sinks and adds a shared
 * distribution sink. Each capture hangs its own sink on that hub from construction to destruction;
 * logging threads append to the sink's list and the queries work on copies of it.
 */
#include "tests/support/CapturedLog.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <thread>

namespace zelvotest {

struct CapturedLog::Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex copyMutex;
    std::vector<std::string> messages;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink already serialises the writers with its own mutex; this second one is shared
        // with lines(), so a copy never meets a growing vector.
        std::lock_guard<std::mutex> lock(copyMutex);
        messages.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

namespace {

// Installed once: a default logger that writes where the old one did and
// also to a distribution sink the captures join and leave. The old logger is
// kept, since threads may still hold it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> captureHub() {
    static std::shared_ptr<spdlog::sinks::dist_sink_mt> hub = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        static std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
        std::vector<spdlog::sink_ptr> sinks = previous->sinks();
        sinks.push_back(dist);
        auto logger = std::make_shared<spdlog::logger>(previous->name(), sinks.begin(), sinks.end());
        // A new spdlog logger starts at info, so debug messages the old level let through would be
        // lost without this.
        logger->set_level(previous->level());
        spdlog::set_default_logger(logger);
        return dist;
    }();
    return hub;
}

}  // namespace

CapturedLog::CapturedLog() : m_sink(std::make_shared<Sink>()) { captureHub()->add_sink(m_sink); }

CapturedLog::~CapturedLog() { captureHub()->remove_sink(m_sink); }

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard<std::mutex> lock(m_sink->copyMutex);
    return m_sink->messages;
}

size_t CapturedLog::count(const std::string& text) const {
    size_t n = 0;
    // Counts messages, not occurrences: a line holding the text twice adds 1.
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

bool CapturedLog::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The text is looked for before the clock is read, so even a zero timeout checks once.
    while (!contains(text)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zelvotest
