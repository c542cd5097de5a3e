#pragma once
// The raw Ethernet link to the FPGA on "eth2": a link-layer socket whose
// frames carry a fixed 32-byte Ethernet header. Frames addressed to the
// service become wrappers of channel type 6 for the frame dispatcher; frames
// to send (channel type 11) already begin with the header copied out by
// `getLanFrameHeader`.
//
// One instance for the service (`getInstance`). The main loop opens the link
// and adds its read event (core/FpgaLinkSetup.h); frames are read on the main
// thread and sent from the LAN output thread. Where the interface is missing
// (always on a PC) the link is unusable: no socket, no read event, one log
// line.
#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/FrameWrapper.h"

class CFpgaRawLink {
public:
    static constexpr size_t kHeaderSize = 32;
    static constexpr size_t kReceiveSize = 3456;
    static constexpr const char* kInterface = "eth2";

    static CFpgaRawLink& getInstance();

    CFpgaRawLink() = default;
    ~CFpgaRawLink();
    CFpgaRawLink(const CFpgaRawLink&) = delete;
    CFpgaRawLink& operator=(const CFpgaRawLink&) = delete;

    // Opens a promiscuous packet socket bound to the interface and fills
    // `address` (family AF_PACKET, protocol ETH_P_ALL, the interface index).
    // The descriptor, or -1 after the failure's log line.
    static int createRawSocket(const std::string& interfaceName, sockaddr_ll& address);

    // Loop set-up: creates the socket on the interface and fills the header
    // template. False, after one log line, when the link is unusable.
    bool open(const std::string& interfaceName = kInterface);
    // The same with a socket opened elsewhere (a stand-in such as one end of a
    // socketpair), which the link then owns; frames go out on it without a
    // destination address.
    bool adoptSocket(int fd);
    // Closes the socket.
    void close();

    // Copies the 32-byte header template (all zero until the loop set-up).
    void getLanFrameHeader(uint8_t* out) const;
    int descriptor() const;
    bool usable() const { return descriptor() >= 0; }

    // Receives one frame from `fd` (the socket or a duplicate of it; main
    // thread, on the read event).
    void rawReadCallback(int fd);

    // Sends one frame that begins with its 32-byte header. False (logged) on
    // failure; false without a log when the link is unusable.
    bool sendFrame(const uint8_t* data, size_t len);

private:
    void fillLanFrameHeader();

    mutable std::mutex m_mutex;  // descriptor, address and template; not held while sending
    int m_fd = -1;
    sockaddr_ll m_address{};
    bool m_sendWithAddress = false;
    uint8_t m_header[kHeaderSize] = {};
    uint8_t m_receive[kReceiveSize] = {};
};

// The FPGA end of the output path: channel type 11 goes out on the raw link
// (when the wrapper's LAN send enable is not 0), 10 over SPI
// (`CSpi::SendDataToFpga`); any other channel type does nothing. Called by the
// output threads.
void sendDataToFPGA(const FrameWrapperPtr& wrapper);
