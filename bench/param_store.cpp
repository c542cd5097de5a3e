// Parameter store figures: a full save (documents, profile MD5, package,
// durable rename) and a full load (unpack, MD5 and CRC checks, every loader)
// of a default device and of a large one (16 output groups, each with 128
// preset scenes of 9 layers). Prints milliseconds, package bytes and the
// process's peak memory after each device.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "bench/support/BenchDevice.h"
#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"

namespace {

using bench::Clock;
using bench::msSince;
constexpr int kRounds = 5;

void run(const char* label) {
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        request.outputGroups = CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes();
    }
    double saveMs = 0, loadMs = 0;
    int64_t bytes = 0;
    uint64_t treeBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        const std::string package = CSaveAllParam(request, "").saveParam(true, static_cast<uint32_t>(round));
        saveMs += msSince(start);
        bytes = zelvo::getFileSize(package);
        treeBytes = zelvo::getDirSize(CConfigure().getTempSaveParamDir());
        const auto loadStart = Clock::now();
        CLoadAllParam loader;
        loader.setPackage(package, CConfigure().getTmpDir() + "/bench-load");
        if (!loader.loadParam()) printf("%s: load failed\n", label);
        loadMs += msSince(loadStart);
    }
    printf("%-36s save %7.1f ms  load %7.1f ms  package %9lld bytes (tree %10llu)  peak RSS %7ld KiB\n", label,
           saveMs / kRounds, loadMs / kRounds, static_cast<long long>(bytes), static_cast<unsigned long long>(treeBytes),
           bench::peakKiB());
}

}  // namespace

int main() {
    BenchDevice device;
    if (!device.ok()) return 1;
    run("default device");
    fillLargeDevice();
    run("16 groups x 128 presets x 9 layers");
    printf("(%d rounds each, fsync included; peak RSS is the process's, so the large figure includes the default run)\n",
           kRounds);
    return 0;
}
