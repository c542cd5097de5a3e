#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TcpFrameCutter.h"

using zelvo::cutTcpFrames;
using zelvo::ETcpCut;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes heartbeat(std::uint8_t tail = 0) { return {0x99, 0x99, 0x00, 0x08, tail, tail, tail, tail}; }

// A host frame whose length field (bytes 3-4, little-endian) says `length`;
// `actual` bytes are produced (defaults to `length`).
Bytes cutterFrame(std::size_t length, std::size_t actual = SIZE_MAX, std::uint8_t fill = 0x11) {
    Bytes b(actual == SIZE_MAX ? length : actual, fill);
    if (b.size() >= 5) {
        b[0] = 0x02;
        b[3] = static_cast<std::uint8_t>(length & 0xFF);
        b[4] = static_cast<std::uint8_t>(length >> 8);
    }
    return b;
}

Bytes skipBlock(std::size_t size) {
    Bytes b(size, 0x55);
    b[0] = 0xAA;
    b[1] = 0x44;
    return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string describe(const Bytes& in, std::size_t* consumed, bool* dropAll) {
    std::string out;
    auto r = cutTcpFrames(in, [&](ETcpCut kind, std::span<const std::uint8_t> piece) {
        switch (kind) {
        case ETcpCut::Heartbeat: out += "H" + std::to_string(piece.size()) + " "; break;
        case ETcpCut::SkipBlock: out += "S" + std::to_string(piece.size()) + " "; break;
        case ETcpCut::Frame: out += "F" + std::to_string(piece.size()) + " "; break;
        }
    });
    *consumed = r.consumed;
    *dropAll = r.dropAll;
    return out;
}

struct Case {
    const char* name;
    Bytes input;
    std::string pieces;
    std::size_t consumed;
    bool dropAll;
};

}  // namespace

TEST(TcpFrameCutter, CutsHeartbeatsSkipBlocksAndFramesAsTheyCome) {
    Bytes shortAa44 = cutterFrame(16);
    shortAa44[0] = 0xAA;
    shortAa44[1] = 0x44;
    const std::vector<Case> cases = {
        {"heartbeat with four other bytes", heartbeat(0x44), "H8 ", 8, false},
        {"heartbeat still short", Bytes{0x99, 0x99, 0x00, 0x08, 0, 0, 0}, "", 0, false},
        {"two frames in one read", joined({cutterFrame(16), cutterFrame(20)}), "F16 F20 ", 36, false},
        {"frame waits for its tail", cutterFrame(20, 18), "", 0, false},
        {"fewer than 16 bytes wait", Bytes(15, 0x01), "", 0, false},
        {"length 15 drops everything", cutterFrame(15, 16), "", 0, true},
        {"length 16385 drops everything", cutterFrame(16385, 16), "", 0, true},
        {"largest frame", cutterFrame(16384), "F16384 ", 16384, false},
        {"262-byte AA 44 block vanishes", joined({skipBlock(262), heartbeat()}), "S262 H8 ", 270, false},
        // With fewer than 262 bytes the same prefix is an ordinary frame header.
        {"short AA 44 is a frame header", shortAa44, "F16 ", 16, false},
        {"frame, heartbeat, then a partial frame", joined({cutterFrame(16), heartbeat(), cutterFrame(40, 20)}), "F16 H8 ", 24, false},
        {"bad length after good frames keeps what was cut", joined({cutterFrame(16), cutterFrame(9, 16)}), "F16 ", 16, true},
    };
    for (const auto& c : cases) {
        std::size_t consumed = 0;
        bool dropAll = false;
        EXPECT_EQ(describe(c.input, &consumed, &dropAll), c.pieces) << c.name;
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(dropAll, c.dropAll) << c.name;
    }
}

TEST(TcpFrameCutter, AFrameHeldBackStaysBufferedWithWhatFollows) {
    const Bytes in = joined({heartbeat(), cutterFrame(16), heartbeat(1), cutterFrame(20), heartbeat(2)});
    std::string cut;
    int asked = 0;
    auto r = cutTcpFrames(
        in,
        [&](ETcpCut kind, std::span<const std::uint8_t> piece) {
            cut += (kind == ETcpCut::Frame ? "F" : "H") + std::to_string(piece.size()) + " ";
        },
        [&] { return ++asked == 2; });
    // Heartbeats before the held frame are still answered; the held frame
    // and everything behind it stay for the next cut.
    EXPECT_EQ(cut, "H8 F16 H8 ");
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.dropAll);
    EXPECT_EQ(r.consumed, 8u + 16u + 8u);
}
