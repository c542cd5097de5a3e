#pragma once
// Watches for a USB disk being plugged in or pulled. A singleton whose event
// base and thread are made once by start() (power-on). The mount detection
// itself and the disk's file lists are added by the firmware-upgrade code,
// which registers its events on this base. Thread-safe.
#include <atomic>
#include <mutex>
#include <thread>

struct event_base;

class CDetectUDiskThread {
public:
    // Made on first use and kept until exit.
    static CDetectUDiskThread* getInstance();

    // Creates the event base and starts the watcher thread. Logs
    // "{} event_base_new repeated call error" on a second call and
    // "{} event_base_new error" when the base cannot be made.
    void start();

    bool isStarted() const { return m_started.load(); }

private:
    CDetectUDiskThread() = default;
    ~CDetectUDiskThread() = default;

    std::mutex m_mutex;
    event_base* m_base = nullptr;
    std::atomic<bool> m_started{false};
};
