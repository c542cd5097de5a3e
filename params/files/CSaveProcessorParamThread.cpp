#include "params/files/CSaveProcessorParamThread.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "core/MessageTopics.h"
#include "core/ModelLock.h"
#include "core/SelfMessager.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "monitor/MonitorMessage.h"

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
    view.validInputBoards = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<SaveBoardKey> boards;
        for (const auto* board : CDeviceSimulator::getInstance()->getInputBoardList(true)) {
            boards.emplace_back(board->getSlot(), board->getBoardType());
        }
        return boards;
    };
    view.validOutputBoards = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<SaveBoardKey> boards;
        for (const auto* board : CDeviceSimulator::getInstance()->getOutputBoardList(true)) {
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
        {1, 1, this, [this](MonitorMessage::tagMonitorParams& message) { onMonitorSaveParams(message.params); }});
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
    std::vector<SSaveParamRequest> due;
    Saver saver;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_requests.empty() || !deviceReady() || !m_saver) return;
        due.swap(m_requests);
        saver = m_saver;
    }
    saveAll(due, saver);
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

void CSaveProcessorParamThread::notifyDeviceReady() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
}

std::string CSaveProcessorParamThread::getMonitorParamText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monitorParamText;
}

size_t CSaveProcessorParamThread::pendingRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool CSaveProcessorParamThread::deviceReady() const {
    return m_model.isDeviceParamReady && m_model.isDeviceParamReady();
}

void CSaveProcessorParamThread::threadBody(void* self) { static_cast<CSaveProcessorParamThread*>(self)->saveWhenDue(); }

void CSaveProcessorParamThread::saveWhenDue() {
    std::vector<SSaveParamRequest> due;
    Saver saver;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!m_running) return;
            if (m_requests.empty()) {
                m_cond.wait(lock);
                continue;
            }
            // The readiness check takes the model lock, which a handler holds
            // while it posts here: never ask it under m_mutex.
            lock.unlock();
            const bool ready = deviceReady();
            lock.lock();
            if (!m_running) return;
            if (!ready || !m_saver) {
                // Nothing is saved before the parameters are ready; look again
                // when told, or now and then in case nobody tells.
                m_cond.wait_for(lock, kQuietTime);
                continue;
            }
            const auto dueTime = m_lastRequest + kQuietTime;
            if (std::chrono::steady_clock::now() < dueTime) {
                m_cond.wait_until(lock, dueTime);
                continue;
            }
            due.swap(m_requests);
            saver = m_saver;
            break;
        }
    }
    saveAll(due, saver);
}

void CSaveProcessorParamThread::saveAll(const std::vector<SSaveParamRequest>& due, const Saver& saver) {
    for (const auto& request : due) {
        bool ok = false;
        try {
            ok = saver(request);
        } catch (const std::exception& e) {
            spdlog::error("CSaveProcessorParamThread/{} save kind {} failed: {}", __func__, int(request.kind),
                          e.what());
        }
        if (!ok) spdlog::error("CSaveProcessorParamThread/{} save kind {} failed", __func__, int(request.kind));
    }
}

void CSaveProcessorParamThread::postRequest(SSaveParamRequest request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request.time = std::chrono::steady_clock::now();
        m_lastRequest = request.time;
        if (request.kind == ESaveParamType_MonitorParams) {
            std::erase_if(m_requests, [](const SSaveParamRequest& r) { return r.kind == ESaveParamType_MonitorParams; });
        }
        auto same = std::find_if(m_requests.begin(), m_requests.end(),
                                 [&](const SSaveParamRequest& r) { return r.sameTargets(request); });
        if (same != m_requests.end()) {
            same->time = request.time;
        } else {
            m_requests.push_back(std::move(request));
        }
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

void CSaveProcessorParamThread::requestSaveAllParam() {
    auto request = makeRequest(ESaveParamType_All);
    ModelView model;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        model = m_model;
    }
    if (model.validInputBoards) request.inputBoards = model.validInputBoards();
    if (model.validOutputBoards) request.outputBoards = model.validOutputBoards();
    if (model.outputGroups) request.outputGroups = model.outputGroups();
    postRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveBasicParam() { postRequest(makeRequest(ESaveParamType_Basic)); }

void CSaveProcessorParamThread::requestSaveSecurityParam() { postRequest(makeRequest(ESaveParamType_Security)); }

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
    postRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveAllOutputGroupParam() {
    auto request = makeRequest(ESaveParamType_AllOutputGroup);
    std::function<std::vector<uint8_t>()> groups;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        groups = m_model.outputGroups;
    }
    if (groups) request.outputGroups = groups();
    postRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveInputBoardParam(uint16_t slot, uint8_t boardType) {
    std::function<std::vector<SaveBoardKey>()> boards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        boards = m_model.validInputBoards;
    }
    const SaveBoardKey key{slot, boardType};
    if (boards) {
        auto list = boards();
        if (std::find(list.begin(), list.end(), key) == list.end()) return;
    }
    auto request = makeRequest(ESaveParamType_InputBoard);
    request.inputBoards = {key};
    postRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveOutputBoardParam(uint16_t slot, uint8_t boardType) {
    std::function<std::vector<SaveBoardKey>()> boards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        boards = m_model.validOutputBoards;
    }
    const SaveBoardKey key{slot, boardType};
    if (boards) {
        auto list = boards();
        if (std::find(list.begin(), list.end(), key) == list.end()) return;
    }
    auto request = makeRequest(ESaveParamType_OutputBoard);
    request.outputBoards = {key};
    postRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSaveAllOutputBoardParam() {
    auto request = makeRequest(ESaveParamType_OutputBoard);
    std::function<std::vector<SaveBoardKey>()> boards;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        boards = m_model.validOutputBoards;
    }
    if (boards) {
        request.outputBoards = boards();
        if (request.outputBoards.empty()) return;
    }
    postRequest(std::move(request));
}

void CSaveProcessorParamThread::requestSavePreviewBoardParam() { postRequest(makeRequest(ESaveParamType_PreviewBoard)); }

void CSaveProcessorParamThread::onMonitorSaveParams(const std::string& settingsText) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monitorParamText = settingsText;
    }
    auto request = makeRequest(ESaveParamType_MonitorParams);
    request.monitorText = settingsText;
    postRequest(std::move(request));
}
