// The storage budget through the running service: each kind is filled over
// TCP until the command that would take the package past its bound is
// refused (answer 12, or for a quick file its failing check), exactly where
// the budget's figures put that bound, and that refusal changes nothing; then
// Ctrl-C and a start on the same root bring back every kind, block for block.
// The budget is lowered to the use of a fresh device plus a little room, so
// the whole runs in seconds; the full-scale figures are bench_storage_budget's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/Crc32.h"
#include "core/ModelLock.h"
#include "device/StorageBudget.h"
#include "platform/ByteWriter.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;
using zelvotest::TcpHostClient;

namespace budgetservice {

constexpr auto kWait = std::chrono::minutes(3);
constexpr int kResourceExceeded = 12;

using statepayloads::put;

// A command whose header asks for the immediate answer.
Bytes asking(uint32_t code, const Bytes& payload) {
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0x04;
    h.serial = 0x3456;
    return hostframes::frame(h, payload);
}

// The result of the answer to `command`; -1 when none came.
int resultOf(TcpHostClient& host, const Bytes& command) {
    const Bytes got = zelvotest::exchange(host, command, kWait);
    const Bytes answer = zelvotest::immediateAnswerTo(got, command);
    return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
}

// The budget the service logged once ready.
struct SUse {
    uint64_t documents = 0, documentLimit = 0, files = 0, fileLimit = 0;
};
SUse useIn(const std::string& output) {
    static const std::regex line(
        "storage budget: documents ([0-9]+) of ([0-9]+) bytes, copied files ([0-9]+) of ([0-9]+) bytes");
    SUse use;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        use = {std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4])};
    return use;
}

// ---- the commands ----

Bytes newScreen(int n) { return asking(0x100c01, statepayloads::newScreen(n)); }

Bytes capture(uint16_t preset) {
    Bytes p(4, 0);
    put(p, 1, preset, 2);
    return asking(0x100705, p);
}

Bytes presetName(uint16_t preset) {
    Bytes p(71, 0);
    put(p, 1, preset, 2);
    const std::string name = "named " + std::to_string(preset);
    std::memcpy(p.data() + 7, name.data(), name.size());
    return asking(0x100300, p);
}

constexpr int kSceneEntries = 20;
Bytes newSceneGroup(int n) {
    Bytes p(50, 0);
    const std::string name = "scenes " + std::to_string(n);
    std::memcpy(p.data() + 4, name.data(), name.size());
    put(p, 44, kSceneEntries, 2);
    for (int e = 0; e < kSceneEntries; ++e) {
        put(p, 50 + 8 * e, static_cast<uint32_t>((n + e) % 128), 2);
        put(p, 52 + 8 * e, static_cast<uint32_t>(5 + e), 2);
        put(p, 54 + 8 * e, 0, 4);
    }
    return asking(0x100801, p);
}

constexpr int kMembers = 10;
Bytes newInputGroup(int n) { return asking(0x005f01, statepayloads::newInputGroup(n, kMembers)); }

constexpr int kBindPorts = 4;
Bytes newInputBinding(int n) {
    Bytes p(58, 0);
    p[0] = kBindPorts;
    const std::string name = "binding " + std::to_string(n);
    std::memcpy(p.data() + 1, name.data(), name.size());
    put(p, 38, 3840, 4);
    put(p, 42, 2160, 4);
    put(p, 46, 1920, 4);
    put(p, 50, 1080, 4);
    put(p, 54, 2, 2);
    put(p, 56, 2, 2);
    for (int i = 0; i < kBindPorts; ++i) {
        Bytes port(24, 0);
        put(port, 0, 16, 2);
        port[2] = 0x18;
        port[4] = static_cast<uint8_t>(i);
        put(port, 8, 1920, 4);
        put(port, 12, 1080, 4);
        p.insert(p.end(), port.begin(), port.end());
    }
    return asking(0x006601, p);
}

constexpr uint32_t kQuickFileSize = 96u << 10;
constexpr uint32_t kQuickPiece = 16000;

Bytes quickFileBytes(uint8_t group) {
    Bytes data(kQuickFileSize);
    for (uint32_t i = 0; i < kQuickFileSize; ++i) data[i] = static_cast<uint8_t>((i / 4) * 31 + group);
    return data;
}

// The writes of group `group`'s quick file, then its check.
std::vector<Bytes> quickFile(uint8_t group) {
    const Bytes data = quickFileBytes(group);
    std::vector<Bytes> frames;
    for (uint32_t start = 0; start < kQuickFileSize; start += kQuickPiece) {
        const Bytes piece(data.begin() + start, data.begin() + std::min(kQuickFileSize, start + kQuickPiece));
        frames.push_back(
            hostframes::command(0x000802, statepayloads::quickFileWrite(group, start, piece, kQuickFileSize)));
    }
    uint32_t crc = 0;
    zelvo::crc32Reset(crc);
    zelvo::crc32Calc(crc, data.data(), data.size(), false);
    frames.push_back(hostframes::command(0x000803, statepayloads::quickFileCheck(group, kQuickFileSize, ~crc)));
    return frames;
}

// ---- what the host reads back ----

// A block of listed items: `item` at request byte 34, the rest from 35.
Bytes readItems(TcpHostClient& host, uint16_t code, uint8_t item, const Bytes& tail) {
    Bytes request = zelvotest::blockReadRequest(code, item);
    request.resize(35);
    request.insert(request.end(), tail.begin(), tail.end());
    request[3] = static_cast<uint8_t>(request.size());
    request[4] = static_cast<uint8_t>(request.size() >> 8);
    request[9] |= 0x40;
    return zelvotest::readDataBlock(host, request, kWait);
}

Bytes ids16(const std::vector<uint16_t>& ids, bool counted) {
    Bytes tail(1, 0);  // request byte 35
    if (counted) tail.insert(tail.end(), {0, 0, static_cast<uint8_t>(ids.size()), static_cast<uint8_t>(ids.size() >> 8)});
    for (uint16_t id : ids) tail.insert(tail.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    return tail;
}

Bytes screensBlock(TcpHostClient& host) { return zelvotest::readDataBlock(host, 0x4a, 0, kWait); }

// The layers of each preset slot of screen 0 (0x48), a block each.
Bytes presetsBlocks(TcpHostClient& host, uint16_t code) {
    Bytes all;
    for (uint16_t id = 0; id < 128; ++id) {
        const Bytes block = readItems(host, code, 0, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// The names, load flags and colours of slots 64 to 127 of screen 0 (0x47):
// ids from request byte 38, their count at 36.
Bytes presetNamesBlock(TcpHostClient& host) {
    Bytes tail(3, 0);  // request bytes 35 to 37
    put(tail, 1, 64, 2);
    for (uint16_t id = 64; id < 128; ++id) tail.insert(tail.end(), {static_cast<uint8_t>(id), 0});
    return readItems(host, 0x47, 0, tail);
}

Bytes sceneGroupsBlocks(TcpHostClient& host) {
    Bytes all = readItems(host, 0x45, 1, {0});  // of screen 0
    for (uint16_t id = 0; id < 64; ++id) {
        const Bytes block = readItems(host, 0x4f, 0, ids16({id}, true));
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// A count block (0x83, 0x82) and the listed records of ids 1 to 32 (0x7b, 0x7a).
Bytes listedBlocks(TcpHostClient& host, uint16_t countCode, uint16_t listCode) {
    Bytes all = zelvotest::readDataBlock(host, countCode, 0, kWait);
    std::vector<uint16_t> ids;
    for (uint16_t id = 1; id <= 32; ++id) ids.push_back(id);
    Bytes request = zelvotest::blockReadRequest(listCode, static_cast<uint8_t>(ids.size()), Bytes(2, 0));
    for (uint16_t id : ids) request.insert(request.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    request[3] = static_cast<uint8_t>(request.size());
    request[4] = static_cast<uint8_t>(request.size() >> 8);
    request[9] |= 0x40;
    const Bytes list = zelvotest::readDataBlock(host, request, kWait);
    all.insert(all.end(), list.begin(), list.end());
    return all;
}

// Block 0x8d of a group: its quick file's last check at byte 34 (1 failed,
// 3 matched).
Bytes quickFileBlock(TcpHostClient& host, uint8_t group) { return readItems(host, 0x8d, 0, {group}); }

// The quick files under the root, by path below it.
std::map<std::string, Bytes> quickFilesOn(const std::string& root) {
    std::map<std::string, Bytes> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        std::error_code typeError;
        if (it->is_regular_file(typeError) && path.find("quickFile/ogComplexLayout") != std::string::npos &&
            path.find("/saveParam") == std::string::npos) {
            const std::string text = zelvotest::readFile(path);
            files[path.substr(root.size())] = Bytes(text.begin(), text.end());
        }
    }
    return files;
}

// ---- the kinds ----

enum class EOutcome { Taken, Refused, Neither };

struct SKind {
    const char* name;
    uint64_t unit;  // bytes one more costs
    bool files;     // counted against the copied files
    // Adds the n-th one; how the service took it.
    std::function<EOutcome(TcpHostClient&, const std::string& root, int n)> add;
    // Removes the n-th one (none: the kind keeps what it took).
    std::function<void(TcpHostClient&, int n)> remove;
    // What the host reads of the kind.
    std::function<Bytes(TcpHostClient&, const std::string& root)> readBack;
};

void removing(TcpHostClient& host, uint32_t code, const Bytes& payload) {
    zelvotest::exchange(host, hostframes::command(code, payload), kWait);
}

EOutcome answered(TcpHostClient& host, const Bytes& command) {
    const int result = resultOf(host, command);
    if (result == kResourceExceeded) return EOutcome::Refused;
    return result == -1 || result == 0 ? EOutcome::Taken : EOutcome::Neither;
}

uint64_t newScreenBytes() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return storagebudget::newScreenBytes(1);
}

std::vector<SKind> kinds() {
    constexpr uint16_t kFirstNamedSlot = 64;
    return {
        {"screens", newScreenBytes(), false,
         [](TcpHostClient& host, const std::string&, int n) { return answered(host, newScreen(n)); }, nullptr,
         [](TcpHostClient& host, const std::string&) { return screensBlock(host); }},
        {"captured presets", storagebudget::kPresetBytes + 9 * storagebudget::kLayerBytes, false,
         [](TcpHostClient& host, const std::string&, int n) { return answered(host, capture(uint16_t(n))); },
         [](TcpHostClient& host, int n) { removing(host, 0x100400, {0, uint8_t(n), 0}); },
         [](TcpHostClient& host, const std::string&) { return presetsBlocks(host, 0x48); }},
        {"scene groups", storagebudget::kSceneGroupBytes + kSceneEntries * storagebudget::kSceneEntryBytes, false,
         [](TcpHostClient& host, const std::string&, int n) { return answered(host, newSceneGroup(n)); },
         [](TcpHostClient& host, int n) { removing(host, 0x100802, {0, 0, 0, 0, uint8_t(n + 1), 0}); },
         [](TcpHostClient& host, const std::string&) { return sceneGroupsBlocks(host); }},
        {"input groups", storagebudget::kInputGroupBytes + kMembers * storagebudget::kInputGroupMemberBytes, false,
         [](TcpHostClient& host, const std::string&, int n) { return answered(host, newInputGroup(n)); },
         [](TcpHostClient& host, int n) { removing(host, 0x005f02, {uint8_t(n + 1), 0, 0, 0}); },
         [](TcpHostClient& host, const std::string&) { return listedBlocks(host, 0x83, 0x7b); }},
        {"input bindings", storagebudget::kInputBindBytes + kBindPorts * storagebudget::kInputBindPortBytes, false,
         [](TcpHostClient& host, const std::string&, int n) { return answered(host, newInputBinding(n)); },
         [](TcpHostClient& host, int n) { removing(host, 0x006602, {uint8_t(n + 1)}); },
         [](TcpHostClient& host, const std::string&) { return listedBlocks(host, 0x82, 0x7a); }},
        {"named empty presets", storagebudget::kPresetBytes, false,
         [](TcpHostClient& host, const std::string&, int n) {
             return answered(host, presetName(uint16_t(kFirstNamedSlot + n)));
         },
         // Kept: a deleted slot reads otherwise than the empty slot a load
         // puts in its place.
         nullptr,
         [](TcpHostClient& host, const std::string&) { return presetNamesBlock(host); }},
        // Writes carry no answer: the file's check tells (block 0x8d).
        {"quick files", kQuickFileSize, true,
         [](TcpHostClient& host, const std::string&, int n) {
             const uint8_t group = static_cast<uint8_t>(n);
             for (const Bytes& frame : quickFile(group))
                 if (!host.send(frame)) return EOutcome::Neither;
             zelvotest::exchange(host, zelvotest::kNetworkStateRequest, kWait);
             uint8_t state = 0;
             zelvotest::waitUntil(
                 [&] {
                     const Bytes block = quickFileBlock(host, group);
                     state = block.size() > 34 ? block[34] : 0;
                     return state != 0;
                 },
                 kWait);
             return state == 0x03 ? EOutcome::Taken : state == 0x01 ? EOutcome::Refused : EOutcome::Neither;
         },
         nullptr,
         [](TcpHostClient&, const std::string& root) {
             Bytes all;
             for (const auto& [path, bytes] : quickFilesOn(root)) {
                 all.insert(all.end(), path.begin(), path.end());
                 all.insert(all.end(), bytes.begin(), bytes.end());
             }
             return all;
         }},
    };
}

// One service fills the kinds in turn, each to its bound: the budget is the
// use of a fresh device plus room for a few screens; a kind refused at its
// bound then gives back all but the first it took, making room for the next.
// Quick files have room of their own among the copied files. A restart brings
// back what each kind kept, and the budget it counted to the byte.
TEST(StorageBudgetService, EachKindFillsToTheBoundIsRefusedThereAndComesBackAfterARestart) {
    const std::vector<SKind> table = kinds();
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start(kWait)) << service.output();
    const SUse fresh = useIn(service.output());
    ASSERT_GT(fresh.documents, 0u) << service.output();
    const uint64_t documentLimit = fresh.documents + table[0].unit * 5 / 2;
    const uint64_t fileLimit = fresh.files + kQuickFileSize * 5 / 2;
    service.setSettings({"ZELVO_DOCUMENTS_BUDGET=" + std::to_string(documentLimit),
                         "ZELVO_FILES_BUDGET=" + std::to_string(fileLimit)});
    ASSERT_TRUE(service.restart()) << service.output();
    SUse use = useIn(service.output());
    ASSERT_EQ(use.documentLimit, documentLimit);
    ASSERT_EQ(use.fileLimit, fileLimit);

    std::vector<Bytes> kept(table.size());
    {
        TcpHostClient host = service.connect();
        for (size_t k = 0; k < table.size(); ++k) {
            const SKind& kind = table[k];
            SCOPED_TRACE(kind.name);
            uint64_t& held = kind.files ? use.files : use.documents;
            const int fit = static_cast<int>(((kind.files ? use.fileLimit : use.documentLimit) - held) / kind.unit);
            ASSERT_GE(fit, 2);
            const size_t mark = service.mark();
            const Bytes initial = kind.readBack(host, service.root().path());
            for (int n = 0; n < fit; ++n)
                ASSERT_EQ(kind.add(host, service.root().path(), n), EOutcome::Taken) << n << " of " << fit;
            held += fit * kind.unit;
            const Bytes before = kind.readBack(host, service.root().path());
            EXPECT_NE(before, initial) << "the blocks read back show what was added";
            EXPECT_EQ(kind.add(host, service.root().path(), fit), EOutcome::Refused) << "the one past the bound";
            EXPECT_EQ(kind.readBack(host, service.root().path()), before) << "a refusal changes nothing";
            // One line a second at most: the first refusal is logged.
            if (k == 0) EXPECT_NE(service.outputSince(mark).find("refused ("), std::string::npos);
            if (kind.remove) {
                for (int n = 1; n < fit; ++n) kind.remove(host, n);
                held -= (fit - 1) * kind.unit;
            }
            kept[k] = kind.readBack(host, service.root().path());
        }
    }
    // Ctrl-C saves; the next start loads it all back.
    ASSERT_TRUE(service.restart()) << service.output();
    EXPECT_EQ(service.output().find("holds more than a package may"), std::string::npos) << service.output();
    const SUse loaded = useIn(service.output());
    EXPECT_EQ(loaded.documents, use.documents) << "the documents the budget counts";
    EXPECT_EQ(loaded.files, use.files) << "the copied files the budget counts";
    TcpHostClient host = service.connect();
    for (size_t k = 0; k < table.size(); ++k)
        EXPECT_EQ(table[k].readBack(host, service.root().path()), kept[k]) << table[k].name << " after the restart";
    service.stop(kWait);
}

}  // namespace budgetservice
