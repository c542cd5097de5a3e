/*
 * Hooks a ring-buffer sink into the default spdlog logger and searches the lines it holds, at most
 * the newest 4096. Construction also sets the logger to debug level; destruction takes the sink
 * out and restores the earlier level. The logger's sink list is changed without a lock, so create,
 * clear and destroy a capture while no other thread is logging.
 */
#pragma once
// Collects what the default logger writes while the object lives.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        m_sink->set_pattern("%v");
        m_logger = spdlog::default_logger();
        // Read before set_level below, or the destructor would restore debug.
        m_previousLevel = m_logger->level();
        m_logger->sinks().push_back(m_sink);
        m_logger->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = m_logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
        m_logger->set_level(m_previousLevel);
    }
    std::vector<std::string> lines() const { return m_sink->last_formatted(); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    // Storing the fresh sink in m_sink lets the destructor find and remove it.
    void clear() { m_sink = replaceSink(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> replaceSink() {
        auto& sinks = m_logger->sinks();
        auto fresh = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
        fresh->set_pattern("%v");
        std::replace(sinks.begin(), sinks.end(), std::static_pointer_cast<spdlog::sinks::sink>(m_sink),
                     std::static_pointer_cast<spdlog::sinks::sink>(fresh));
        return fresh;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
    spdlog::level::level_enum m_previousLevel;
};
