#include "monitor/MonitorLog.h"

#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>

namespace monitor {

void monitorLog(spdlog::level::level_enum level, const char* format, ...) {
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    // vsnprintf stops at the buffer's end and always terminates the text.
    const int written = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (written < 0) return;
    spdlog::log(level, "{}", text);
}

void monitorLogLimited(zelvo::LogRateLimit& limit, spdlog::level::level_enum level, const char* format, ...) {
    if (!spdlog::should_log(level)) return;
    uint64_t leftOut = 0;
    if (!limit.pass(leftOut)) return;
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (written < 0) return;
    zelvo::logLeftOut(level, text, leftOut);
}

}  // namespace monitor
