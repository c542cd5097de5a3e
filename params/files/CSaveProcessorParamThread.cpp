#include "params/files/CSaveProcessorParamThread.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/MemoryRelease.h"
#include "core/MessageTopics.h"
#include "core/ModelLock.h"
#include "core/SelfMessager.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "monitor/MonitorMessage.h"
#include "params/files/CBaseSaveParam.h"

namespace {

const std::string& saveParamsTopic() {
    // Never destroyed: the thread may go during process exit, after other statics.
    static const std::string* topic = new std::string(getMessageTopic(EMessageTopic_MonitorInfoSaveParams));
    return *topic;
}

// The live device model.
CSaveProcessorParamThread::ModelView deviceModelView() {
    CSaveProcessorParamThread::ModelView view;
    view.isDeviceParamReady = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->isDeviceParamReady();
    };
    view.outputGroups = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->getOutputGroupIndexes();
    };
    // Every board the model holds, a board that is out too: it keeps its
    // settings while out and loads its document when plugged back, so a save
    // (of it, of every board, of everything) must leave that document there.
    view.inputBoards = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<SaveBoardKey> boards;
        for (const auto* board : CDeviceSimulator::getInstance()->getInputBoardList(false)) {
            boards.emplace_back(board->getSlot(), board->getBoardType());
        }
        return boards;
    };
    view.outputBoards = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<SaveBoardKey> boards;
        for (const auto* board : CDeviceSimulator::getInstance()->getOutputBoardList(false)) {
            boards.emplace_back(board->getSlot(), board->getBoardType());
        }
        return boards;
    };
    return view;
}

}  // namespace

CSaveProcessorParamThread::CSaveProcessorParamThread()
    : CBaseThread(&CSaveProcessorParamThread::threadBody, this, "CSaveProcessorParamThread"),
      m_model(deviceModelView()) {
    SelfMessager::subscribe<MonitorMessage::tagMonitorParams>(
        saveParamsTopic(),
        {1, 1, this, [this](MonitorMessage::tagMonitorParams& message) { onMonitorSaveParams(message.monitorParams); }});
}

CSaveProcessorParamThread::~CSaveProcessorParamThread() {
    stop();
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorParams>(saveParamsTopic(), {1, 1, this, nullptr});
}

void CSaveProcessorParamThread::stop() {
    m_running = false;
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
    CBaseThread::stop();
    // Changes made just before the exit are written now rather than lost.
    if (!deviceReady(modelView())) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_requests.empty()) return;
        // A restore or import that holds the saves is still loading the
        // model: a package made now would hold half of it, and the job's own
        // save of everything follows. Both go in one save when the thread
        // goes (the application ends its jobs first).
        if (m_holds > 0) {
            spdlog::info("CSaveProcessorParamThread/{} final save waits for the job that holds the saves", __func__);
            return;
        }
    }
    // The one wait a stop makes: timed, so the stop's cost can be told apart.
    const auto start = std::chrono::steady_clock::now();
    spdlog::info("CSaveProcessorParamThread/{} final save", __func__);
    processSaveRequests();
    spdlog::info("CSaveProcessorParamThread/{} final save done in {} ms", __func__,
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void CSaveProcessorParamThread::setSaver(Saver saver) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_saver = std::move(saver);
    }
    m_cond.notify_all();
}

void CSaveProcessorParamThread::setModelView(ModelView view) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_model = std::move(view);
    }
    m_cond.notify_all();
}

void CSaveProcessorParamThread::setSaveDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_saveDir = dir;
}

void CSaveProcessorParamThread::notifyDeviceReady() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
}

void CSaveProcessorParamThread::setSaveCount(uint32_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_saveCount = count;
}

uint32_t CSaveProcessorParamThread::getSaveCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_saveCount;
}

void CSaveProcessorParamThread::clearTempSaveDir() {
    std::lock_guard<std::mutex> lock(m_dirMutex);
    zelvo::removeDir(CConfigure().getTempSaveParamDir());
}

SharedText CSaveProcessorParamThread::getMonitorParamText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monitorParamText;
}

size_t CSaveProcessorParamThread::pendingRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool CSaveProcessorParamThread::savePending(ESaveParamType kind, const SaveBoardKey& board) const {
    const auto names = [&](const SSaveParamRequest& request) {
        if (request.kind != kind && request.kind != ESaveParamType_All) return false;
        if (kind == ESaveParamType_PreviewBoard) return true;  // the one preview board
        // A save of everything names the boards the model held when it was
        // asked: one the model had none of (out since the start) has no
        // settings newer than its document.
        const std::vector<SaveBoardKey>& boards =
            kind == ESaveParamType_InputBoard ? request.inputBoards : request.outputBoards;
        return std::find(boards.begin(), boards.end(), board) != boards.end();
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto* queue : {&m_requests, &m_inBatch}) {
        for (const auto& [request, time] : *queue) {
            if (names(request)) return true;
        }
    }
    return false;
}

CSaveProcessorParamThread::ModelView CSaveProcessorParamThread::modelView() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_model;
}

bool CSaveProcessorParamThread::deviceReady(const ModelView& model) const {
    return model.isDeviceParamReady && model.isDeviceParamReady();
}

void CSaveProcessorParamThread::threadBody(void* self) { static_cast<CSaveProcessorParamThread*>(self)->runOnce(); }

void CSaveProcessorParamThread::holdSaves() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_holds;
    }
    // A batch that already started ends before the caller goes on.
    std::lock_guard<std::mutex> dirLock(m_dirMutex);
}

void CSaveProcessorParamThread::releaseSaves() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holds > 0) --m_holds;
    }
    m_cond.notify_all();
}

bool CSaveProcessorParamThread::isSaveDue() {
    if (!deviceReady(modelView())) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_requests.empty() || m_holds > 0) return false;
    const auto now = Clock::now();
    if (now < m_restUntil) return false;
    return now - m_lastRequest >= kQuietTime || now - m_firstPending >= kLongestWait;
}

std::chrono::milliseconds CSaveProcessorParamThread::restAfterSave(std::uint64_t bytes) {
    return std::chrono::milliseconds(bytes * 1000 / kSaveBytesPerSecond);
}

void CSaveProcessorParamThread::runOnce() {
    if (isSaveDue()) {
        processSaveRequests();
        return;
    }
    const bool ready = deviceReady(modelView());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) return;
    if (m_requests.empty() || m_holds > 0) {
        m_cond.wait(lock);
    } else if (!ready) {
        // Nothing is saved before the parameters are ready; look again when
        // told, or now and then in case nobody tells.
        m_cond.wait_for(lock, kQuietTime);
    } else {
        // Until the quiet time or the longest wait ends; a post wakes it earlier.
        const auto due = std::max(std::min(m_lastRequest + kQuietTime, m_firstPending + kLongestWait), m_restUntil);
        m_cond.wait_until(lock, std::max(due, Clock::now() + std::chrono::milliseconds(1)));
    }
}

std::vector<SSaveParamRequest> CSaveProcessorParamThread::takeSaveRequests() { return takeRequests(false); }

std::vector<SSaveParamRequest> CSaveProcessorParamThread::takeRequests(bool forBatch) {
    std::map<SSaveParamRequest, Clock::time_point> taken;
    bool treeIncomplete;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.swap(m_requests);
        if (forBatch) m_inBatch = taken;
        treeIncomplete = m_treeIncomplete;
    }
    std::vector<SSaveParamRequest> batch;
    for (auto& [request, time] : taken) {
        if (request.kind == ESaveParamType_All) batch.push_back(request);
    }
    if (batch.empty() && treeIncomplete && !taken.empty()) {
        SSaveParamRequest all;
        all.kind = ESaveParamType_All;
        batch.push_back(all);
    }
    if (!batch.empty()) {
        // Saving everything covers the rest; the lists are those of now.
        return {allParamRequest()};
    }
    const ModelView model = modelView();
    for (auto& [request, time] : taken) {
        batch.push_back(request);
        // Every group that exists when the save runs, none that went since.
        if (request.kind == ESaveParamType_AllOutputGroup && model.outputGroups)
            batch.back().outputGroups = model.outputGroups();
    }
    return batch;
}

namespace {

std::unique_ptr<CBaseSaveParam> makeSaver(const SSaveParamRequest& request, const std::string& dir) {
    switch (request.kind) {
        case ESaveParamType_All: return std::make_unique<CSaveAllParam>(request, dir);
        case ESaveParamType_Basic: return std::make_unique<CSaveBasicParam>(request, dir);
        case ESaveParamType_Security: return std::make_unique<CSaveSecurityParam>(request, dir);
        case ESaveParamType_OutputGroup: return std::make_unique<CSaveOutputGroupParam>(request, dir);
        case ESaveParamType_AllOutputGroup: return std::make_unique<CSaveOutputGroupParams>(request, dir);
        case ESaveParamType_InputBoard: return std::make_unique<CSaveInputBoardParam>(request, dir);
        case ESaveParamType_OutputBoard: return std::make_unique<CSaveOutputBoardParam>(request, dir);
        case ESaveParamType_PreviewBoard: return std::make_unique<CSavePreviewBoardParam>(request, dir);
        case ESaveParamType_MonitorParams: return std::make_unique<CSaveMonitorBaseParam>(request, dir);
        default: return nullptr;
    }
}

}  // namespace

void CSaveProcessorParamThread::processSaveRequests() { runQueuedBatch(); }

bool CSaveProcessorParamThread::runQueuedBatch() {
    // Until the batch has written its documents, a board plugged back keeps
    // its settings rather than load a document the batch is replacing.
    struct BatchEnd {
        CSaveProcessorParamThread& self;
        ~BatchEnd() {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_inBatch.clear();
        }
    } end{*this};
    return saveBatch(takeRequests(true));
}

bool CSaveProcessorParamThread::saveBatch(std::vector<SSaveParamRequest> batch) {
    if (batch.empty()) return true;
    const auto batchStart = Clock::now();
    const uint64_t writtenBefore = zelvo::bytesWrittenByThisThread();
    Saver hook;
    std::string dir;
    uint32_t count;
    bool packageOwed;
    {
        // One look at the saver: one taken away meanwhile must not send the batch to the files.
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_saver;
        if (!hook && !m_writeFiles) {
            spdlog::debug("CSaveProcessorParamThread/{} {} requests dropped: parameter files not in use", __func__,
                          batch.size());
            return false;
        }
        dir = m_saveDir;
        count = m_saveCount++;
        packageOwed = m_packageOwed;
    }
    std::lock_guard<std::mutex> dirLock(m_dirMutex);
    if (!hook && count > COpProcessorParamFile::kMaxPackageIdx) {
        // The count never wraps: the packages present are numbered anew below it.
        count = CBaseSaveParam::renumberSavedPackages(CConfigure().getSaveParamDir());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_saveCount = count + 1;
    }
    if (hook) {
        bool hooked = true;
        for (const auto& request : batch) {
            bool ok = false;
            try {
                ok = hook(request);
            } catch (const std::exception& e) {
                spdlog::error("CSaveProcessorParamThread/{} save kind {} failed: {}", __func__, int(request.kind),
                              e.what());
            }
            if (!ok) spdlog::error("CSaveProcessorParamThread/{} save kind {} failed", __func__, int(request.kind));
            hooked = hooked && ok;
        }
        return hooked;
    }
    bool wrote = false;
    bool failed = false;
    for (const auto& request : batch) {
        try {
            auto saver = makeSaver(request, dir);
            if (!saver) continue;
            saver->saveParam(false, count);
            wrote = wrote || saver->wroteSomething();
            failed = failed || saver->failed();
        } catch (const std::exception& e) {
            spdlog::error("CSaveProcessorParamThread/{} save kind {} failed: {}", __func__, int(request.kind), e.what());
            failed = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_treeIncomplete = failed;
    }
    std::string package;
    if (failed) {
        // The previous package stays the one to load; the next batch saves everything.
        spdlog::error("CSaveProcessorParamThread/{} a parameter file was not written, no package made", __func__);
    } else if (wrote || packageOwed) {
        // One package for the whole batch, whichever saver came last.
        package = CSaveArchiveOnly(batch.back(), dir).saveParam(true, count);
    } else {
        spdlog::info("CSaveProcessorParamThread/{} the tree is as the last package holds it: no package made",
                     __func__);
    }
    {
        // A tree changed but not packed is packed by the next batch, changed or not.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packageOwed = !failed && (wrote || packageOwed) && package.empty();
    }
    // Charged by what the batch wrote: the files copied into the tree and
    // the package (at least the package, should the thread's count fail).
    const int64_t packageBytes = package.empty() ? 0 : zelvo::getFileSize(package);
    const uint64_t bytes = std::max<uint64_t>(zelvo::bytesWrittenByThisThread() - writtenBefore,
                                              packageBytes > 0 ? static_cast<uint64_t>(packageBytes) : 0);
    const auto rest = restAfterSave(bytes);
    if (rest > kQuietTime)
        spdlog::info("CSaveProcessorParamThread/{} the save wrote {} bytes: the next waits {} ms from its start",
                     __func__, bytes, rest.count());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_restUntil = batchStart + rest;
    }
    if (failed) return false;
    // The documents' trees were freed in pieces among what lives on.
    zelvo::releaseFreedMemory();
    return !package.empty() || !(wrote || packageOwed);
}

namespace {

template <typename T>
std::vector<T> unionOf(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> sortedA = a, sortedB = b, both;
    std::sort(sortedA.begin(), sortedA.end());
    std::sort(sortedB.begin(), sortedB.end());
    std::set_union(sortedA.begin(), sortedA.end(), sortedB.begin(), sortedB.end(), std::back_inserter(both));
    return both;
}

}  // namespace

void CSaveProcessorParamThread::mergeRequest(SSaveParamRequest request) {
    // One request per kind: a burst of changes (a host making 250 screens,
    // each asking for a save of every group) costs one save, not one each.
    auto queued = std::find_if(m_requests.begin(), m_requests.end(),
                               [&](const auto& entry) { return entry.first.kind == request.kind; });
    auto allGroups = std::find_if(m_requests.begin(), m_requests.end(),
                                  [](const auto& entry) { return entry.first.kind == ESaveParamType_AllOutputGroup; });
    switch (request.kind) {
        case ESaveParamType_OutputGroup:
            // A save of every group runs with the model of then: it covers this one.
            if (allGroups != m_requests.end()) return;
            if (queued != m_requests.end()) request.outputGroups = unionOf(queued->first.outputGroups, request.outputGroups);
            break;
        case ESaveParamType_AllOutputGroup:
            std::erase_if(m_requests, [](const auto& entry) { return entry.first.kind == ESaveParamType_OutputGroup; });
            queued = std::find_if(m_requests.begin(), m_requests.end(),
                                  [&](const auto& entry) { return entry.first.kind == request.kind; });
            break;
        case ESaveParamType_InputBoard:
            if (queued != m_requests.end()) request.inputBoards = unionOf(queued->first.inputBoards, request.inputBoards);
            break;
        case ESaveParamType_OutputBoard:
            if (queued != m_requests.end()) request.outputBoards = unionOf(queued->first.outputBoards, request.outputBoards);
            break;
        default:
            // The newer request of the kind holds the newer targets and text.
            break;
    }
    if (queued != m_requests.end()) m_requests.erase(queued);
    const auto time = request.time;
    m_requests[std::move(request)] = time;
}

void CSaveProcessorParamThread::postSaveRequest(SSaveParamRequest request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        if (m_requests.empty()) m_firstPending = now;
        m_lastRequest = now;
        request.time = now;
        mergeRequest(std::move(request));
    }
    m_cond.notify_all();
}

namespace {

SSaveParamRequest makeRequest(ESaveParamType kind) {
    SSaveParamRequest request;
    request.kind = kind;
    return request;
}

}  // namespace

SSaveParamRequest CSaveProcessorParamThread::allParamRequest() const { return allParamRequestOf(modelView()); }

SSaveParamRequest CSaveProcessorParamThread::deviceAllParamRequest() { return allParamRequestOf(deviceModelView()); }

SSaveParamRequest CSaveProcessorParamThread::allParamRequestOf(const ModelView& model) {
    SSaveParamRequest all;
    all.kind = ESaveParamType_All;
    if (model.outputGroups) all.outputGroups = model.outputGroups();
    if (model.inputBoards) all.inputBoards = model.inputBoards();
    if (model.outputBoards) all.outputBoards = model.outputBoards();
    zelvo::ModelLock lock(zelvo::modelMutex());
    all.monitorText = CDeviceSimulatorHelper::getInstance()->getMonitorParamText();
    return all;
}

void CSaveProcessorParamThread::requestSaveAllParam() {
    auto request = makeRequest(ESaveParamType_All);
    ModelView model;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        model = m_model;
    }
    if (model.inputBoards) request.inputBoards = model.inputBoards();
    if (model.outputBoards) request.outputBoards = model.outputBoards();
    if (model.outputGroups) request.outputGroups = model.outputGroups();
    postSaveRequest(std::move(request));
}

bool CSaveProcessorParamThread::saveAllParamNow() {
    requestSaveAllParam();
    if (!deviceReady(modelView())) return false;
    return runQueuedBatch();
}

void CSaveProcessorParamThread::requestSaveBasicParam() { postSaveRequest(makeRequest(ESaveParamType_Basic)); }

void CSaveProcessorParamThread::requestSaveSecurityParam() { postSaveRequest(makeRequest(ESaveParamType_Security)); }

void CSaveProcessorParamThread::requestSaveOutputGroupParam(uint8_t groupIdx) {
    std::function<std::vector<uint8_t>()> groups;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        groups = m_model.outputGroups;
    }
    if (groups) {
        auto list = groups();
        if (std::find(list.begin(), list.end(), groupIdx) == list.end()) return;
    }
    auto request = makeRequest(ESaveParamType_OutputGroup);
    request.outputGroups = {groupIdx};
    postSaveRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveAllOutputGroupParam() {
    auto request = makeRequest(ESaveParamType_AllOutputGroup);
    std::function<std::vector<uint8_t>()> groups;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        groups = m_model.outputGroups;
    }
    if (groups) request.outputGroups = groups();
    postSaveRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveInputBoardParam(uint16_t slot, uint8_t boardType) {
    std::function<std::vector<SaveBoardKey>()> boards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        boards = m_model.inputBoards;
    }
    const SaveBoardKey key{slot, boardType};
    if (boards) {
        auto list = boards();
        if (std::find(list.begin(), list.end(), key) == list.end()) return;
    }
    auto request = makeRequest(ESaveParamType_InputBoard);
    request.inputBoards = {key};
    postSaveRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveOutputBoardParam(uint16_t slot, uint8_t boardType) {
    std::function<std::vector<SaveBoardKey>()> boards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        boards = m_model.outputBoards;
    }
    const SaveBoardKey key{slot, boardType};
    if (boards) {
        auto list = boards();
        if (std::find(list.begin(), list.end(), key) == list.end()) return;
    }
    auto request = makeRequest(ESaveParamType_OutputBoard);
    request.outputBoards = {key};
    postSaveRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveAllOutputBoardParam() {
    auto request = makeRequest(ESaveParamType_OutputBoard);
    std::function<std::vector<SaveBoardKey>()> boards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        boards = m_model.outputBoards;
    }
    if (boards) {
        request.outputBoards = boards();
        if (request.outputBoards.empty()) return;
    }
    postSaveRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSavePreviewBoardParam() { postSaveRequest(makeRequest(ESaveParamType_PreviewBoard)); }

void CSaveProcessorParamThread::onMonitorSaveParams(const SharedText& settingsText) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setMonitorParamText(settingsText);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monitorParamText = settingsText;
    }
    auto request = makeRequest(ESaveParamType_MonitorParams);
    request.monitorText = settingsText;
    postSaveRequest(std::move(request));
}
