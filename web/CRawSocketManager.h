#pragma once
// Whole Ethernet frames on named network interfaces through packet sockets,
// each interface with a receive callback, all served by one libevent loop of
// the manager's own. Interfaces are opened before the loop runs; channels are
// never closed while the manager lives. Promiscuous mode is a membership of
// the channel's socket, so it ends with the socket.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct event;
struct event_base;

struct RawPacket {
    std::string interface;
    const uint8_t* data = nullptr;  // valid during the callback only
    int32_t length = 0;
    int32_t socket = -1;
    uint8_t source[16] = {};  // first 16 bytes of the link-layer source address record
};

using RawPacketCallback = std::function<void(const RawPacket&)>;

class CRawSocketManager;

class CRawSocketChannel {
public:
    CRawSocketChannel(CRawSocketManager& manager, event_base* base, const std::string& name,
                      RawPacketCallback callback);
    ~CRawSocketChannel();
    CRawSocketChannel(const CRawSocketChannel&) = delete;
    CRawSocketChannel& operator=(const CRawSocketChannel&) = delete;

    // One frame on the interface; false (and logged) when it was not sent whole.
    bool send(const uint8_t* data, size_t length);
    int socket() const { return m_socket; }

private:
    void open();
    void openSocket();
    static void onReadable(int fd, short events, void* self);

    int m_socket = -1;
    event* m_readEvent = nullptr;
    event_base* m_base = nullptr;
    uint8_t m_address[20] = {};  // sockaddr_ll for bind and send
    RawPacketCallback m_callback;
    std::string m_name;
    CRawSocketManager& m_manager;
};

class CRawSocketManager {
public:
    static constexpr size_t kReceiveBufferBytes = 3456;

    CRawSocketManager();
    // Ends a running loop and waits for it before freeing the channels.
    ~CRawSocketManager();
    CRawSocketManager(const CRawSocketManager&) = delete;
    CRawSocketManager& operator=(const CRawSocketManager&) = delete;

    // False when the name is open already or there is no event base; true
    // otherwise, also when the interface could not be opened (logged).
    bool openRawInterface(const std::string& name, RawPacketCallback callback);
    // False when the interface was never opened or the frame was not sent.
    bool sendRawPacket(const std::string& name, const uint8_t* data, int32_t length);
    // Runs the loop in the calling thread until no event is left, or on a
    // detached thread of its own.
    void runRawSocketLoop(bool inCallingThread);

    // The receive buffer all channels share; used on the loop's thread only.
    uint8_t* receiveBuffer() { return m_receiveBuffer; }

private:
    void runLoop();

    event_base* m_base = nullptr;
    std::map<std::string, std::unique_ptr<CRawSocketChannel>> m_channels;
    uint8_t m_receiveBuffer[kReceiveBufferBytes] = {};

    std::mutex m_loopMutex;
    std::condition_variable m_loopCond;
    int m_runningLoops = 0;
};
