/*
 * Carries frames between the service and the FPGA over a link-layer socket. open() or
 * adoptSocket() installs a descriptor and the header template; after that rawReadCallback()
 * filters incoming frames, strips their header and dispatches them, while sendDataToFPGA() routes
 * outgoing wrappers by channel type to this link, the emulated FPGA or SPI. The mutex covers the
 * descriptor, send address and template, and is held through a send. The receive buffer has no
 * lock, so reads must stay on one thread.
 */
#include "core/CFpgaRawLink.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ByteReader.h"
#include "core/CSpi.h"
#include "platform/EmulatedFpga.h"
#include "platform/PacketSocket.h"
#include "platform/SpiPort.h"

namespace {

constexpr uint8_t kFpgaAddress[6] = {0x30, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint8_t kServiceAddress[6] = {0x40, 0x22, 0x33, 0x44, 0x55, 0x66};
// Bytes of the link-layer address passed to bind and sendto.
constexpr socklen_t kAddressLength = 20;

// Compares the destination address, the first six bytes of an Ethernet frame. A promiscuous socket
// also delivers traffic meant for others, which this check drops.
bool addressedToService(const uint8_t* frame, size_t size) {
    zelvo::ByteReader reader(frame, size);
    for (uint8_t expected : kServiceAddress)
        if (reader.u8() != expected) return false;
    return reader.ok();
}

}  // namespace

// Allocated once and never deleted, so a thread still sending while the process exits does not
// meet a destroyed mutex.
CFpgaRawLink& CFpgaRawLink::getInstance() {
    static CFpgaRawLink* instance = new CFpgaRawLink();
    return *instance;
}

CFpgaRawLink::~CFpgaRawLink() { close(); }

int CFpgaRawLink::createRawSocket(const std::string& interfaceName, sockaddr_ll& address) {
    const int fd = platform::openPacketSocket();
    if (fd < 0) {
        spdlog::error("create raw socket error\n");
        return -1;
    }
    platform::setPromiscuous(fd, interfaceName);

    address = sockaddr_ll{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(platform::interfaceIndex(interfaceName));
    // Index 0 means there is no such interface. It must not reach bind, where a packet socket
    // takes 0 as every interface.
    if (address.sll_ifindex == 0) {
        spdlog::info("if_nametoindex() failed to obtain interface index");
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), kAddressLength) < 0) {
        // errno is saved before logging and closing, since either call may change it.
        const int err = errno;
        spdlog::error("Raw bind error:{}, {}\n", std::strerror(err), err);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CFpgaRawLink::open(const std::string& interfaceName) {
    // An earlier socket is closed first; otherwise storing the new descriptor would leak it.
    close();
    sockaddr_ll address{};
    const int fd = createRawSocket(interfaceName, address);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = fd;
        m_address = address;
        m_sendWithAddress = true;
    }
    // The template is filled even when no socket was made, so frames built for the emulated FPGA
    // carry a proper header too.
    fillLanFrameHeader();
    if (fd < 0) {
        spdlog::warn("CFpgaRawLink/open: raw Ethernet link on {} unusable{}", interfaceName,
                     platform::fpgaIsEmulated() ? "; its frames go to the emulated FPGA" : "");
    }
    return fd >= 0;
}

// A negative descriptor leaves the link closed and returns false.
bool CFpgaRawLink::adoptSocket(int fd) {
    close();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = fd;
        m_address = sockaddr_ll{};
        m_sendWithAddress = false;
    }
    fillLanFrameHeader();
    return fd >= 0;
}

void CFpgaRawLink::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) ::close(m_fd);
    // Resetting to -1 makes a second close harmless; without it, a number reused by another file
    // could be closed.
    m_fd = -1;
}

// Bytes 0 to 5 hold the destination, 6 to 11 the source and 12 to 13 the type field 0x0A00; the
// remaining 18 of the 32 bytes stay zero.
void CFpgaRawLink::fillLanFrameHeader() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(m_header, 0, sizeof m_header);
    std::memcpy(m_header, kFpgaAddress, 6);
    std::memcpy(m_header + 6, kServiceAddress, 6);
    m_header[12] = 0x0A;
    m_header[13] = 0x00;
}

// The caller's buffer must have room for kHeaderSize bytes.
void CFpgaRawLink::getLanFrameHeader(uint8_t* out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(out, m_header, kHeaderSize);
}

// A snapshot only: the socket may be closed right after, which is why sendFrame checks m_fd again
// under its own lock.
int CFpgaRawLink::descriptor() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd;
}

void CFpgaRawLink::rawReadCallback(int fd) {
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, m_receive, sizeof m_receive, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 1) {
        const int err = errno;
        spdlog::error("rawReadCallback error:{},{}\n", std::strerror(err), err);
        return;
    }
    const size_t size = static_cast<size_t>(received);
    // A frame of exactly 32 bytes has no payload and is dropped; one of 60 bytes passes on 28.
    if (size <= kHeaderSize || !addressedToService(m_receive, size)) return;

    auto wrapper = makeFrameWrapper(true);
    // Records the link's own descriptor, because fd may be a duplicate of it.
    wrapper->descriptor = descriptor();
    std::memcpy(wrapper->peer, &from, sizeof wrapper->peer);
    wrapper->channelType = FrameChannelType_FTA_LAN;
    wrapper->assignData(m_receive + kHeaderSize, size - kHeaderSize);
    dispatchFpgaFrame(wrapper);
}

bool CFpgaRawLink::sendFrame(const uint8_t* data, size_t len) {
    // Held while sending so that the loop clean-up cannot close the socket
    // (and the number be reused) under a send.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) return false;
    // An opened socket sends to the stored address, which carries the interface index; an adopted
    // one, such as a socketpair end, is already connected and uses plain send.
    const ssize_t sent =
        m_sendWithAddress
            ? ::sendto(m_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&m_address), kAddressLength)
            : ::send(m_fd, data, len, 0);
    if (sent < 0) {
        spdlog::error("rawsocket sendto failed: {}", std::strerror(errno));
        return false;
    }
    return true;
}

void sendDataToFPGA(const FrameWrapperPtr& wrapper) {
    if (!wrapper) return;
    // The text of a wrapper costs more than its write: built only when logged.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("CLibevent/sendDataToFPGA {}", frameWrapperToString(wrapper));
    const auto bytes = wrapper->bytes();
    switch (wrapper->channelType) {
    case FrameChannelType_ATF_LAN: {
        spdlog::debug("sendDataToFPGA size = {} FrameChannelType_ATF_LAN", wrapper->bufferSize);
        if (wrapper->lanSendEnable == 0) return;
        CFpgaRawLink& link = CFpgaRawLink::getInstance();
        // The emulated FPGA gets the frame only when the link has no socket. A send that fails on
        // a usable link is logged by sendFrame and not repeated.
        if (link.usable())
            link.sendFrame(bytes.data(), bytes.size());
        else if (platform::fpgaIsEmulated())
            platform::EmulatedFpga::instance().writeLanFrame(bytes.data(), bytes.size());
        break;
    }
    // Capping at UINT32_MAX keeps the cast from wrapping: a size of 4294967306 would otherwise
    // arrive as 10.
    case FrameChannelType_ATF_SPI:
        spdlog::debug("sendDataToFPGA size = {} FrameChannelType_ATF_SPI", wrapper->bufferSize);
        // The whole size, not its low 16 bits: an oversized frame is refused,
        // never cut.
        CSpi::getInstance()->SendDataToFpga(bytes.data(),
                                            static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX)));
        break;
    default: break;
    }
}
