// Precompiled once per build: the standard and third-party headers most
// sources include. Project headers stay out, so editing one rebuilds only
// its users; FormatCore.h is the exception, as it only names the instance of
// fmt's core every source is to share.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/FormatCore.h"
