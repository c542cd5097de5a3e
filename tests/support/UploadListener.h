#pragma once
// A host connection that registers for active uploads (command 0x008200 with
// flag bit 0) and keeps every data block the service reports on it, in
// arrival order, read by a thread of its own; the connection heartbeats as
// every TcpHostClient does, so a long wait does not idle it out. Tests wait
// for the block they expect, counting only blocks that came after a mark so
// that an earlier report of the same block cannot answer. Also: the block
// read of one data block on any connection. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/HostClient.h"

namespace zelvotest {

// One reported data block: its code and its bytes (from the 0xABABABAB
// mark), joined from the frames a long block came in.
struct UploadedBlock {
    uint16_t code = 0;
    Bytes bytes;
};

class UploadListener {
public:
    // Connects to the service's TCP port and registers; check registered().
    explicit UploadListener(int port);
    ~UploadListener();
    UploadListener(const UploadListener&) = delete;
    UploadListener& operator=(const UploadListener&) = delete;

    bool registered() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registered;
    }
    // How many blocks have come so far (a mark for waitFor).
    size_t mark() const;
    std::vector<UploadedBlock> blocks() const;
    // The first block of `code` after `since` for which `accept` holds;
    // empty bytes after the time-out.
    UploadedBlock waitFor(uint16_t code, size_t since, const std::function<bool(const Bytes&)>& accept = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    void readLoop();

    TcpHostClient m_client;
    bool m_registered = false;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<UploadedBlock> m_blocks;
    bool m_stop = false;
    std::thread m_reader;
};


}  // namespace zelvotest
