#include "monitor/MonitorLog.h"

#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>

namespace monitor {

namespace {

// vsnprintf stops at the buffer's end and always terminates the text; false
// when the format could not be used.
bool formatInto(char (&text)[kLogBufferSize], const char* format, va_list args) {
    return std::vsnprintf(text, sizeof(text), format, args) >= 0;
}

}  // namespace

void monitorLog(spdlog::level::level_enum level, const char* format, ...) {
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    const bool formatted = formatInto(text, format, args);
    va_end(args);
    if (formatted) spdlog::log(level, "{}", text);
}

void monitorLogLimited(zelvo::LogRateLimit& limit, spdlog::level::level_enum level, const char* format, ...) {
    if (!spdlog::should_log(level)) return;
    uint64_t leftOut = 0;
    if (!limit.pass(leftOut)) return;
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    const bool formatted = formatInto(text, format, args);
    va_end(args);
    if (formatted) zelvo::logLeftOut(level, text, leftOut);
}

}  // namespace monitor
