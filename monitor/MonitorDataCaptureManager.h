#pragma once
// The capture sub-manager: owns the capture threads under their fixed names
// ("deviceCaptureThread", "recvCaptureThread"), creates and destroys them as
// the monitoring switch asks, starts and stops them together, hands the
// custom receiver list to the receiving-card thread and makes it search the
// devices again after a board change ("MonitorBoardChange").
//
// Thread-safe: every operation takes the manager's mutex; enable() too, so a
// thread is never started or stopped while another call deletes it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/IDataCaptureBase.h"
#include "monitor/MonitorMessage.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

class MonitorDataCaptureManager : public MonitorSubModelManagerBase {
public:
    static constexpr const char* kDeviceCaptureThread = "deviceCaptureThread";
    static constexpr const char* kRecvCaptureThread = "recvCaptureThread";

    explicit MonitorDataCaptureManager(MonitorManager* owner);
    ~MonitorDataCaptureManager() override;

    // Starts (true) or stops every thread in the table; creates none.
    void enable(bool on) override;
    // Creates (not started) or destroys the receiving-card capture thread.
    void enableCaptureRecv(bool on);
    // The same for the device capture thread.
    void enableCaptureDevice(bool on);
    // There is no board capture: accepted and without effect.
    void enableCaptureBoard(bool on);
    // After a switch-off: the next receiving-card pass searches the devices.
    void resetDetectBoardAgainFlag();
    // The "MonitorBoardChange" subscriber.
    void boardChangeMsg(MonitorMessage::tagMonitorBoardChange message);
    // Hands the list to the receiving-card thread; dropped when there is none.
    void MonitorInfoSetCustomRecvInfo(std::vector<SCustomRecvInfo> list);

    MonitorManager* getMonitorManager() const { return m_owner; }
    // Whether the thread of that name exists, and whether it runs.
    bool hasCaptureThread(const std::string& name) const;
    bool isCaptureRunning(const std::string& name) const;

private:
    template <class Thread>
    void enableCapture(const char* name, bool on);

    MonitorManager* m_owner;
    std::map<std::string, std::unique_ptr<IDataCaptureBase>> m_threads;
    mutable std::mutex m_mutex;
};
