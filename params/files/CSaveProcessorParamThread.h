#pragma once
// The save thread. Every change of the model posts a save request; requests
// of one kind merge into one (their groups and boards together; a save of
// every group takes in the saves of single groups). Once the device parameters are ready and no request has come
// for 3000 ms (or 30 s after the first waiting one, so a host that never stops
// changing is saved too), the thread runs one saver per request, lowest kind
// first, into the temp save directory and packs the tree into one numbered
// package. The bytes a batch wrote buy a rest before the next one (at
// kSaveBytesPerSecond), so a change every few seconds cannot make the thread
// rewrite a large package (copied quick files, pictures) back to back. Times are monotonic: a host setting the clock moves nothing. With
// nothing pending it blocks. Writing pending requests at stop stays.
//
// Thread-safe: requests may be posted from any thread. Lock order: the model
// mutex before the queue lock; no saver runs under the queue lock. The
// directory lock is held around each batch and around replacing the tree.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CBaseThread.h"
#include "core/SharedText.h"
#include "params/files/SSaveParamRequest.h"

class CSaveProcessorParamThread : public CBaseThread {
public:
    // Stands in for the savers (tests): writes what a request names.
    using Saver = std::function<bool(const SSaveParamRequest&)>;
    // Which output groups and boards exist now; a board that is out still
    // exists (its settings are kept until it is plugged back).
    struct ModelView {
        std::function<bool()> isDeviceParamReady;
        std::function<std::vector<uint8_t>()> outputGroups;
        std::function<std::vector<SaveBoardKey>()> inputBoards;
        std::function<std::vector<SaveBoardKey>()> outputBoards;
    };

    static constexpr std::chrono::milliseconds kQuietTime{3000};
    static constexpr std::chrono::milliseconds kLongestWait{30000};
    // Average write rate of the saves: a batch that wrote N bytes (the files
    // it copied into the tree and the package) is followed by
    // N / kSaveBytesPerSecond seconds, from its start, without another (the
    // stop's final save excepted). Saves of a few MiB rest less than the
    // quiet time and keep the times above.
    static constexpr std::uint64_t kSaveBytesPerSecond = 4 * 1024 * 1024;
    // The rest a save that wrote `bytes` buys.
    static std::chrono::milliseconds restAfterSave(std::uint64_t bytes);

    CSaveProcessorParamThread();
    ~CSaveProcessorParamThread() override;

    // Wakes the thread, writes what is still pending (once the parameters are
    // ready), then ends its loop and joins it. While a job holds the saves
    // nothing is written: the next call (the thread's end) writes what is
    // pending then, the job's own save included, in one package.
    void stop();

    void setSaver(Saver saver);
    void setModelView(ModelView view);
    // Parameter files are written only once the start-up has taken charge of
    // them (a test process's threads never write the device's paths).
    void setWriteParamFiles(bool write) { m_writeFiles = write; }
    // The tree the savers write (tests); empty means the temp save directory.
    void setSaveDir(const std::string& dir);
    // Tells the thread to look again at the device-ready flag.
    void notifyDeviceReady();

    void requestSaveAllParam();
    // Saves everything now, on the calling thread, whatever the quiet time
    // and the holds (with what else waits): the documents and the package
    // written and put in place as a batch of the thread writes them. For a
    // job that replaced the model and must not tell its host done before a
    // power cut would keep it. False when the package could not be made.
    bool saveAllParamNow();
    // A save of everything with the groups, boards and monitor text of now.
    SSaveParamRequest allParamRequest() const;
    // The same from the live model, for a process without a save thread.
    static SSaveParamRequest deviceAllParamRequest();
    void requestSaveBasicParam();
    void requestSaveSecurityParam();
    void requestSaveOutputGroupParam(uint8_t groupIdx);
    void requestSaveAllOutputGroupParam();
    void requestSaveInputBoardParam(uint16_t slot, uint8_t boardType);
    void requestSaveOutputBoardParam(uint16_t slot, uint8_t boardType);
    void requestSaveAllOutputBoardParam();
    void requestSavePreviewBoardParam();
    // The monitoring settings arrived on "MonitorInfoSaveParams": kept in the
    // model, and saved in place of any settings still waiting.
    void onMonitorSaveParams(const SharedText& settingsText);
    void postSaveRequest(SSaveParamRequest request);

    // The idx the next package gets.
    void setSaveCount(uint32_t count);
    uint32_t getSaveCount() const;
    // Removes the temp save directory (under the directory lock).
    void clearTempSaveDir();
    // Held while the temp save directory is replaced: no batch runs meanwhile.
    std::unique_lock<std::mutex> lockTempSaveDir() { return std::unique_lock<std::mutex>(m_dirMutex); }

    // While held (counted) no batch starts; holding waits out a batch that
    // runs. A restore holds it until its save of everything is posted.
    void holdSaves();
    void releaseSaves();

    // The monitoring settings text last received on "MonitorInfoSaveParams".
    SharedText getMonitorParamText() const;
    // Requests not yet saved (tests and status).
    size_t pendingRequests() const;
    // Whether a save that waits or runs names that input, output or preview
    // board (`kind`), alone or among everything: the board's document is
    // older than its settings. A save of everything names the boards the
    // model held when it was asked.
    bool savePending(ESaveParamType kind, const SaveBoardKey& board) const;

    // The thread's own steps.
    bool isSaveDue();
    std::vector<SSaveParamRequest> takeSaveRequests();
    void processSaveRequests();

private:
    using Clock = std::chrono::steady_clock;
    static void threadBody(void* self);
    void runOnce();
    // Takes the queue; `forBatch`: kept as the running batch's until it ends.
    std::vector<SSaveParamRequest> takeRequests(bool forBatch);
    // The queue taken and saved as one batch; false as saveBatch.
    bool runQueuedBatch();
    // False when a document or the package could not be written.
    bool saveBatch(std::vector<SSaveParamRequest> batch);
    // Queues the request (queue lock held), merged with the one of its kind.
    void mergeRequest(SSaveParamRequest request);
    bool deviceReady(const ModelView& model) const;
    ModelView modelView() const;
    static SSaveParamRequest allParamRequestOf(const ModelView& model);

    std::mutex m_dirMutex;                 // around each batch and the tree's replacement
    mutable std::mutex m_mutex;            // the queue lock: everything below
    std::condition_variable m_cond;
    std::map<SSaveParamRequest, Clock::time_point> m_requests;
    // Taken by the batch that runs: its documents are not all written yet.
    std::map<SSaveParamRequest, Clock::time_point> m_inBatch;
    uint32_t m_saveCount = 0;
    Clock::time_point m_lastRequest;
    Clock::time_point m_firstPending;
    Clock::time_point m_restUntil;         // no batch starts before it (the last package's rest)
    unsigned m_holds = 0;
    bool m_treeIncomplete = false;         // a batch failed: the next one saves everything
    bool m_packageOwed = false;            // the tree changed, but no package was made of it
    Saver m_saver;
    ModelView m_model;
    std::string m_saveDir;
    std::atomic<bool> m_writeFiles{false};
    SharedText m_monitorParamText;
};

// Holds the save thread for as long as it lives (nothing when null): a
// restore or import holds it from its start to the save of everything it
// posts, so no package is made of a half-loaded model.
class CSaveHold {
public:
    explicit CSaveHold(CSaveProcessorParamThread* thread) : m_thread(thread) {
        if (m_thread) m_thread->holdSaves();
    }
    ~CSaveHold() {
        if (m_thread) m_thread->releaseSaves();
    }
    CSaveHold(const CSaveHold&) = delete;
    CSaveHold& operator=(const CSaveHold&) = delete;

private:
    CSaveProcessorParamThread* m_thread;
};
