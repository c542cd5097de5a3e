#pragma once
// The save thread. Every change of the model posts a save request; the thread
// saves once the device parameters are ready and no newer request has come
// for 3000 ms, so a burst of changes is written once. An equal pending
// request only has its time refreshed. With nothing pending it blocks.
//
// Thread-safe: requests may be posted from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CBaseThread.h"
#include "params/files/SSaveParamRequest.h"

class CSaveProcessorParamThread : public CBaseThread {
public:
    // Writes the parameters a request names; false when it could not.
    using Saver = std::function<bool(const SSaveParamRequest&)>;
    // Which output groups and boards exist now.
    struct ModelView {
        std::function<bool()> isDeviceParamReady;
        std::function<std::vector<uint8_t>()> outputGroups;
        std::function<std::vector<SaveBoardKey>()> validInputBoards;
        std::function<std::vector<SaveBoardKey>()> validOutputBoards;
    };

    static constexpr std::chrono::milliseconds kQuietTime{3000};

    CSaveProcessorParamThread();
    ~CSaveProcessorParamThread() override;

    // Wakes the thread, writes what is still pending (once the parameters are
    // ready), then ends its loop and joins it.
    void stop();

    void setSaver(Saver saver);
    void setModelView(ModelView view);
    // Tells the thread to look again at the device-ready flag.
    void notifyDeviceReady();

    void requestSaveAllParam();
    void requestSaveBasicParam();
    void requestSaveSecurityParam();
    void requestSaveOutputGroupParam(uint8_t groupIdx);
    void requestSaveAllOutputGroupParam();
    void requestSaveInputBoardParam(uint16_t slot, uint8_t boardType);
    void requestSaveOutputBoardParam(uint16_t slot, uint8_t boardType);
    void requestSaveAllOutputBoardParam();
    void requestSavePreviewBoardParam();
    // The monitoring settings arrived on "MonitorInfoSaveParams": kept, and
    // saved in place of any settings still waiting.
    void onMonitorSaveParams(const std::string& settingsText);

    // The monitoring settings text last received on "MonitorInfoSaveParams".
    std::string getMonitorParamText() const;

    // Requests not yet saved (tests and status).
    size_t pendingRequests() const;

private:
    static void threadBody(void* self);
    void saveWhenDue();
    void saveAll(const std::vector<SSaveParamRequest>& due, const Saver& saver);
    void postRequest(SSaveParamRequest request);
    bool deviceReady() const;

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_cond;
    std::vector<SSaveParamRequest> m_requests;
    std::chrono::steady_clock::time_point m_lastRequest;
    Saver m_saver;
    ModelView m_model;
    std::string m_monitorParamText;
};
