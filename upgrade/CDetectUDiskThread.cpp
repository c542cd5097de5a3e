#include "upgrade/CDetectUDiskThread.h"

#include <event2/event.h>
#include <spdlog/spdlog.h>

#include "core/LibeventThreads.h"
#include "core/ThreadUtils.h"

namespace {
constexpr const char* kName = "CDetectUDiskThread";
}

CDetectUDiskThread* CDetectUDiskThread::getInstance() {
    // Never destroyed: its detached thread waits on the base until exit.
    static CDetectUDiskThread* instance = new CDetectUDiskThread;
    return instance;
}

void CDetectUDiskThread::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_base) {
        spdlog::error("{} event_base_new repeated call error", kName);
        return;
    }
    zelvo::enableLibeventThreads();
    m_base = event_base_new();
    if (!m_base) {
        spdlog::error("{} event_base_new error", kName);
        return;
    }
    event_base* base = m_base;
    std::thread([base] {
        zelvo::setThreadName(kName);
        // Blocks (costing nothing) while no event is due, also before the
        // disk watch has added any.
        event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
    }).detach();
    m_started = true;
}
