#include "core/SelfMessager.h"
#include "core/LogRateLimit.h"

namespace selfmessager_detail {

zelvo::ReaderWriterGate& busGate() {
    // Never destroyed: publishers and owners may still use it during exit.
    static zelvo::ReaderWriterGate* gate = new zelvo::ReaderWriterGate();
    return *gate;
}

bool Liveness::enterCall() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_active) return false;
    m_callers.push_back(std::this_thread::get_id());
    return true;
}

void Liveness::leaveCall() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_callers.begin(), m_callers.end(), std::this_thread::get_id());
    if (it != m_callers.end()) m_callers.erase(it);
    m_idle.notify_all();
}

void Liveness::retire() {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_active = false;
    // A callback that unsubscribes itself must not wait for its own return.
    m_idle.wait(lock, [&] {
        return std::all_of(m_callers.begin(), m_callers.end(), [&](std::thread::id id) { return id == self; });
    });
}

void logCallbackFailure(const std::string& topic, const char* what) {
    ZELVO_LOG_LIMITED(spdlog::level::err, "SelfMessager: subscriber of {} failed: {}", topic, what);
}

}  // namespace selfmessager_detail
