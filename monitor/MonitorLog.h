#pragma once
// Monitoring's log lines: printf-style texts formatted into a 2048-byte
// buffer, cut there when longer (texts may carry outside input), then handed
// to the service logger at the given level. Thread-safe.
#include <spdlog/common.h>

#include "core/LogRateLimit.h"

namespace monitor {

inline constexpr size_t kLogBufferSize = 2048;

void monitorLog(spdlog::level::level_enum level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same when `limit` lets a line out (core/LogRateLimit.h): for lines a
// host can repeat at its own rate, as each switch of monitoring stops the
// capture threads and starts a pass. Nothing is formatted for a line held back.
void monitorLogLimited(zelvo::LogRateLimit& limit, spdlog::level::level_enum level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace monitor

// A monitoring line whose call site is its cause (see ZELVO_LOG_LIMITED).
#define MONITOR_LOG_LIMITED(level, ...)                                                \
    do {                                                                               \
        static ::zelvo::LogRateLimit& monitorLogCause_ = *new ::zelvo::LogRateLimit(); \
        ::monitor::monitorLogLimited(monitorLogCause_, level, __VA_ARGS__);            \
    } while (0)
