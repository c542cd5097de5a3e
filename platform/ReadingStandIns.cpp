/*
 * Gives a PC data root plain files where the monitors look for kernel readings. A table pairs each
 * device path with fixed text, and one pass maps each path under the root and writes those where
 * nothing exists yet. A file that can't be placed is logged and the pass goes on.
 */
#include "platform/ReadingStandIns.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/DeviceRoot.h"

namespace platform {
namespace {

struct SStandIn {
    const char* path;
    const char* text;
};

// The per-core rows add up to the total row: 4 x 1000 = 4000, 4 x 500 = 2000, 4 x 23500 = 94000.
// Keep that sum when changing a figure.
constexpr SStandIn kStandIns[] = {
    {"/sys/devices/virtual/thermal/thermal_zone0/temp", "45000\n"},
    {"/proc/meminfo",
     "MemTotal:        4025856 kB\n"
     "MemFree:         2621440 kB\n"
     "MemAvailable:    3145728 kB\n"
     "Buffers:           20480 kB\n"
     "Cached:           524288 kB\n"},
    {"/proc/stat",
     "cpu  4000 0 2000 94000 0 0 0 0 0 0\n"
     "cpu0 1000 0 500 23500 0 0 0 0 0 0\n"
     "cpu1 1000 0 500 23500 0 0 0 0 0 0\n"
     "cpu2 1000 0 500 23500 0 0 0 0 0 0\n"
     "cpu3 1000 0 500 23500 0 0 0 0 0 0\n"},
};

// Written beside the target and renamed: a run killed meanwhile leaves no
// half file for the monitors to read.
bool placeFile(const std::string& path, const char* text) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // A folder that could not be made, a failed open and a failed write all end here, as each
        // leaves the stream failed.
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

void placeReadingStandIns() {
    if (!isPcRoot()) return;
    for (const SStandIn& standIn : kStandIns) {
        const std::string path = devicePath(standIn.path);
        std::error_code error;
        // The link itself is looked at, not its target, so even a dangling link counts as present
        // and is kept.
        if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) continue;
        if (!placeFile(path, standIn.text)) spdlog::warn("the PC stand-in {} could not be placed", path);
    }
}

}  // namespace platform
