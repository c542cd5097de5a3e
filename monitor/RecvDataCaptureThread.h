#pragma once
// The capture thread "recvCaptureThread": pass after pass it finds the output
// ports whose receiving cards are watched (the custom list, else every port),
// reads the status record of each card through the receiving-card library
// (platform/RcvCardLibrary.h), sends the progress after each port on
// "MonitorInfoRecvDetectProgress" and, at the end of a complete pass, hands
// the cards found to the handing manager, which replaces the stored table.
// Between passes it waits 10 s. All library calls of monitoring are made on
// this thread.
//
// Thread-safe: the custom list is replaced under its mutex; the detect-again
// flag is one atomic for the process.
#include <map>
#include <mutex>
#include <vector>

#include "monitor/IDataCaptureBase.h"
#include "monitor/MonitorMessage.h"

class RecvDataCaptureThread : public IDataCaptureBase {
public:
    // Cards probed on each port when no custom entry names the ports, and
    // the most probed on a port whatever a custom entry asks.
    static constexpr int32_t kCardsPerPort = 128;

    explicit RecvDataCaptureThread(MonitorDataCaptureManager* owner);
    ~RecvDataCaptureThread() override;

    void setCustomCaptureRecvInfo(std::vector<SCustomRecvInfo> list);
    // While set, the next pass first makes the library search the devices;
    // set when the process starts, cleared by a search that found a device.
    static void setDetectBoardAgain(bool again);
    static bool isDetectBoardAgain();

    // Absolute port index -> cards to probe, for this pass. The port count is
    // logged at the thread's first pass and again only when it changes: a
    // device with no ports would otherwise say so every pass.
    void getDeviceAllOutPort(std::map<int32_t, int32_t>& ports);
    // One pass and the wait after it.
    void captureLoop() override;

private:
    // One pass without the wait; false when it was stopped half way.
    bool capturePass();

    std::vector<SCustomRecvInfo> m_customRecvInfo;
    std::mutex m_customMutex;
    int m_loggedPortCount = -1;  // the capture thread's own: what it last logged
};
