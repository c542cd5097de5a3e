// Unpacking an application package's archive: 64 MiB of files (a main
// program, a script and assets, about half compressible) as a tar.gz and as
// a ZIP, unpacked in-process the way the upgraders do it (listing and checks
// first, then the members into a fresh folder) beside `tar -xzf` and
// `unzip -q -o` of the same files. MB/s of unpacked bytes (10^6 bytes/s),
// from the median and the best of a few runs. Files are in the page cache.
//
//   bench_app_unpack [runs]
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/Timing.h"
#include "platform/ShellRunner.h"
#include "tests/support/AppArchiveBuilder.h"
#include "upgrade/AppArchive.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPayload = 64ull * 1024 * 1024;

// Bytes from 16 symbols with runs: deflate takes them to about half.
std::string fill(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed | 1;
    for (size_t i = 0; i < size;) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const char c = static_cast<char>('a' + (x & 15));
        const size_t run = 1 + ((x >> 8) & 3);
        for (size_t k = 0; k < run && i < size; ++k) out[i++] = c;
    }
    return out;
}

std::vector<zelvotest::ArchiveMember> members() {
    std::vector<zelvotest::ArchiveMember> list;
    list.push_back({"update.sh", "#!/bin/sh\ncp -r program /data/local/app\n"});
    list.push_back({"program", "", AE_IFDIR});
    list.push_back({"program/app.bin", fill(kPayload / 2, 7)});
    list.push_back({"assets", "", AE_IFDIR});
    const size_t asset = kPayload / 2 / 16;
    for (uint32_t i = 0; i < 16; ++i) list.push_back({"assets/part" + std::to_string(i), fill(asset, 100 + i)});
    return list;
}

void report(const char* label, const std::vector<double>& ms) {
    const bench::Summary s = bench::summarize(ms);
    const double mb = static_cast<double>(kPayload) / 1e6;
    std::printf("  %-28s %8.1f MB/s median  %8.1f MB/s best  (%d runs, median %.0f ms)\n", label,
                mb / (s.p50 / 1000.0), mb / (s.min / 1000.0), static_cast<int>(s.runs), s.p50);
}

void timeUnpack(const char* label, int runs, const std::string& fresh, const std::function<bool()>& unpack) {
    bool ok = true;
    const std::vector<double> ms = bench::timeRuns(runs, [&] {
        fs::remove_all(fresh);
        ok = unpack() && ok;
    });
    if (!ok || fs::file_size(fresh + "/program/app.bin") != kPayload / 2) {
        std::printf("  %-28s FAILED\n", label);
        return;
    }
    report(label, ms);
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char dir[] = "/tmp/zelvo-bench-unpack-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string work = dir;
    const std::string tgz = work + "/app.tar.gz";
    const std::string zip = work + "/app.zip";
    const std::string fresh = work + "/fresh";
    {
        const auto list = members();
        if (!zelvotest::writeArchive(tgz, list, zelvotest::ArchiveFormat::TarGz) ||
            !zelvotest::writeArchive(zip, list, zelvotest::ArchiveFormat::Zip)) {
            std::fprintf(stderr, "cannot write the archives under %s\n", work.c_str());
            return 1;
        }
    }
    std::printf("app_unpack: %.1f MB unpacked; tar.gz %.1f MB, zip %.1f MB\n", kPayload / 1e6,
                fs::file_size(tgz) / 1e6, fs::file_size(zip) / 1e6);

    timeUnpack("in-process tar.gz", runs, fresh, [&] { return appupgrade::unpackTarGz(tgz, fresh); });
    timeUnpack("tar -xzf", runs, fresh, [&] {
        fs::create_directories(fresh);
        return platform::runPlacedProgram({"tar", "-xzf", tgz, "-C", fresh}) == 0;
    });
    timeUnpack("in-process zip", runs, fresh, [&] { return appupgrade::unpackZip(zip, fresh); });
    timeUnpack("unzip -q -o", runs, fresh, [&] {
        return platform::runPlacedProgram({"unzip", "-q", "-o", zip, "-d", fresh}) == 0;
    });
    fs::remove_all(work);
    return 0;
}
