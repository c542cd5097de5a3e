#include "core/SelfMessager.h"

namespace selfmessager_detail {

Gate& Gate::instance() {
    // Never destroyed: publishers and owners may still use it during exit.
    static Gate* gate = new Gate();
    return *gate;
}

void Gate::enterReader() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_readerCond.wait(lock, [this] { return m_writerCount == 0; });
    ++m_activeReaders;
}

void Gate::leaveReader() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_activeReaders;
    if (m_activeReaders == 0 && m_writerCount > 0) m_writerCond.notify_one();
}

void Gate::enterWriter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_writerCount;
    m_writerCond.wait(lock, [this] { return m_activeReaders == 0 && !m_writerActive; });
    m_writerActive = true;
}

void Gate::leaveWriter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_writerCount;
    m_writerActive = false;
    if (m_writerCount == 0) {
        m_readerCond.notify_all();
    } else {
        m_writerCond.notify_one();
    }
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
    spdlog::error("SelfMessager: subscriber of {} failed: {}", topic, what);
}

}  // namespace selfmessager_detail
