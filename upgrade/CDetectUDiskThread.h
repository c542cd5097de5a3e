#pragma once
// Watches for a USB disk ("U disk") being plugged in or pulled: the kernel's
// hot-plug messages for the block device sda, then the mount table until the
// system has mounted it under "mnt/media_rw". The upgrade file manager and
// the receiving-card file manager hear of each disk found or gone.
//
// A singleton with its own event loop on a detached thread, made once by
// start() (power-on). The mount polls run as a timer of that loop, so a
// removal is seen while a disk is still being waited for. checkMounted() and
// waitUDiskMounted() may also run on other threads (the start-up job).
// Thread-safe.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

struct event;
struct event_base;

// What a hot-plug message (its text up to the first zero byte) says.
enum class EUeventKind { Other, DiskAdded, PartitionAdded, DiskRemoved };
EUeventKind classifyUevent(const std::string& text);

// The mount point of a mount-table line that names a U-disk mount
// ("mnt/media_rw" anywhere in it): its second field with the table's octal
// escapes ("\040" for a blank) undone. None for any other line.
std::optional<std::string> uDiskMountPointOf(const std::string& line);

class CDetectUDiskThread {
public:
    // Made on first use and kept until exit.
    static CDetectUDiskThread* getInstance();

    // Creates the event base, opens the hot-plug socket (a message sent once
    // start() returned is heard) and starts the watcher thread. Logs
    // "{} event_base_new repeated call error" on a second call and
    // "{} event_base_new error" when the base cannot be made.
    void start();
    bool isStarted() const { return m_started.load(); }

    // Reads the mount table; a U-disk mount found is reported to the file
    // managers unless it was reported since the last removal ("uDisk <path>
    // listed already"). True when found.
    bool checkMounted();

private:
    CDetectUDiskThread();
    ~CDetectUDiskThread() = default;

    void threadMain(event_base* base);
    bool openUeventSocket(event_base* base);
    static void onUevent(int fd, short what, void* self);
    void handleUevent(const std::string& text);
    static void onPartitionTimeout(int fd, short what, void* self);
    static void onMountPoll(int fd, short what, void* self);
    void startMountPolling();
    void stopMountPolling();

    std::mutex m_mutex;  // guards start()
    // Held while a disk is reported found or gone, so the start-up wait and
    // the watcher thread report one plug once and in order.
    std::mutex m_reportMutex;
    int m_socket = -1;
    event* m_ueventEvent = nullptr;
    event* m_partitionTimer = nullptr;
    event* m_mountPollTimer = nullptr;
    event_base* m_base = nullptr;
    // Loop thread only: between a whole disk's message and its partition's,
    // its removal or the 3-second timer.
    bool m_waitingForPartition = false;
    int m_pollsLeft = 0;
    const std::string m_name = "CDetectUDiskThread";
    std::atomic<bool> m_started{false};
};

// At start-up: a disk mounted before the service started is reported (up to
// 20 checks a second apart; ends early when the service stops). Returns at
// once while another thread is waiting.
void waitUDiskMounted();
