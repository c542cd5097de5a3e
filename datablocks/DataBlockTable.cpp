#include "datablocks/DataBlockTable.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "protocol/CArmToHostAnswer.h"

namespace {

constexpr uint16_t kNoBlock = 0xFFFF;

struct SEntry {
    std::string name;
    DataBlockHandler handler;
};

struct STable {
    std::shared_mutex mutex;
    std::unordered_map<uint16_t, SEntry> entries;
};

STable& table() {
    static STable* instance = new STable;  // writers may be looked up until exit
    return *instance;
}

uint32_t defaultWriter(CArmToHostAnswer& answer) {
    spdlog::debug("detect 0x{:04x}", answer.getDataBlockCode());
    return 0;
}

}  // namespace

DataBlockHandler getDataBlockHandler(uint16_t code) {
    if (code == kNoBlock) return {};
    STable& t = table();
    std::shared_lock<std::shared_mutex> lock(t.mutex);
    auto it = t.entries.find(code);
    if (it == t.entries.end() || !it->second.handler) return defaultWriter;
    return it->second.handler;
}

std::string getDataBlockName(uint16_t code) {
    if (code == kNoBlock) return {};
    STable& t = table();
    std::shared_lock<std::shared_mutex> lock(t.mutex);
    auto it = t.entries.find(code);
    return it == t.entries.end() ? "Unknown Command" : it->second.name;
}

bool registerDataBlockHandler(uint16_t code, std::string name, DataBlockHandler handler) {
    if (code == kNoBlock) return false;
    STable& t = table();
    std::unique_lock<std::shared_mutex> lock(t.mutex);
    if (!handler) {
        t.entries.erase(code);
    } else {
        t.entries[code] = {std::move(name), std::move(handler)};
    }
    return true;
}
