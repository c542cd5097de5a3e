// Quick-file figures: reads of 16 KiB ranges of a 1 MiB quick file through
// the read job (range checks, the CRC pass over the file and the 40-byte
// record head; the answer frames are made only as a connection takes them,
// and no host is connected here: bench_quick_file_read measures them on the
// running service), and the time a 1 MiB quick file adds to a full save (documents,
// folder copy, package) and to a full load (unpack, checks, loaders, folder
// swap) of the default device. Prints frames per second, MB per second and
// milliseconds.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/BenchDevice.h"
#include "bench/support/Timing.h"
#include "platform/ByteWriter.h"
#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "datablocks/CascadePushes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "media/CQuickFile.h"
#include "media/CQuickFileOpHandle.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"

namespace {

using bench::Clock;
using bench::msSince;
constexpr uint32_t kFileSize = 1024 * 1024;
constexpr uint32_t kChunk = 16 * 1024;
constexpr int kReadRounds = 20;  // whole-file passes
constexpr int kSaveRounds = 5;

std::vector<uint8_t> request(uint32_t start, uint32_t length, uint32_t third) {
    std::vector<uint8_t> p(kQuickFileRequestHead, 0);
    zelvo::putLe32(p, 24, start);
    zelvo::putLe32(p, 28, length);
    zelvo::putLe32(p, 32, third);
    return p;
}

struct SaveLoad {
    double saveMs = 0, loadMs = 0;
    int64_t bytes = 0;
};

SaveLoad saveAndLoad() {
    SSaveParamRequest all;
    all.kind = ESaveParamType_All;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        all.outputGroups = CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes();
    }
    SaveLoad out;
    for (int round = 0; round < kSaveRounds; ++round) {
        const auto start = Clock::now();
        const std::string package = CSaveAllParam(all, "").saveParam(true, static_cast<uint32_t>(round));
        out.saveMs += msSince(start);
        out.bytes = zelvo::getFileSize(package);
        const auto loadStart = Clock::now();
        CLoadAllParam loader;
        loader.setPackage(package, CConfigure().getTmpDir() + "/bench-load");
        if (!loader.loadParam()) printf("load failed\n");
        out.loadMs += msSince(loadStart);
    }
    out.saveMs /= kSaveRounds;
    out.loadMs /= kSaveRounds;
    return out;
}

}  // namespace

int main() {
    BenchDevice device;
    if (!device.ok()) return 1;
    saveAndLoad();  // warms the page cache and the allocators
    const SaveLoad without = saveAndLoad();

    // The host's way in: 64 writes of 16 KiB.
    // Bytes that do not compress, like a host's binary layout file.
    std::vector<uint8_t> data(kChunk);
    uint32_t noise = 2463534242u;
    for (uint32_t at = 0; at < kFileSize; at += kChunk) {
        std::vector<uint8_t> p = request(at, kChunk, kFileSize);
        for (uint32_t i = 0; i < kChunk; ++i) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            data[i] = uint8_t(noise >> 24);
        }
        p.insert(p.end(), data.begin(), data.end());
        CQuickFileOpHandle(5, std::move(p)).run();
    }
    if (zelvo::getFileSize(getQuickFilePath(0)) != kFileSize) {
        printf("the quick file was not written\n");
        return 1;
    }

    const size_t framesPerRead = (kChunk + kQuickFileAnswerHead + kFileReadChunk - 1) / kFileReadChunk;
    const auto start = Clock::now();
    for (int round = 0; round < kReadRounds; ++round)
        for (uint32_t at = 0; at < kFileSize; at += kChunk) CQuickFileOpHandle(1, request(at, kChunk, 0)).run();
    const double seconds = msSince(start) / 1000.0;
    const double reads = double(kReadRounds) * (kFileSize / kChunk);
    printf("16 KiB reads of a 1 MiB quick file: %.0f reads/s, %.0f frames/s (%zu a read), %.1f MB/s of file data\n",
           reads / seconds, reads * double(framesPerRead) / seconds, framesPerRead,
           reads * kChunk / seconds / 1e6);

    const SaveLoad with = saveAndLoad();
    printf("full save: %.1f ms without, %.1f ms with the 1 MiB quick file (+%.1f ms)\n", without.saveMs, with.saveMs,
           with.saveMs - without.saveMs);
    printf("full load: %.1f ms without, %.1f ms with it (+%.1f ms)\n", without.loadMs, with.loadMs,
           with.loadMs - without.loadMs);
    printf("package: %lld bytes without, %lld with (the file's bytes barely compress)\n",
           static_cast<long long>(without.bytes), static_cast<long long>(with.bytes));
    printf("(%d read passes, %d save and load rounds, fsync included)\n", kReadRounds, kSaveRounds);
    return 0;
}
