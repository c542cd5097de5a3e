/*
 * Keeps a table of test writers by code behind one mutex: a ScopedDataBlock enters its writer and
 * takes it out again, and the lookup hands it to the data-block table.
 */
#include "tests/support/TestDataBlocks.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct SEntry {
    std::string name;
    DataBlockHandler writer;
};

std::mutex g_mutex;
std::map<uint16_t, SEntry>& entries() {
    static auto* map = new std::map<uint16_t, SEntry>;
    return *map;
}

}  // namespace

// Looked up by the data-block table before its own rows.
extern "C" bool zelvoTestDataBlockOverride(uint16_t code, DataBlockHandler* writer, const char** name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = entries().find(code);
    if (it == entries().end()) return false;
    if (writer) *writer = it->second.writer;
    // Points into the table's entry, so the name is valid only while the ScopedDataBlock for this
    // code lives.
    if (name) *name = it->second.name.c_str();
    return true;
}

namespace zelvotest {

ScopedDataBlock::ScopedDataBlock(uint16_t code, std::string name, DataBlockHandler writer) : m_code(code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    entries()[code] = {std::move(name), writer};
}

ScopedDataBlock::~ScopedDataBlock() {
    std::lock_guard<std::mutex> lock(g_mutex);
    entries().erase(m_code);
}

}  // namespace zelvotest
