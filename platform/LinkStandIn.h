#pragma once
// Stands in for a link this machine lacks (SPI, raw Ethernet on "eth2", the
// serial lines, a host connection): it accepts every write and counts frames
// and bytes, so that senders behave as on the device and tests can see that
// something left. Thread-safe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class LinkStandIn {
public:
    explicit LinkStandIn(std::string name);

    // Takes one frame of `size` bytes.
    void accept(std::size_t size);

    const std::string& name() const { return m_name; }
    uint64_t frames() const { return m_frames.load(); }
    uint64_t bytes() const { return m_bytes.load(); }

private:
    std::string m_name;
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_bytes{0};
};

}  // namespace platform
