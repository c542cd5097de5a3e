// Firmware package figures on a 64 MiB package (one chip image) in a
// temporary data root, each the best of a few runs, in MB/s (10^6 bytes/s):
// - the floor of the check: zlib's crc32 over the file read whole;
// - unpackFw: the CRC in 10240-byte reads plus the block walk;
// - the U-disk import's copy (temporary file, fsync, rename) beside a plain
//   std::filesystem::copy_file of the same file, without and with an fsync;
// - the whole U-disk import as the host's command runs it (copy and parse).
// Files are in the page cache: the figures are the code's, not the disk's.
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "params/files/DurableFile.h"
#include "platform/DeviceRoot.h"
#include "tests/support/FwPackageBuilder.h"
#include "upgrade/CFwFileUnpack.h"
#include "upgrade/CUpgradeFileManager.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kImageSize = 64ull * 1024 * 1024;
constexpr int kRuns = 5;

double bestSeconds(const std::function<void()>& run) {
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void report(const char* what, uint64_t bytes, double seconds) {
    std::printf("%-58s %8.1f MB/s  (%.1f ms)\n", what, double(bytes) / seconds / 1e6, seconds * 1e3);
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::off);
    char rootTemplate[] = "/tmp/zelvo-bench-XXXXXX";
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    platform::setDataRootForTesting(root);
    const std::string disk = root + "/mnt/media_rw/DISK";
    fs::create_directories(disk);
    const std::string package = disk + "/big.fw";

    zelvotest::FwChipImage chip;
    chip.patternSize = kImageSize;
    zelvotest::FwPackageBuilder builder;
    builder.chip(chip);
    if (!builder.writeTo(package)) return 1;
    const uint64_t size = fs::file_size(package);
    std::printf("package: %llu bytes\n", static_cast<unsigned long long>(size));

    uint32_t sink = 0;
    std::vector<Bytef> whole(size);
    report("zlib crc32 over the file read whole (floor)", size, bestSeconds([&] {
               const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
               size_t done = 0;
               for (ssize_t n; done < size && (n = ::read(fd, whole.data() + done, size - done)) > 0;) done += size_t(n);
               ::close(fd);
               sink ^= uint32_t(crc32(0L, whole.data(), uInt(done - 4)));
           }));
    uint8_t result = 255;
    // A reader of its own each run: one reader checks an unchanged file once.
    report("unpackFw (CRC in 10240-byte reads, block walk)", size, bestSeconds([&] {
               CFwFileUnpack unpacker([&result](uint8_t r) { result = r; });
               unpacker.unpackFw(package);
           }));
    if (result != FwCheck_Accepted) std::printf("unexpected check result %d\n", result);

    const std::string plainCopy = root + "/plain.fw";
    report("plain copy (std::filesystem::copy_file)", size, bestSeconds([&] {
               fs::copy_file(package, plainCopy, fs::copy_options::overwrite_existing);
           }));
    report("plain copy, then fsync (what durability costs)", size, bestSeconds([&] {
               fs::copy_file(package, plainCopy, fs::copy_options::overwrite_existing);
               const int fd = ::open(plainCopy.c_str(), O_RDONLY | O_CLOEXEC);
               ::fsync(fd);
               ::close(fd);
           }));
    const std::string staged = platform::devicePath(CUpgradeFileManager::kPackageTarget);
    report("import copy (temporary file, fsync, rename)", size,
           bestSeconds([&] { sink ^= uint32_t(zelvo::copyFileDurably({"", package}, staged, UINT64_MAX, "bench")); }));

    auto files = std::static_pointer_cast<CUpgradeFileManager>(CUpgradeFileManager::make());
    files->onUDiskInserted(disk);
    report("whole U-disk import (copy, parse)", size, bestSeconds([&] {
               files->resetImportState();
               files->importUDiskFile(0, false);
           }));
    if (files->getImportStatus() != 1 || files->getFwCheckResult() != 0) std::printf("import failed\n");
    std::printf("(checksum %u)\n", sink);
    fs::remove_all(root);
    return 0;
}
