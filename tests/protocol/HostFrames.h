#pragma once
// Builders of host frames for the protocol tests: a 16- or 48-byte header,
// the length, and the checksum byte as a host writes it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/FrameWrapper.h"
#include "protocol/CAES.h"

namespace hostframes {

struct Header {
    uint16_t mainType = 0x0402;
    uint8_t subCmd = 0x05;
    uint16_t position = 0;  // bytes 5-6
    uint16_t target = 0;    // bytes 7-8
    uint8_t flags = 0x04;   // byte 9: answer wanted
    uint16_t serial = 0x1234;
    bool checksum = true;                    // bit 7 of byte 11 and the sum
    std::vector<int> bitmapPositions{};      // 48-byte header: addressed positions
};

inline uint8_t byteSum(const std::vector<uint8_t>& b) {
    uint8_t s = 0;
    for (uint8_t v : b) s = static_cast<uint8_t>(s + v);
    return s;
}

// Writes length and checksum into a frame whose other bytes are final.
inline void seal(std::vector<uint8_t>& f, bool checksum = true) {
    f[3] = static_cast<uint8_t>(f.size() & 0xff);
    f[4] = static_cast<uint8_t>(f.size() >> 8);
    f[11] = 0;
    if (checksum) f[11] = static_cast<uint8_t>((byteSum(f) & 0x7f) | 0x80);
}

inline std::vector<uint8_t> frame(const Header& h, const std::vector<uint8_t>& payload = {}) {
    const size_t headerLength = (h.flags & 0x01) ? 48 : 16;
    std::vector<uint8_t> f(headerLength, 0);
    f[0] = static_cast<uint8_t>(h.mainType & 0xff);
    f[1] = static_cast<uint8_t>(h.mainType >> 8);
    f[2] = h.subCmd;
    f[5] = static_cast<uint8_t>(h.position & 0xff);
    f[6] = static_cast<uint8_t>(h.position >> 8);
    f[7] = static_cast<uint8_t>(h.target & 0xff);
    f[8] = static_cast<uint8_t>(h.target >> 8);
    f[9] = h.flags;
    f[12] = static_cast<uint8_t>(h.serial & 0xff);
    f[13] = static_cast<uint8_t>(h.serial >> 8);
    for (int p : h.bitmapPositions) f[16 + p / 8] |= static_cast<uint8_t>(1u << (p % 8));
    f.insert(f.end(), payload.begin(), payload.end());
    seal(f, h.checksum);
    return f;
}

// A payload filled out with zeros to the size of its command's record.
inline std::vector<uint8_t> padded(std::vector<uint8_t> payload, size_t size) {
    if (payload.size() < size) payload.resize(size, 0);
    return payload;
}

// A host command by its code (main type, then sub-command: 0x00a101) with a
// checksum; the header asks for no immediate answer.
inline std::vector<uint8_t> command(uint32_t code, const std::vector<uint8_t>& payload = {},
                                    uint16_t serial = 0x0201) {
    Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0;
    h.serial = serial;
    return frame(h, payload);
}

// The same, its header asking for the immediate answer.
inline std::vector<uint8_t> asking(uint32_t code, const std::vector<uint8_t>& payload = {},
                                   uint16_t serial = 0x0201) {
    std::vector<uint8_t> f = command(code, payload, serial);
    f[9] = 0x04;
    seal(f);
    return f;
}

// One part of a split command: header with bit 7 of byte 9, then the
// sub-header (S bytes: S, -, total, -, count, index, padding) and the data.
inline std::vector<uint8_t> splitPart(Header h, uint16_t total, uint16_t count, uint16_t index,
                                      const std::vector<uint8_t>& data, uint16_t subHeaderLength = 12) {
    h.flags |= 0x80;
    std::vector<uint8_t> sub(subHeaderLength, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        if (at + 1 < sub.size()) zelvo::putLe16(sub, at, v);  // a short sub-header keeps what fits
    };
    put16(0, subHeaderLength);
    put16(4, total);
    put16(8, count);
    put16(10, index);
    sub.insert(sub.end(), data.begin(), data.end());
    return frame(h, sub);
}

// A protected frame (AES, bit 3 of byte 9): `clear` bytes as sent, then
// `secret` encrypted with its check byte (the sum of the secret bytes before
// it) as the last byte. `encrypt` false sends the secret plain.
inline std::vector<uint8_t> protectedFrame(uint16_t mainType, const std::vector<uint8_t>& clear,
                                           std::vector<uint8_t> secret, bool encrypt = true, bool goodCheck = true) {
    secret.back() = static_cast<uint8_t>(byteSum(std::vector<uint8_t>(secret.begin(), secret.end() - 1)) +
                                         (goodCheck ? 0 : 1));
    if (encrypt) CAES().Aes(secret.data(), static_cast<int>(secret.size()));
    Header h;
    h.mainType = mainType;
    h.subCmd = 0;
    h.flags = encrypt ? 0x0C : 0x04;
    std::vector<uint8_t> payload = clear;
    payload.insert(payload.end(), secret.begin(), secret.end());
    return frame(h, payload);
}

inline FrameWrapperPtr wrap(const std::vector<uint8_t>& bytes, int32_t channelType = FrameChannelType_HTA_LAN,
                            uint64_t connection = 0x1111) {
    auto w = makeFrameWrapper(true);
    w->channelType = channelType;
    w->setPeer(connection);
    w->assignData(bytes.data(), bytes.size());
    return w;
}

inline std::vector<uint8_t> bytesOf(const FrameWrapperPtr& w) {
    auto s = std::as_const(*w).bytes();
    return {s.begin(), s.end()};
}

}  // namespace hostframes
