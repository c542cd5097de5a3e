// Memory of loading a package whose group document holds a key no loader
// reads with 10,000,000 zeros (20 MB of text) beside the default device's
// settings: as a restore or import loads a package (CLoadAllParam on a
// package file) and as the power-on load does (the newest saved package).
// Each case runs in a child process of its own and prints its peak memory
// above the memory it had when it began (VmHWM - VmRSS), with the same for
// the JSON library's own parse of that document, which builds every key.
#include <stdio.h>

#include <fstream>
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
std::string craftPackage(const std::string& dir) {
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
    std::string zeros = "[0";
    zeros.reserve(2 * kZeros + 2);
    for (int i = 1; i < kZeros; ++i) zeros += ",0";
    zeros += "]";
    text.insert(text.rfind('}'), ",\"aLaterSetting\":" + zeros);
    std::ofstream(og, std::ios::binary | std::ios::trunc) << text;
    SSaveParamRequest none;
    CSaveArchiveOnly(none, tree).saveProfile();
    const std::string package = dir + "/crafted_idx1.zip";
    CZipHelper().zipFolder(tree, package);
    zelvo::removeDir(tree);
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

}  // namespace

int main() {
    const std::string dir = "/tmp/zelvo-bench-unknown-key";
    zelvo::removeDir(dir);
    zelvo::makeDirs(dir);
    std::string package;
    bench::inChild([&] {
        BenchDevice device;
        const std::string made = craftPackage(dir);
        (void)made;
    });
    package = dir + "/crafted_idx1.zip";

    measure("restore / import (package file)", [&] {
        CLoadAllParam loader;
        loader.setPackage(package, CConfigure().getTmpDir() + "/load");
        return loader.loadParam();
    });
    measure("power-on (newest saved package)", [&] {
        const std::string saved = CConfigure().getSaveParamDir() + "/20260101000000_idx1.zip";
        zelvo::makeDirs(CConfigure().getSaveParamDir());
        zelvo::copyRegularFile(package, saved);
        CLoadAllParam loader;
        return loader.powerOnLoadParam();
    });
    measure("the library's parse of that document", [&] {
        const std::string tree = dir + "/unpacked";
        CZipHelper().unzipToFolder(package, tree);
        const auto groups = COpProcessorParamFile::findAllOgParamFiles(tree);
        if (groups.empty()) return false;
        std::ifstream in(groups.begin()->second, std::ios::binary);
        const nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
        zelvo::removeDir(tree);
        return !parsed.is_discarded();
    });
    zelvo::removeDir(dir);
    return 0;
}
