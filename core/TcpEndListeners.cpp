/*
 * Keeps one process-wide list of callbacks and calls them with the handle of a connection that
 * ended.
 */
#include "core/TcpEndListeners.h"

#include <mutex>
#include <vector>

namespace zelvo {

namespace {

struct STcpEndListeners {
    std::mutex mutex;
    std::vector<std::function<void(TcpClientHandle)>> listeners;
};
STcpEndListeners& tcpEndListeners() {
    static STcpEndListeners listeners;
    return listeners;
}

}  // namespace

void addTcpEndListener(std::function<void(TcpClientHandle)> listener) {
    STcpEndListeners& all = tcpEndListeners();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.listeners.push_back(std::move(listener));
}

void tellTcpEnd(TcpClientHandle handle) {
    STcpEndListeners& all = tcpEndListeners();
    std::vector<std::function<void(TcpClientHandle)>> listeners;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        // Copied so that the calls run unlocked: a listener may add another without deadlock, and
        // the new one hears from the next end on.
        listeners = all.listeners;
    }
    for (const auto& listener : listeners) listener(handle);
}

}  // namespace zelvo
