/*
 * Maps the device's absolute paths under a data root taken from ZELVO_ROOT, and appends to and
 * reads back line records below it. The path functions go through dataRoot(), which returns a copy
 * made under g_rootMutex. The record functions hold g_recordMutex while they take g_rootMutex, so
 * code holding g_rootMutex must not take g_recordMutex.
 */
#include "platform/DeviceRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

std::string normalise(const char* value) {
    // A root of slashes alone ends up empty: "///" shrinks to "/" and is then cleared, so paths
    // stay as they are.
    std::string root = value ? value : "";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    return root;
}

std::mutex g_rootMutex;

// Guarded by g_rootMutex: readers copy it, so a replacement never frees what
// another thread is still reading.
std::string& rootStorage() {
    static std::string root = normalise(std::getenv("ZELVO_ROOT"));
    return root;
}

}  // namespace

std::string dataRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return rootStorage();
}

bool isPcRoot() { return !dataRoot().empty(); }

std::string devicePath(std::string_view fixedPath) {
    if (fixedPath.empty() || fixedPath.front() != '/') return std::string(fixedPath);
    return dataRoot() + std::string(fixedPath);
}

std::string storedDevicePath(const std::string& path) {
    const std::string root = dataRoot();
    // The slash added to the root keeps a neighbour out: with root "/tmp/a", "/tmp/ab/x" does not
    // count as lying below it and gets the prefix.
    if (!root.empty() && path.rfind(root + "/", 0) == 0) return path;
    return devicePath(path);
}

namespace {
std::mutex g_recordMutex;
}  // namespace

bool appendPlatformRecord(const std::string& fileName, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    const std::string root = dataRoot();
    std::error_code ec;
    std::filesystem::create_directories(root + "/platform", ec);
    std::ofstream out(root + "/platform/" + fileName, std::ios::app);
    out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
}

std::vector<std::string> readPlatformRecord(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    std::vector<std::string> lines;
    std::ifstream in(dataRoot() + "/platform/" + fileName);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void setDataRootForTesting(const std::string& root) {
    std::string normalised = normalise(root.c_str());
    std::lock_guard<std::mutex> lock(g_rootMutex);
    ::setenv("ZELVO_ROOT", normalised.c_str(), 1);
    rootStorage() = std::move(normalised);
}

}  // namespace platform
