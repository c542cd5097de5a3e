// Parameter store figures: a full save (documents, profile MD5, package,
// durable rename) and a full load (unpack, MD5 and CRC checks, every loader)
// of a default device and of a large one (16 output groups, each with 128
// preset scenes of 9 layers). Prints milliseconds, package bytes and the
// process's peak memory after each device. Then, in a process of its own,
// the largest state the service accepts (255 screens, 255 input groups of
// 255 members, 256 scene groups of 2000 entries, three 32 MiB quick files):
// its resting memory, and the peak of its save and load above it.
#include <stdio.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "device/StorageBudget.h"
#include "media/CQuickFile.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"

namespace {

using bench::Clock;
using bench::msSince;
constexpr int kRounds = 5;

// A memory figure of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long statusKiB(const char* field) {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status))
        if (strncmp(line, field, length) == 0 && line[length] == ':' && sscanf(line + length + 1, "%ld", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

// The largest state the host commands accept, made through the model.
void fillLargestDevice() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (int g = 0; g <= CDeviceSimulatorHelper::kMaxGroupIdx; ++g)
        if (!helper->getOutputGroup(static_cast<uint8_t>(g))) helper->addOutputGroup(static_cast<uint8_t>(g), 1, 0);
    CBasicData& basic = helper->getProcessorParam();
    for (int n = 0; n < 255; ++n) {
        uint8_t id = 0;
        if (!basic.addInputGroup(id)) break;
        tagSInputGroupInfo group{};
        for (int m = 0; m < 255; ++m) group.members.push_back({uint16_t(m % 16), 0x18, 0, 1, uint8_t(m)});
        basic.setInputGroupMembers(id, group);
    }
    COutputGroup* first = helper->getOutputGroup(0);
    std::vector<tagSOGPresetSceneEntry> entries(2000);
    for (size_t e = 0; e < entries.size(); ++e) entries[e] = {uint16_t(e % 128), uint16_t(1 + e % 600)};
    uint16_t id = 0;
    first->setOGSceneGroupPresetScenes(0, entries);
    while (first->newOGSceneGroup(id)) first->setOGSceneGroupPresetScenes(id, entries);
    for (int g = 0; g < 3; ++g) {
        const std::string path = getQuickFilePath(g);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* file = fopen(path.c_str(), "wb");
        std::string piece(1 << 20, '\0');
        for (size_t at = 0; file && at < kQuickFileMaxSize; at += piece.size()) {
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(((at + i) / 4) * 31 + g);
            fwrite(piece.data(), 1, piece.size(), file);
        }
        if (file) fclose(file);
        CQuickFile::Info info{};
        info[1] = static_cast<uint8_t>(g);
        createQuickFile(path, info);
    }
}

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

// Starts the peak anew at the current figure, so that a step's peak is its own.
void resetPeak() {
    if (FILE* refs = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", refs);
        fclose(refs);
    }
}

// What a command that grows the model pays to ask the storage budget: the
// walk over the model's counts, with captures in the preset slots of the
// screens until the budget is all but full.
void printBudgetWalk() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    int presets = 0;
    for (COutputGroup* group : helper->getOutputGroups()) {
        for (uint16_t id = 0; id < COutputGroup::kPresetSlots; ++id) {
            COGPresetScene trial;
            group->getDesignatedPresetScene(id, trial);
            trial.capturePresetScene(id, *group);
            if (!storagebudget::admit("bench", storagebudget::presetChange(*group, id, trial))) break;
            group->replacePresetScene(id);
            ++presets;
        }
    }
    constexpr int kWalks = 100;
    uint64_t bytes = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kWalks; ++i) bytes += storagebudget::modelDocumentBytes();
    printf("storage budget walk with %d presets on %zu screens (%llu document bytes counted): %.0f us\n", presets,
           helper->getOutputGroups().size(), static_cast<unsigned long long>(bytes / kWalks),
           msSince(start) * 1000.0 / kWalks);
}

// One save and one load of the largest device, in a process of its own so
// that its peak is its own.
int runLargest() {
    BenchDevice device;
    if (!device.ok()) return 1;
    fillLargestDevice();
    malloc_trim(0);
    const long resting = statusKiB("VmRSS");
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        request.outputGroups = CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes();
    }
    resetPeak();
    const auto start = Clock::now();
    const std::string package = CSaveAllParam(request, "").saveParam(true, 0);
    const double saveMs = msSince(start);
    const long afterSave = statusKiB("VmHWM");
    malloc_trim(0);
    resetPeak();
    const auto loadStart = Clock::now();
    CLoadAllParam loader;
    loader.setPackage(package, CConfigure().getTmpDir() + "/bench-load");
    const bool loaded = !package.empty() && loader.loadParam();
    const double loadMs = msSince(loadStart);
    printf("%-36s save %7.1f ms  load %7.1f ms%s  package %9lld bytes  resting RSS %7ld KiB  peak %7ld KiB (save) "
           "%7ld KiB (load)\n",
           "largest accepted device", saveMs, loadMs, loaded ? "" : " (FAILED)",
           static_cast<long long>(zelvo::getFileSize(package)), resting, afterSave, statusKiB("VmHWM"));
    printBudgetWalk();
    return loaded ? 0 : 1;
}

int main() {
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int result = runLargest();
        fflush(stdout);
        _exit(result);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    BenchDevice device;
    if (!device.ok()) return 1;
    run("default device");
    fillLargeDevice();
    run("16 groups x 128 presets x 9 layers");
    printf("(%d rounds each, fsync included; peak RSS is the process's, so the large figure includes the default run)\n",
           kRounds);
    return 0;
}
