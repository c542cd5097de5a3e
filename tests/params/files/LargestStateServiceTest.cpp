// The largest state the service accepts, made by a host over TCP: every
// screen, every input group full, every scene group of a screen full and
// three quick files of the largest size. Ctrl-C right after the last command
// saves it, and the next start on the same root brings all of it back.
//
// That whole state takes minutes under the sanitizers, so there the case
// runs the same shape smaller: the largest records (a full input group, a
// full scene group), more of each than one answer block holds, and quick
// files of many pieces; every item of every section is still read back, so
// a section lost or cut short fails it either way. The whole state runs on
// a Release build of the service and the tests:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_UNITY_BUILD=ON
//   cmake --build build-rel --target test_params_files
//   build-rel/tests/test_params_files --gtest_filter='LargestStateService.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/Crc32.h"
#include "tests/params/files/StatePayloads.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// A command may wait for the model while a save writes the largest documents.
constexpr auto kAnswerTime = std::chrono::minutes(10);

#if defined(ZELVO_TESTS_SANITIZED)
constexpr int kScreens = 40;
constexpr int kInputGroups = 40;    // three listed reads
constexpr int kSceneGroups = 24;
constexpr uint32_t kQuickFileSize = 2u << 20;
#else
constexpr int kScreens = 255;       // the default one and 254 the host makes
constexpr int kInputGroups = 255;
constexpr int kSceneGroups = 256;   // id 0 and the 255 a host may add
constexpr uint32_t kQuickFileSize = 32u << 20;
#endif
constexpr int kMembers = 255;
constexpr int kSceneEntries = 2000;
constexpr int kQuickFiles = 3;
constexpr uint32_t kQuickChunk = 16000;

using statepayloads::put;

uint32_t get(const Bytes& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

Bytes newScreen(int n) { return hostframes::command(0x100c01, statepayloads::newScreen(n)); }

Bytes newInputGroup(int n) { return hostframes::command(0x005f01, statepayloads::newInputGroup(n, kMembers)); }

Bytes sceneEntries(int seed) {
    Bytes entries(8 * kSceneEntries, 0);
    for (int e = 0; e < kSceneEntries; ++e) {
        put(entries, 8 * e, static_cast<uint32_t>((seed + e) % 128), 2);
        put(entries, 8 * e + 2, static_cast<uint32_t>(1 + (seed * 7 + e) % 600), 2);
    }
    return entries;
}

// 100801 on screen 0: a new scene group; 100806: the entries of scene group 0.
Bytes newSceneGroup(int n) {
    Bytes p(50, 0);
    const std::string name = "scenes " + std::to_string(n);
    std::memcpy(p.data() + 4, name.data(), name.size());
    put(p, 44, kSceneEntries, 2);
    const Bytes entries = sceneEntries(n);
    p.insert(p.end(), entries.begin(), entries.end());
    return hostframes::command(0x100801, p);
}

Bytes sceneGroupZeroEntries() {
    Bytes p(12, 0);
    put(p, 6, kSceneEntries, 2);
    const Bytes entries = sceneEntries(0);
    p.insert(p.end(), entries.begin(), entries.end());
    return hostframes::command(0x100806, p);
}

Bytes quickFileWrite(uint8_t group, uint32_t start, const Bytes& data) {
    return hostframes::command(0x000802, statepayloads::quickFileWrite(group, start, data, kQuickFileSize));
}

Bytes quickFileCheck(uint8_t group, uint32_t crc) {
    return hostframes::command(0x000803, statepayloads::quickFileCheck(group, kQuickFileSize, crc));
}

Bytes quickFileChunk(uint8_t group, uint32_t start, uint32_t length) {
    Bytes data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(((start + i) / 4) * 31 + group);
    return data;
}

// The quick files of the working folder, by path below the root. The
// running service makes and removes files meanwhile: a walk that met an
// entry going away is walked again.
std::vector<std::string> quickFilePaths(const std::string& root) {
    std::vector<std::string> paths;
    std::error_code ec;
    int walks = 0;
    do {
        paths.clear();
        ec.clear();
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            std::error_code typeError;
            if (it->is_regular_file(typeError) && path.find("quickFile/ogComplexLayout") != std::string::npos &&
                path.find("/saveParam") == std::string::npos)
                paths.push_back(path);
        }
    } while (ec && ++walks < 100);
    if (ec) ADD_FAILURE() << root << ": " << ec.message();
    return paths;
}

// The same with their bytes.
std::map<std::string, std::string> quickFiles(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const std::string& path : quickFilePaths(root)) files[path.substr(root.size())] = zelvotest::readFile(path);
    return files;
}

int64_t sizeOf(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// Sends the frames back to back, a batch at a time, each batch followed by
// the network-state request whose answer says the batch was handled.
void sendAll(zelvotest::TcpHostClient& host, const std::vector<Bytes>& frames, size_t batch) {
    for (size_t at = 0; at < frames.size(); at += batch) {
        for (size_t i = at; i < std::min(frames.size(), at + batch); ++i) ASSERT_TRUE(host.send(frames[i]));
        zelvotest::exchange(host, zelvotest::kNetworkStateRequest, kAnswerTime);
    }
}

// A block read of listed items with the long answer: `item` at request
// byte 34, then from byte 36 two bytes not read, (when `counted`) a 16-bit
// count and the 16-bit ids.
Bytes readListed(zelvotest::TcpHostClient& host, uint16_t code, uint8_t item, const std::vector<uint16_t>& ids,
                 bool counted) {
    Bytes tail(counted ? 4 : 2, 0);
    if (counted) put(tail, 2, static_cast<uint32_t>(ids.size()), 2);
    for (uint16_t id : ids) tail.insert(tail.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    Bytes request = zelvotest::blockReadRequest(code, item, tail);
    request[9] |= 0x40;
    return zelvotest::readDataBlock(host, request, kAnswerTime);
}

}  // namespace

TEST(LargestStateService, EverythingTheServiceAcceptsIsSavedAtCtrlCAndLoadedAtTheNextStart) {
    zelvotest::RestartableService service;
    ASSERT_TRUE(service.start()) << service.output();
    std::vector<uint32_t> quickCrcs;
    {
        zelvotest::TcpHostClient host = service.connect();
        std::vector<Bytes> frames;
        for (int n = 1; n < kScreens; ++n) frames.push_back(newScreen(n));
        sendAll(host, frames, 32);
        frames.clear();
        for (uint8_t group = 0; group < kQuickFiles; ++group) {
            uint32_t crc = 0;
            zelvo::crc32Reset(crc);
            for (uint32_t start = 0; start < kQuickFileSize; start += kQuickChunk) {
                const uint32_t length = std::min(kQuickChunk, kQuickFileSize - start);
                const Bytes chunk = quickFileChunk(group, start, length);
                zelvo::crc32Calc(crc, chunk.data(), chunk.size(), false);
                frames.push_back(quickFileWrite(group, start, chunk));
            }
            quickCrcs.push_back(~crc);
            sendAll(host, frames, 64);
            frames.clear();
        }
        // Each group's writes take effect in order: the check goes once its
        // file is whole, and the check is what saves it.
        for (uint8_t group = 0; group < kQuickFiles; ++group) {
            ASSERT_TRUE(zelvotest::waitUntil(
                [&] {
                    for (const std::string& path : quickFilePaths(service.root().path()))
                        if (path.find("og" + std::to_string(group) + "/") != std::string::npos)
                            return sizeOf(path) == int64_t(kQuickFileSize);
                    return false;
                },
                kAnswerTime))
                << "quick file of group " << +group;
            frames.push_back(quickFileCheck(group, quickCrcs[group]));
        }
        for (int n = 0; n < kInputGroups; ++n) frames.push_back(newInputGroup(n));
        for (int n = 1; n < kSceneGroups; ++n) frames.push_back(newSceneGroup(n));
        frames.push_back(sceneGroupZeroEntries());
        sendAll(host, frames, 16);
    }
    // Saved at the stop, with nothing waited for before it.
    ASSERT_EQ(service.stop(kAnswerTime), 0) << service.output();
    const std::map<std::string, std::string> written = quickFiles(service.root().path());
    ASSERT_EQ(written.size(), size_t(kQuickFiles));
    for (const auto& [name, bytes] : written) {
        ASSERT_EQ(bytes.size(), kQuickFileSize) << name;
        fs::remove(service.root().path() + name);  // only the package can bring them back
    }

    ASSERT_TRUE(service.start(kAnswerTime)) << service.output();
    const std::string loaded = service.output();
    EXPECT_NE(loaded.find("load param file success"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("refused, moved to"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("refused:"), std::string::npos) << loaded;
    EXPECT_EQ(quickFiles(service.root().path()), written) << "the quick files come back byte for byte";

    zelvotest::TcpHostClient host = service.connect();
    const Bytes screens = zelvotest::readDataBlock(host, 0x4a);
    ASSERT_EQ(screens.size(), 32u + kScreens);
    std::vector<int> indexes(screens.begin() + 32, screens.end());
    std::sort(indexes.begin(), indexes.end());
    for (int n = 0; n < kScreens; ++n) EXPECT_EQ(indexes[n], n);

    // Every input group, whole, a few to a block.
    const Bytes inputGroups = zelvotest::readDataBlock(host, 0x83);
    ASSERT_GE(inputGroups.size(), 13u);
    EXPECT_EQ(inputGroups[12], kInputGroups);
    // Input group ids start at 1 ("inputs 0" is id 1). A block takes as many
    // whole groups as its answer holds: the next read asks from the first
    // group it left out.
    constexpr size_t kGroupRecord = 40 + 6 * kMembers;
    for (int next = 1; next <= kInputGroups;) {
        std::vector<uint16_t> ids;
        for (int id = next; id <= std::min(kInputGroups, next + 15); ++id) ids.push_back(uint16_t(id));
        const Bytes block = readListed(host, 0x7b, static_cast<uint8_t>(ids.size()), ids, false);
        ASSERT_GE(block.size(), 32u + kGroupRecord) << "input groups from " << next;
        ASSERT_EQ((block.size() - 32) % kGroupRecord, 0u) << "input groups from " << next;
        for (size_t i = 0; i < (block.size() - 32) / kGroupRecord; ++i, ++next) {
            const uint8_t* record = block.data() + 32 + kGroupRecord * i;
            ASSERT_EQ(record[0], next);
            ASSERT_EQ(record[1], kMembers) << "the members of input group " << next;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 8)), "inputs " + std::to_string(next - 1));
            for (int m = 0; m < kMembers; ++m) ASSERT_EQ(record[40 + 6 * m + 5], m) << next;
        }
    }

    // Every scene group of screen 0, whole, one to a block.
    const Bytes sceneCount = zelvotest::readDataBlock(host, 0x45, 1);  // of screen 0
    ASSERT_GE(sceneCount.size(), 32u + 9);
    EXPECT_EQ(get(sceneCount, 32 + 7, 2), uint32_t(kSceneGroups));
    for (int id = 0; id < kSceneGroups; ++id) {
        const Bytes block = readListed(host, 0x4f, 0, {uint16_t(id)}, true);
        ASSERT_EQ(block.size(), 32u + 50 + 8 * kSceneEntries) << "scene group " << id;
        EXPECT_EQ(get(block, 33, 2), uint32_t(id));
        if (id > 0)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 44)), "scenes " + std::to_string(id));
        Bytes entries(block.begin() + 82, block.end());
        for (size_t e = 0; e < entries.size(); e += 8) std::fill(entries.begin() + e + 4, entries.begin() + e + 8, 0);
        EXPECT_EQ(entries, sceneEntries(id)) << "the entries of scene group " << id;
    }
    service.stop(kAnswerTime);
}
