#include "tests/support/LogCapture.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zelvotest {

LogCapture::LogCapture() : m_stream(std::make_shared<std::ostringstream>()) {
    m_previous = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*m_stream);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(m_previous); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(m_stream->str());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace zelvotest
