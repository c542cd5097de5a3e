// Backup figures on the large device of the parameter benchmarks (16 output
// groups x 128 presets x 9 layers): a manual backup as the backup thread runs
// it (the image-library export is not answered here, so its short wait is
// included and printed apart) and a restore of that backup (reset, unpack,
// checks, loaders, every FPGA push). Prints seconds, the backup's bytes and
// the process's peak memory.
#include <stdio.h>

#include <string>

#include "bench/support/BenchDevice.h"
#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CParamBackUp.h"

namespace {

using bench::Clock;
using bench::msSince;

void runDevice(const char* label) {
    const std::string dir = CConfigure().getManualBackUpDir();
    zelvo::removeDir(dir);
    CBackUpFileOpHandle handle({}, {});
    auto start = Clock::now();
    const std::string package = handle.generateBackUpPackage(EJobKind::ManualBackup);
    const double packMs = msSince(start);
    const int64_t bytes = zelvo::getFileSize(package);
    zelvo::removeRegularFile(package);

    start = Clock::now();
    CBackUpFileOpHandle({}, {}).dealBackUpRequest("bench", EParamBackUpType_Manual, 0);
    const double manualMs = msSince(start);
    const long manualPeak = bench::peakKiB();
    const bool made = zelvo::isRegularFile(dir + "/bench_idx0.zip");

    start = Clock::now();
    CBackUpFileOpHandle({}, {}).dealBackUpRequest({}, EParamBackUpType_Restore,
                                                  makeBackUpFileKey(EBackUpFileType_Manual, 0));
    const double restoreMs = msSince(start);
    printf("%-36s manual backup %6.2f s (packing %6.2f s)  restore %6.2f s  backup %9lld bytes%s  peak RSS %7ld / "
           "%7ld KiB\n",
           label, manualMs / 1000, packMs / 1000, restoreMs / 1000, static_cast<long long>(bytes),
           made ? "" : " (not stored!)", manualPeak, bench::peakKiB());
}

}  // namespace

int main() {
    BenchDevice device;
    if (!device.ok()) return 1;
    runDevice("default device");
    fillLargeDevice();
    runDevice("16 groups x 128 presets x 9 layers");
    printf("(one round each; peak RSS after the backup / after the restore, for the whole process)\n");
    return 0;
}
