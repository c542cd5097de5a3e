/*
 * Receives and sends raw frames on named interfaces. The manager owns one libevent base and a map
 * of channels; each channel holds a packet socket and a persistent read event on that base. The
 * loop's thread reads a frame into the manager's shared buffer and hands it to the channel's
 * callback, while sends go straight to the socket from the calling thread. A count of running
 * loops lets the destructor wait before it frees anything.
 */
#include "web/CRawSocketManager.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/ThreadUtils.h"
#include "platform/PacketSocket.h"

// openSocket copies the whole record into m_address, a plain 20-byte array that a larger record
// would overflow.
static_assert(sizeof(sockaddr_ll) == 20, "the link-layer address record is 20 bytes");

CRawSocketChannel::CRawSocketChannel(CRawSocketManager& manager, event_base* base, const std::string& name,
                                     RawPacketCallback callback)
    : m_base(base), m_callback(std::move(callback)), m_name(name), m_manager(manager) {
    open();
}

CRawSocketChannel::~CRawSocketChannel() {
    // The event goes first: event_free takes it off the base, which must not go on watching a
    // closed descriptor.
    if (m_readEvent) event_free(m_readEvent);
    if (m_socket >= 0) ::close(m_socket);
}

void CRawSocketChannel::open() {
    openSocket();
    // A socket of -1 gives an event that never fires.
    m_readEvent = event_new(m_base, m_socket, EV_READ | EV_PERSIST, &CRawSocketChannel::onReadable, this);
    if (m_readEvent) event_add(m_readEvent, nullptr);
}

void CRawSocketChannel::openSocket() {
    m_socket = platform::openPacketSocket();
    if (m_socket < 0) {
        spdlog::error("create raw socket error\n");
        return;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    // The interface the caller names, also on a PC: unlike the FPGA link,
    // this channel has no stand-in.
    address.sll_ifindex = static_cast<int>(::if_nametoindex(m_name.c_str()));
    std::memcpy(m_address, &address, sizeof address);
    // Index 0 means the name was not found; a packet socket bound to it would receive from all
    // interfaces instead.
    if (address.sll_ifindex == 0) {
        spdlog::info("if_nametoindex() failed to obtain interface index");
        ::close(m_socket);
        m_socket = -1;
        return;
    }
    platform::addPromiscuousMembership(m_socket, static_cast<unsigned>(address.sll_ifindex));
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        spdlog::error("Raw bind error:{}, {}\n", std::strerror(error), error);
        ::close(m_socket);
        m_socket = -1;
    }
}

void CRawSocketChannel::onReadable(int fd, short, void* self) {
    auto* channel = static_cast<CRawSocketChannel*>(self);
    uint8_t* buffer = channel->m_manager.receiveBuffer();
    sockaddr_ll source{};
    // Caps the kernel's copy at the 16 bytes that packet.source keeps of the 20-byte record.
    socklen_t sourceLength = 16;
    // Reads one frame per event. The event is level-triggered, so frames still waiting bring the
    // loop back here.
    ssize_t n = ::recvfrom(fd, buffer, CRawSocketManager::kReceiveBufferBytes, 0,
                           reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n < 1) {
        const int error = errno;
        spdlog::error("rawReadCallback error:{},{}\n", std::strerror(error), error);
        return;
    }
    if (!channel->m_callback) return;
    RawPacket packet;
    packet.interface = channel->m_name;
    packet.data = buffer;
    packet.length = static_cast<int32_t>(n);
    packet.socket = fd;
    std::memcpy(packet.source, &source, sizeof packet.source);
    channel->m_callback(packet);
}

bool CRawSocketChannel::send(const uint8_t* data, size_t length) {
    ssize_t sent = ::sendto(m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(m_address), sizeof m_address);
    if (sent < 0) {
        spdlog::error("rawsocket sendto failed: {}", std::strerror(errno));
        return false;
    }
    return static_cast<size_t>(sent) == length;
}

CRawSocketManager::CRawSocketManager() {
    // Must precede event_base_new, since only a base created afterwards gets locks, and the
    // destructor breaks the loop from another thread.
    evthread_use_pthreads();
    m_base = event_base_new();
    if (!m_base) {
        spdlog::error("Could not initialize libevent!");
        return;
    }
    evthread_make_base_notifiable(m_base);
}

CRawSocketManager::~CRawSocketManager() {
    if (!m_base) return;
    {
        std::unique_lock<std::mutex> lock(m_loopMutex);
        // Repeated because event_base_dispatch clears an earlier break when it starts, so a thread
        // already counted but not yet dispatching would miss a single call. The wait releases the
        // mutex for runLoop to lower the count. Called from a packet callback, this would wait
        // forever.
        while (m_runningLoops > 0) {
            event_base_loopbreak(m_base);
            m_loopCond.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    m_channels.clear();
    event_base_free(m_base);
}

bool CRawSocketManager::openRawInterface(const std::string& name, RawPacketCallback callback) {
    if (!m_base || m_channels.count(name)) return false;
    // Stored even when its socket failed to open, so a second try with the same name returns
    // false.
    m_channels.emplace(name, std::make_unique<CRawSocketChannel>(*this, m_base, name, std::move(callback)));
    return true;
}

bool CRawSocketManager::sendRawPacket(const std::string& name, const uint8_t* data, int32_t length) {
    auto it = m_channels.find(name);
    if (it == m_channels.end() || length < 0 || (!data && length > 0)) return false;
    return it->second->send(data, static_cast<size_t>(length));
}

void CRawSocketManager::runRawSocketLoop(bool inCallingThread) {
    if (!m_base) return;
    {
        // Counted before the thread exists, so a destructor that runs right away already waits for
        // it.
        std::lock_guard<std::mutex> lock(m_loopMutex);
        ++m_runningLoops;
    }
    if (inCallingThread) {
        runLoop();
    } else {
        std::thread([this] {
            zelvo::setThreadName("CRawSocketLoop");
            runLoop();
        }).detach();
    }
}

void CRawSocketManager::runLoop() {
    event_base_dispatch(m_base);
    // Notifying under the mutex keeps the destructor from destroying the condition variable before
    // notify_all is done.
    std::lock_guard<std::mutex> lock(m_loopMutex);
    --m_runningLoops;
    m_loopCond.notify_all();
}
