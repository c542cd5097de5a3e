#pragma once
// The record every frame travels in, received or sent, and the texts of the
// three enumerations that logs print for it. A wrapper is always created on
// the heap and held by a shared pointer (makeFrameWrapper); the parsers,
// handlers, output queues and links pass that pointer around. A wrapper is not
// synchronised: whoever holds it last before it is queued may change it.
#include <cstddef>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/Backlog.h"
#include "core/BoardType.h"

// Link and direction of a frame: 0-9 received, 10-19 to send.
enum EFrameChannelType : int32_t {
    FrameChannelType_UNKNOW = -1,
    FrameChannelType_FTA_SPI = 0,
    FrameChannelType_HTA_LAN = 1,
    FrameChannelType_HTA_USB = 2,
    FrameChannelType_HTA_RS232 = 3,
    FrameChannelType_PowerTA_UART = 4,
    FrameChannelType_FATA_RS232 = 5,
    FrameChannelType_FTA_LAN = 6,
    FrameChannelType_MMCTA_UART = 7,
    FrameChannelType_MMVTA_UART = 8,
    FrameChannelType_FMTA_UART = 9,
    FrameChannelType_ATF_SPI = 10,
    FrameChannelType_ATF_LAN = 11,
    FrameChannelType_ATH_LAN = 12,
    FrameChannelType_ATH_USB = 13,
    FrameChannelType_ATH_RS232 = 14,
    FrameChannelType_ATPower_UART = 15,
    FrameChannelType_ATFA_RS232 = 16,
    FrameChannelType_ATMMC_UART = 17,
    FrameChannelType_ATMMV_UART = 18,
    FrameChannelType_ATFM_UART = 19,
    FrameChannelType_COMPOSITE = 255,
};

// Special handling of a frame on output.
enum EFrameControlType : int32_t {
    FrameControlType_UNKNOWN = -1,
    FrameControlType_UPGRADE_ATFA_RS232 = 0,
    FrameControlType_UPGRADE_ATPower_UART = 1,
    FrameControlType_DETECTRCV_AUTOMATIC = 2,
    FrameControlType_TRANSPARENT_RCV = 3,
    FrameControlType_INTERRUPT_RCV = 4,
};

struct _stFrameWrapper {
    // All defaults; with `withId` a fresh random id is filled in.
    explicit _stFrameWrapper(bool withId = false);
    _stFrameWrapper(const _stFrameWrapper&) = delete;
    _stFrameWrapper& operator=(const _stFrameWrapper&) = delete;

    // Link descriptor: the UDP socket, serial line or raw socket; 0 for TCP and SPI.
    int64_t descriptor = 0;
    // TCP: the connection handle in the first 8 bytes; UDP: the sender's
    // sockaddr_in as the socket layer gives it; raw Ethernet: the first 16
    // bytes of the sender's link-layer address.
    uint8_t peer[16] = {};
    int32_t channelType = FrameChannelType_UNKNOW;
    int32_t controlType = FrameControlType_UNKNOWN;
    // Position in the output queue; 4 puts a frame at the front of the raw
    // Ethernet queue.
    int32_t queueHint = 1;
    int64_t time = 0;       // microseconds since the dispatcher started, stamped on output
    int64_t tm = 0;         // output sequence number, stamped on output
    uint32_t interval = 0;  // milliseconds to wait after the previous send of the thread
    uint16_t slot = 0;
    uint8_t boardType = Board_Invalid;
    uint8_t chipIdx = 0;
    std::string id;
    std::unique_ptr<uint8_t[]> data;  // exactly bufferSize bytes
    int64_t bufferSize = 0;
    int32_t lanSendEnable = 1;  // a raw Ethernet frame is sent only when not 0
    std::string debug;
    // While the wrapper waits for an FPGA link: its share of that backlog,
    // released once it is written (OutputLinks::sendData) or freed.
    zelvo::BacklogCharge charge;

    // Replaces the data by a copy of `size` bytes.
    void assignData(const void* src, size_t size);
    // Replaces the data by `size` zero bytes.
    void allocData(size_t size);
    std::span<const uint8_t> bytes() const;
    std::span<uint8_t> bytes();

    // Copy / read the peer field as a value of type T (sockaddr_in, a handle).
    template <typename T>
    void setPeer(const T& value) {
        static_assert(sizeof(T) <= sizeof(peer));
        std::memset(peer, 0, sizeof peer);
        std::memcpy(peer, &value, sizeof(T));
    }
    template <typename T>
    T peerAs() const {
        static_assert(sizeof(T) <= sizeof(peer));
        T value;
        std::memcpy(&value, peer, sizeof(T));
        return value;
    }
};

using FrameWrapperPtr = std::shared_ptr<_stFrameWrapper>;

// The memory a queued wrapper holds: its data, its texts and the records
// around it (the wrapper, its output frame, their shared counts).
std::size_t wrapperFootprint(const _stFrameWrapper& wrapper);

// Who sent a received frame: its descriptor, then its peer field (one TCP
// connection, one UDP sender, one serial line).
using FrameSourceKey = std::array<uint8_t, sizeof(int64_t) + 16>;
FrameSourceKey frameSourceKey(const _stFrameWrapper& wrapper);

// The deleter of every shared wrapper: frees the data, clears the fields and
// deletes the record. Also for a wrapper that never reached a shared pointer.
void releaseFrameWrapper(_stFrameWrapper* wrapper);

// A new wrapper held by a shared pointer whose deleter is releaseFrameWrapper.
FrameWrapperPtr makeFrameWrapper(bool withId = false);

// "info : <id> bufferSize ..." cut at 1023 characters, then " debug: " and the
// debug text in full.
std::string frameWrapperToString(const _stFrameWrapper& wrapper);
std::string frameWrapperToString(const FrameWrapperPtr& wrapper);

std::string frameChannelTypeEnumToString(int32_t value);
std::string frameControlTypeEnumToString(int32_t value);
// Uses only the low 8 bits of the value.
std::string boardTypeEnumToString(int32_t value);
