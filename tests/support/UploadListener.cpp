#include "tests/support/UploadListener.h"

namespace zelvotest {

namespace {

constexpr size_t kUploadHeader = 32;

uint16_t u16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Registration as a host (peer 255) that takes the active uploads; the
// immediate answer is asked for.
Bytes registration() { return hexBytes("82 00 00 15 00 00 00 00 00 04 00 00 01 00 00 00 FF 00 00 00 01"); }

// The registration itself is not answered: the network-state request sent
// behind it is, once the service has handled both (frames of one link are
// handled in order).

}  // namespace

UploadListener::UploadListener(int port) {
    if (!m_client.connect(port) || !m_client.send(registration()) || !m_client.send(kNetworkStateRequest)) return;
    m_reader = std::thread([this] { readLoop(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_registered; });
}

UploadListener::~UploadListener() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    if (m_reader.joinable()) m_reader.join();
}

void UploadListener::readLoop() {
    Bytes pending;
    Bytes joined;  // the pieces of a block so far
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
        }
        const Bytes more = m_client.receiveFor(std::chrono::milliseconds(50));
        // A closed connection returns at once: do not spin on it.
        if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pending.insert(pending.end(), more.begin(), more.end());
        while (pending.size() >= 5) {
            if (networkStateAt(pending) == 0) {
                pending.erase(pending.begin(), pending.begin() + long(kNetworkStateAnswerSize));
                std::lock_guard<std::mutex> lock(m_mutex);
                m_registered = true;
                m_changed.notify_all();
                continue;
            }
            const size_t length = u16At(pending, 3);
            if (length < 5) return;  // not a frame of ours: the stream is lost
            if (pending.size() < length) break;
            const Bytes frame(pending.begin(), pending.begin() + long(length));
            pending.erase(pending.begin(), pending.begin() + long(length));
            // Active uploads (0x00F8) carry a block after their header; the
            // frame that closes a report carries none. A block longer than
            // one frame comes in pieces (count at 20, index at 22), joined.
            if (frame.size() <= kUploadHeader || u16At(frame, 0) != 0x00F8) continue;
            const size_t count = u16At(frame, 20), index = u16At(frame, 22);
            if (index == 0) joined.clear();
            if (index != 0 && joined.empty()) continue;  // its start was lost
            joined.insert(joined.end(), frame.begin() + kUploadHeader, frame.end());
            if (index + 1 < count) continue;
            Bytes whole;
            whole.swap(joined);
            if (whole.size() < 8) continue;
            UploadedBlock block;
            block.code = u16At(whole, 4);
            block.bytes = std::move(whole);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blocks.push_back(std::move(block));
            m_changed.notify_all();
        }
    }
}

size_t UploadListener::mark() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks.size();
}

std::vector<UploadedBlock> UploadListener::blocks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
}

UploadedBlock UploadListener::waitFor(uint16_t code, size_t since, const std::function<bool(const Bytes&)>& accept,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t next = since;
    for (;;) {
        for (; next < m_blocks.size(); ++next) {
            const UploadedBlock& b = m_blocks[next];
            if (b.code == code && (!accept || accept(b.bytes))) return b;
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && next == m_blocks.size()) return {};
    }
}

}  // namespace zelvotest
