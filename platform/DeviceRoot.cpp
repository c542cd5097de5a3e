#include "platform/DeviceRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

std::string normalise(const char* value) {
    std::string root = value ? value : "";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    return root;
}

std::string& rootStorage() {
    static std::string root = normalise(std::getenv("ZELVO_ROOT"));
    return root;
}

}  // namespace

const std::string& dataRoot() { return rootStorage(); }

bool isPcRoot() { return !dataRoot().empty(); }

std::string devicePath(std::string_view fixedPath) {
    if (fixedPath.empty() || fixedPath.front() != '/') return std::string(fixedPath);
    return dataRoot() + std::string(fixedPath);
}

namespace {
std::mutex g_recordMutex;
}  // namespace

bool appendPlatformRecord(const std::string& fileName, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    std::error_code ec;
    std::filesystem::create_directories(dataRoot() + "/platform", ec);
    std::ofstream out(dataRoot() + "/platform/" + fileName, std::ios::app);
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
    rootStorage() = normalise(root.c_str());
    ::setenv("ZELVO_ROOT", rootStorage().c_str(), 1);
}

}  // namespace platform
