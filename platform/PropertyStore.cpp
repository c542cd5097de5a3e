/*
 * Reads and writes named string properties, through getprop and setprop on the device and through
 * one JSON object on a PC root. There each call loads the file afresh under one mutex, so nothing
 * is cached between calls.
 */
#include "platform/PropertyStore.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

namespace platform {
namespace {

std::mutex g_propertyMutex;

std::string storeFile() { return dataRoot() + "/platform/properties.json"; }

nlohmann::json loadStore() {
    std::ifstream in(storeFile());
    if (!in) return nlohmann::json::object();
    // Parsing without exceptions gives a discarded value for broken text, which is no object and
    // so counts as an empty store.
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

std::string trimLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

std::string getProperty(const std::string& key) {
    if (isPcRoot()) {
        std::lock_guard<std::mutex> lock(g_propertyMutex);
        auto j = loadStore();
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    std::string out;
    runProgram({"getprop", key}, &out);
    return trimLineEnd(out);
}

bool setProperty(const std::string& key, const std::string& value) {
    if (isPcRoot()) {
        // Held from load to rename; otherwise two writers could load the same state and one key
        // would be lost.
        std::lock_guard<std::mutex> lock(g_propertyMutex);
        auto j = loadStore();
        j[key] = value;
        std::error_code ec;
        std::filesystem::create_directories(dataRoot() + "/platform", ec);
        // Written beside the store and renamed over it, so a failed write leaves the old file
        // whole.
        const std::string tmp = storeFile() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            if (!out) return false;
            out << j.dump(2);
            if (!out.flush()) return false;
        }
        std::filesystem::rename(tmp, storeFile(), ec);
        return !ec;
    }
    return runProgram({"setprop", key, value}) == 0;
}

}  // namespace platform
