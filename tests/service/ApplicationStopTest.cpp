#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "core/CBaseEvent.h"
#include "core/CThreadManager.h"
#include "core/CWorker.h"
#include "core/CWorkerManager.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "service/CApplication.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

constexpr int32_t kLateSaveJob = 1102;
constexpr int32_t kHeldImportJob = 1103;

// What the save thread saved; never destroyed, as the exit handlers may
// still reach it on a faulty stop.
struct Saved {
    std::mutex mutex;
    std::vector<ESaveParamType> kinds;
};
Saved& saved() {
    static Saved* all = new Saved();
    return *all;
}

std::atomic<bool> g_jobBegun{false};

// A job that holds the save thread from its start, as a restore does, and
// posts to it only once the stop has retired it and its final save is done
// (the slot after it is emptied only then).
class LateSaveWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>&) override {
        CSaveProcessorParamThread* save = saveThread();
        g_jobBegun = true;
        if (!save) return;
        zelvotest::waitUntil([] { return isServiceStopping() && uploadThread() == nullptr; });
        save->requestSaveBasicParam();
    }
};

// Runs in a child process of its own: the stop ends the application for good.
[[noreturn]] void stopWithAJobPostingLate() {
    zelvotest::TempRoot root;
    CWorkerManager::registerWorkerFactory(kLateSaveJob, [] { return std::make_unique<LateSaveWorker>(); });
    getApplication();
    getThreadManager()->startThreads();
    CSaveProcessorParamThread* save = saveThread();
    if (!save) std::_Exit(2);
    CSaveProcessorParamThread::ModelView ready;
    ready.isDeviceParamReady = [] { return true; };
    save->setModelView(ready);
    save->setSaver([](const SSaveParamRequest& request) {
        std::lock_guard<std::mutex> lock(saved().mutex);
        saved().kinds.push_back(request.kind);
        return true;
    });
    auto job = std::make_shared<CBaseEvent>();
    job->init(kLateSaveJob, nullptr);
    if (!getWorkerManager()->run(job)) std::_Exit(3);
    if (!zelvotest::waitUntil([] { return g_jobBegun.load(); })) std::_Exit(4);

    getApplication().stopWork();
    bool savedBasic = false;
    {
        std::lock_guard<std::mutex> lock(saved().mutex);
        for (ESaveParamType kind : saved().kinds) savedBasic = savedBasic || kind == ESaveParamType_Basic;
    }
    std::fprintf(stderr, savedBasic ? "saved before the stop returned\n" : "not saved when the stop returned\n");
    // The exit handlers run as at a real exit: nothing of the service may be left to run among them.
    std::exit(savedBasic ? 0 : 1);
}

// A job that holds the saves as an import does from its start to its save
// of everything, the model changing (a save posted) while it loads, and the
// stop coming in the middle: its final save must not write the half-loaded
// model and then write again for the job's own save.
class HeldImportWorker : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>&) override {
        CSaveProcessorParamThread* save = saveThread();
        if (!save) {
            g_jobBegun = true;
            return;
        }
        CSaveHold hold(save);
        save->requestSaveBasicParam();
        g_jobBegun = true;
        zelvotest::waitUntil([] { return isServiceStopping() && uploadThread() == nullptr; });
        save->requestSaveAllParam();
    }
};

[[noreturn]] void stopDuringAnImport() {
    zelvotest::TempRoot root;
    CWorkerManager::registerWorkerFactory(kHeldImportJob, [] { return std::make_unique<HeldImportWorker>(); });
    getApplication();
    getThreadManager()->startThreads();
    CSaveProcessorParamThread* save = saveThread();
    if (!save) std::_Exit(2);
    CSaveProcessorParamThread::ModelView ready;
    ready.isDeviceParamReady = [] { return true; };
    save->setModelView(ready);
    save->setSaver([](const SSaveParamRequest& request) {
        std::lock_guard<std::mutex> lock(saved().mutex);
        saved().kinds.push_back(request.kind);
        return true;
    });
    auto job = std::make_shared<CBaseEvent>();
    job->init(kHeldImportJob, nullptr);
    if (!getWorkerManager()->run(job)) std::_Exit(3);
    if (!zelvotest::waitUntil([] { return g_jobBegun.load(); })) std::_Exit(4);

    getApplication().stopWork();
    std::string kinds;
    {
        std::lock_guard<std::mutex> lock(saved().mutex);
        for (ESaveParamType kind : saved().kinds) kinds += " " + std::to_string(int(kind));
    }
    const bool once = kinds == " " + std::to_string(int(ESaveParamType_All));
    std::fprintf(stderr, once ? "saved once, everything\n" : "saved:%s\n", kinds.c_str());
    std::exit(once ? 0 : 1);
}

}  // namespace

TEST(ApplicationStop, WhatAJobPostsTheStoppedSaveThreadIsSavedBeforeTheStopReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopWithAJobPostingLate(), ::testing::ExitedWithCode(0), "saved before the stop returned");
}

TEST(ApplicationStop, AStopDuringAnImportSavesOnceWhenTheImportIsDone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopDuringAnImport(), ::testing::ExitedWithCode(0), "saved once, everything");
}
