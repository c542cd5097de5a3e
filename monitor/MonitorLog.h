#pragma once
// Monitoring's log lines: printf-style texts formatted into a 2048-byte
// buffer, cut there when longer (texts may carry outside input), then handed
// to the service logger at the given level. Thread-safe.
#include <spdlog/common.h>

namespace monitor {

inline constexpr size_t kLogBufferSize = 2048;

void monitorLog(spdlog::level::level_enum level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace monitor
