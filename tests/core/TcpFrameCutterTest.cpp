#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/TcpFrameCutter.h"
#include "tests/support/HostStreamBytes.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_frame_cutter_test {

using zelvo::cutTcpFrames;
using zelvo::ETcpCut;

namespace {

using Bytes = zelvotest::hoststream::Bytes;
using zelvotest::hoststream::frame;
using zelvotest::hoststream::heartbeat;
using zelvotest::hoststream::joined;
using zelvotest::hoststream::skipBlock;

std::string describe(const Bytes& in, std::size_t* consumed, std::optional<std::size_t>* badLength) {
    std::string out;
    auto r = cutTcpFrames(in, [&](ETcpCut kind, std::span<const std::uint8_t> piece) {
        switch (kind) {
        case ETcpCut::Heartbeat: out += "H" + std::to_string(piece.size()) + " "; break;
        case ETcpCut::SkipBlock: out += "S" + std::to_string(piece.size()) + " "; break;
        case ETcpCut::Frame: out += "F" + std::to_string(piece.size()) + " "; break;
        }
    });
    *consumed = r.consumed;
    *badLength = r.badLength;
    return out;
}

struct Case {
    const char* name;
    Bytes input;
    std::string pieces;
    std::size_t consumed;
    std::optional<std::size_t> badLength;
};

}  // namespace

TEST(TcpFrameCutter, CutsHeartbeatsSkipBlocksAndFramesAsTheyCome) {
    // Every rule cuts only at a piece's own end: bytes inside a piece (a
    // frame's body, a block, a frame with a bad length) are never read as
    // pieces of their own. A bad length stops the cut for good.
    const Bytes block = skipBlock(262);
    Bytes hidden = frame(16484, 0x11, 16484 + 16);
    std::copy_n(heartbeat().begin(), 8, hidden.begin() + 16384);
    const std::vector<Case> cases = {
        {"heartbeat with four other bytes", heartbeat(0x44), "H8 ", 8, {}},
        {"heartbeat still short", Bytes{0x99, 0x99, 0x00, 0x08, 0, 0, 0}, "", 0, {}},
        {"two frames in one read", joined({frame(16), frame(20)}), "F16 F20 ", 36, {}},
        {"frame waits for its tail", frame(20, 0x11, 18), "", 0, {}},
        {"fewer than 16 bytes wait", Bytes(15, 0x01), "", 0, {}},
        {"length 15", frame(15, 0x11, 16), "", 0, 15},
        {"length 0", frame(0, 0x11, 16), "", 0, 0},
        {"length 16385", frame(16385, 0x11, 16), "", 0, 16385},
        {"a heartbeat inside an oversize frame is not cut", hidden, "", 0, 16484},
        {"largest frame", frame(16384), "F16384 ", 16384, {}},
        {"a heartbeat inside a frame's body is not cut", joined({[] {
             Bytes f = frame(40);
             std::copy_n(heartbeat().begin(), 8, f.begin() + 16);
             return f;
         }()}),
         "F40 ", 40, {}},
        {"262-byte AA 44 block vanishes", joined({block, heartbeat()}), "S262 H8 ", 270, {}},
        // No host frame starts AA 44: a block cut short by a read waits for
        // the rest, so its tail is never read as frames.
        {"AA 44 block not all here yet", Bytes(block.begin(), block.begin() + 100), "", 0, {}},
        {"AA 44 start whose bytes 3-4 read as a length of 16", [] {
             Bytes b = skipBlock(40);
             b[3] = 16;
             b[4] = 0;
             return b;
         }(),
         "", 0, {}},
        {"frame, heartbeat, then a partial frame", joined({frame(16), heartbeat(), frame(40, 0x11, 20)}), "F16 H8 ", 24, {}},
        {"bad length after good frames keeps what was cut", joined({frame(16), frame(9, 0x11, 16)}), "F16 ", 16, 9},
    };
    for (const auto& c : cases) {
        std::size_t consumed = 0;
        std::optional<std::size_t> badLength;
        EXPECT_EQ(describe(c.input, &consumed, &badLength), c.pieces) << c.name;
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(badLength, c.badLength) << c.name;
    }
}

TEST(TcpFrameCutter, AFrameHeldBackStaysBufferedWithWhatFollows) {
    const Bytes in = joined({heartbeat(), frame(16), heartbeat(1), frame(20), heartbeat(2)});
    std::string cut;
    int asked = 0;
    auto r = cutTcpFrames(
        in,
        [&](ETcpCut kind, std::span<const std::uint8_t> piece) {
            cut += (kind == ETcpCut::Frame ? "F" : "H") + std::to_string(piece.size()) + " ";
        },
        [&](std::span<const std::uint8_t> frame) {
            EXPECT_EQ(frame.size(), asked == 0 ? 16u : 20u) << "asked about another frame";
            return ++asked == 2;
        });
    // Heartbeats before the held frame are still answered; the held frame
    // and everything behind it stay for the next cut.
    EXPECT_EQ(cut, "H8 F16 H8 ");
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.badLength);
    EXPECT_EQ(r.consumed, 8u + 16u + 8u);
}

TEST(TcpFrameCutter, EveryStartOfAPieceStatesWhatTheCutMakesOfTheWholeOrNothing) {
    // A stalled start is judged by what it will be once whole: each prefix
    // of a piece names the kind and length the cut gives the whole piece,
    // or nothing while the bytes cannot tell (then only a frame's length
    // field is not whole yet).
    Bytes looksLikeABeat = frame(20);
    looksLikeABeat[0] = 0x99;
    looksLikeABeat[1] = 0x99;
    looksLikeABeat[2] = 0x00;
    Bytes startsAA = frame(300);
    startsAA[0] = 0xAA;
    const std::vector<Bytes> pieces = {heartbeat(7), skipBlock(262), frame(16), frame(16384),
                                       looksLikeABeat, startsAA};
    for (const Bytes& piece : pieces) {
        ETcpCut kind{};
        std::size_t length = 0;
        cutTcpFrames(piece, [&](ETcpCut k, std::span<const std::uint8_t> p) {
            kind = k;
            length = p.size();
        });
        ASSERT_EQ(length, piece.size());
        for (std::size_t n = 1; n < piece.size(); ++n) {
            const auto start = zelvo::tcpPieceStart(std::span<const std::uint8_t>(piece.data(), n));
            if (!start) {
                EXPECT_LT(n, 5u) << "piece of " << piece.size() << ", " << n << " bytes";
                EXPECT_NE(kind == ETcpCut::Heartbeat && n >= 4, true);
                continue;
            }
            EXPECT_EQ(start->kind, kind) << "piece of " << piece.size() << ", " << n << " bytes";
            EXPECT_EQ(start->length, piece.size()) << "piece of " << piece.size() << ", " << n << " bytes";
        }
    }
    // A length no frame has is stated as it stands.
    const auto bad = zelvo::tcpPieceStart(frame(9, 0x11, 6));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->kind, ETcpCut::Frame);
    EXPECT_EQ(bad->length, 9u);
}

}  // namespace tcp_frame_cutter_test
