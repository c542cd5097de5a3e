// Memory and time of loading packages that hold what no loader reads,
// beside the default device's settings: a group document with a key whose
// value is 10,000,000 zeros (20 MB of text), one whose value is a 40 MiB
// string, one with a 40 MB key name; and a package with 200,000 extra empty
// entries. Each is loaded as a restore or import loads a package
// (CLoadAllParam on a package file) and as the power-on load does (the
// newest saved package). Each case runs in a child process of its own and
// prints its peak memory above the memory it had when it began (VmHWM -
// VmRSS), with the same for the JSON library's own parse of the zeros,
// which builds every key.
#include <stdio.h>

#include <fstream>
#include <functional>
#include <zip.h>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/support/BenchDevice.h"
#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/CConfigure.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/SSaveParamRequest.h"

namespace {

constexpr int kZeros = 10'000'000;
constexpr int kExtraEntries = 200'000;

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// The default device saved as a package whose group document holds the
// unknown key; its path.
std::string craftPackage(const std::string& dir, const std::string& member, int extraEntries) {
    const std::string tree = dir + "/tree";
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    request.outputGroups = CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes();
    CSaveAllParam(request, tree).saveParam(false, 0);
    const std::string og =
        COpProcessorParamFile::findOgParamFile(CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes().front(),
                                               tree);
    std::string text;
    {
        std::ifstream in(og, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!member.empty()) text.insert(text.rfind('}'), "," + member);
    std::ofstream(og, std::ios::binary | std::ios::trunc) << text;
    SSaveParamRequest none;
    CSaveArchiveOnly(none, tree).saveProfile();
    const std::string package = dir + "/crafted_idx1.zip";
    CZipHelper().zipFolder(tree, package);
    zelvo::removeDir(tree);
    if (extraEntries > 0) {
        zipFile zf = zipOpen64(package.c_str(), APPEND_STATUS_ADDINZIP);
        for (int i = 0; zf && i < extraEntries; ++i) {
            zip_fileinfo info{};
            const std::string name = "extra/e" + std::to_string(i);
            zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
            zipCloseFileInZip(zf);
        }
        if (zf) zipClose(zf, nullptr);
    }
    printf("group document %zu bytes, package %lld bytes\n", text.size(),
           static_cast<long long>(zelvo::getFileSize(package)));
    return package;
}

template <typename F>
void measure(const char* label, F&& run) {
    bench::inChild([&] {
        BenchDevice device;
        const long resting = statusKiB("VmRSS");
        const auto start = bench::Clock::now();
        const bool ok = run();
        const double ms = bench::msSince(start);
        printf("%-44s %s %8.0f ms  peak %6.1f MB above resting (%.1f MB)\n", label, ok ? "loaded " : "refused", ms,
               (statusKiB("VmHWM") - resting) / 1024.0, resting / 1024.0);
    });
}

std::string zeros() {
    std::string text = "[0";
    text.reserve(2 * kZeros + 2);
    for (int i = 1; i < kZeros; ++i) text += ",0";
    return text + "]";
}

}  // namespace

int main() {
    const std::string dir = "/tmp/zelvo-bench-unknown-key";
    struct Case {
        const char* what;
        std::function<std::string()> member;
        int extraEntries;
    };
    const Case cases[] = {
        {"unknown key, 20 MB of zeros", [] { return "\"aLaterSetting\":" + zeros(); }, 0},
        {"unknown key, a 40 MiB string",
         [] { return "\"aLaterSetting\":\"" + std::string(40u << 20, 'x') + "\""; }, 0},
        {"a 40 MB key", [] { return "\"" + std::string(40'000'000, 'k') + "\":1"; }, 0},
        {"200,000 extra empty entries", [] { return std::string(); }, kExtraEntries},
    };
    for (const Case& c : cases) {
        zelvo::removeDir(dir);
        zelvo::makeDirs(dir);
        printf("%s:\n", c.what);
        bench::inChild([&] {
            BenchDevice device;
            craftPackage(dir, c.member(), c.extraEntries);
        });
        const std::string package = dir + "/crafted_idx1.zip";
        measure("  restore / import (package file)", [&] {
            CLoadAllParam loader;
            loader.setPackage(package, CConfigure().getTmpDir() + "/load");
            return loader.loadParam();
        });
        measure("  power-on (newest saved package)", [&] {
            const std::string saved = CConfigure().getSaveParamDir() + "/20260101000000_idx1.zip";
            zelvo::makeDirs(CConfigure().getSaveParamDir());
            zelvo::copyRegularFile(package, saved);
            CLoadAllParam loader;
            return loader.powerOnLoadParam();
        });
        if (c.extraEntries == 0 && &c == &cases[0])
            measure("  the library's parse of that document", [&] {
                const std::string tree = dir + "/unpacked";
                CZipHelper().unzipToFolder(package, tree);
                const auto groups = COpProcessorParamFile::findAllOgParamFiles(tree);
                if (groups.empty()) return false;
                std::ifstream in(groups.begin()->second, std::ios::binary);
                const nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
                zelvo::removeDir(tree);
                return !parsed.is_discarded();
            });
    }
    zelvo::removeDir(dir);
    return 0;
}
