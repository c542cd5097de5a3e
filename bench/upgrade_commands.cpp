// What each firmware upgrade command costs the device's storage: the MiB the
// service read and wrote (rchar and wchar of /proc/PID/io, every read and
// write call, page cache or not) from each command to its end, on a staged
// package of N MiB (a padding block for a board the chassis lacks, then the
// main board's FPGA image of 128 KiB), with the seconds it took. Commands, in
// order, on one service (Release build):
// - the U-disk import (00a101) of a new package, then of it unchanged;
// - the web-folder import (001c01 type 0) of the same contents, repeated,
//   and the U-disk import after it;
// - a chip selection (00a102) refused (a chip the package lacks) and one
//   accepted, each to its answer (the host's command path): the accepted
//   one's upgrade then writes the 128 KiB image;
// - the U-disk import of a changed package (another FPGA version).
//
//   bench_upgrade_commands [package MiB, 256]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/protocol/HostFrames.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UpgradeHost.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

constexpr uint32_t kImageSize = 128u << 10;
const zelvotest::UpgradeChipKey kFpga{0xF0, 0xF0, 1, 0};

zelvotest::FwPackageBuilder package(uint64_t paddingBytes, uint16_t version) {
    zelvotest::FwChipImage padding;
    padding.boardType = 0x99;
    padding.patternSize = paddingBytes;
    zelvotest::FwChipImage fpga;
    fpga.boardType = kFpga.boardType;
    fpga.chipTypeCode = 1;
    fpga.compatibility = 1;
    fpga.versionMajor = version;
    fpga.patternSize = kImageSize;
    zelvotest::FwPackageBuilder builder;
    builder.chip(padding).chip(fpga);
    return builder;
}

struct SIo {
    uint64_t read = 0;
    uint64_t written = 0;
};

SIo ioOf(pid_t pid) {
    return {zelvotest::processIoCount(pid, "rchar:").value_or(0), zelvotest::processIoCount(pid, "wchar:").value_or(0)};
}

// Runs `command` to `ended` and prints the service's reads and writes.
bool row(zelvotest::RestartableService& service, const char* what, const std::function<void()>& command,
         const std::function<bool()>& ended) {
    const SIo before = ioOf(service.pid());
    const auto start = std::chrono::steady_clock::now();
    command();
    const bool done = zelvotest::waitUntil(ended, 600s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const SIo after = ioOf(service.pid());
    std::printf("  %-52s read %9.1f MiB  written %9.1f MiB  %7.2f s%s\n", what,
                double(after.read - before.read) / (1 << 20), double(after.written - before.written) / (1 << 20),
                seconds, done ? "" : "  (NOT ended)");
    std::fflush(stdout);
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    zelvotest::RestartableService service;
    const std::string root = service.root().path();
    fs::create_directories(root + "/platform");
    std::ofstream(root + "/platform/chassis.json")
        << nlohmann::json{{"flashChips", nlohmann::json::array({{{"slot", kFpga.slot},
                                                                  {"boardType", kFpga.boardType},
                                                                  {"class", 1},
                                                                  {"index", 0},
                                                                  {"compat", 1},
                                                                  {"size", kImageSize},
                                                                  {"address", 0x20000}}})}}
               .dump();
    zelvotest::UDiskPlug disk(root);
    const std::string onDisk = disk.folder() + "/package.fw";
    const zelvotest::FwPackageBuilder first = package(mib << 20, 1);
    if (!first.writeTo(onDisk)) return 2;
    const std::string web = service.at("/data/local/web/upgrade/upgrade.fw");
    fs::create_directories(fs::path(web).parent_path());
    fs::copy_file(onDisk, web);
    disk.mount();
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.output().c_str());
        return 2;
    }
    auto block = [&service](uint16_t code) {
        zelvotest::TcpHostClient host = service.connect();
        return zelvotest::readDataBlock(host, code, 0);
    };
    auto idle = [&] { return zelvotest::noDeviceJobBusy(block(0x60)); };
    if (!zelvotest::waitUntil([&] { return zelvotest::uDiskListNames(block(0x6f)).size() == 1; }, 120s)) {
        std::fprintf(stderr, "the disk's package was not listed\n");
        return 2;
    }
    std::printf("upgrade commands on a %llu MiB package (MiB read and written by the service, /proc/PID/io)\n",
                static_cast<unsigned long long>(mib));
    auto send = [&service](const Bytes& frame) {
        zelvotest::TcpHostClient host = service.connect();
        zelvotest::exchange(host, frame, 600s);
    };
    auto uDiskEnded = [&] { return block(0x6e)[14] != 0 && idle(); };
    auto webEnded = [&] {
        const Bytes b = block(0x78);
        return b.size() >= 33 && b[29] != 255 && idle();
    };
    const Bytes uDiskImport = zelvotest::uDiskImportCommand(0);
    const Bytes webImport = hostframes::command(0x001c01, {0, 1, 0});
    bool ok = true;
    ok &= row(service, "U-disk import of a new package", [&] { send(uDiskImport); }, uDiskEnded);
    ok &= row(service, "U-disk import of it unchanged", [&] { send(uDiskImport); }, uDiskEnded);
    ok &= row(service, "web import of the same contents", [&] { send(webImport); }, webEnded);
    ok &= row(service, "web import of it unchanged", [&] { send(webImport); }, webEnded);
    ok &= row(service, "U-disk import after the web import", [&] { send(uDiskImport); }, uDiskEnded);
    const zelvotest::UpgradeChipKey missing{kFpga.slot, kFpga.boardType, 2, 0};
    ok &= row(service, "chip selection refused (to its answer)",
              [&] { send(zelvotest::chipSelectionCommand({missing})); }, [] { return true; });
    ok &= row(service, "chip selection accepted (to its answer)",
              [&] { send(zelvotest::chipSelectionCommand({kFpga})); }, [] { return true; });
    ok &= row(service, "  its upgrade (128 KiB image) to its end", [] {}, idle);
    ok &= row(service, "chip selection accepted again, to its end",
              [&] { send(zelvotest::chipSelectionCommand({kFpga})); }, idle);
    const zelvotest::FwPackageBuilder changed = package(mib << 20, 2);
    if (!changed.writeTo(onDisk + ".new")) return 2;
    fs::rename(onDisk + ".new", onDisk);
    ok &= row(service, "U-disk import of a changed package", [&] { send(uDiskImport); }, uDiskEnded);
    const Bytes fwInfo = block(0x6e);
    const bool listed = zelvotest::offeredChipOf(fwInfo, kFpga).majorVersion == 2 && fwInfo.at(15) == 0;
    std::printf("  the changed package %s\n", listed ? "is listed, accepted" : "is NOT listed");
    return ok && listed ? 0 : 1;
}
