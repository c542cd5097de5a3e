#include "core/CLogManager.h"

#include <spdlog/details/synchronous_factory.h>  // udp_sink.h uses it without including it
#include <spdlog/sinks/udp_sink.h>
#include <spdlog/spdlog.h>

CLogManager::CLogManager() : CUdpServer(kLogPort, false) {
    start();
    try {
        auto sink = std::make_shared<spdlog::sinks::udp_sink_mt>(spdlog::sinks::udp_sink_config("127.0.0.1", kLogPort));
        sink->set_level(spdlog::level::info);
        // Not registered: the default logger stays the service's own.
        m_logger = std::make_shared<spdlog::logger>("LogManager", sink);
        m_logger->set_level(spdlog::level::info);
    } catch (const std::exception& e) {
        spdlog::error("{}: LogManager logger not created: {}", m_name, e.what());
    }
}

CLogManager::~CLogManager() {
    m_logger.reset();
    stopServer();
}
