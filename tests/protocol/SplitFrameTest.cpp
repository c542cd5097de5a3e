/*
 * Checks the byte checksum and the assembler that joins split frames, using hand-built parts fed
 * in one at a time. addPart() returns true only for the part that completes a set, and leaves the
 * joined frame in that part's own wrapper. Between calls the assembler holds unfinished sets per
 * source, which the tests observe through storedPartCount() and sourceCount(). Parts must arrive
 * in index order, and the announced total is the summed length of the whole parts, headers
 * included.
 */
#include <functional>
#include <gtest/gtest.h>

#include <thread>

#include "protocol/CSplitFrameAssembler.h"
#include "protocol/FrameChecksum.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/LogCapture.h"

using namespace hostframes;

namespace {

// Counts up from first, so lost or swapped bytes show in a comparison: data(5, 0x10) gives 0x10 to
// 0x14.
std::vector<uint8_t> data(size_t n, uint8_t first) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(first + i);
    return d;
}

// Three parts whose data are 5, 7 and 3 bytes; each part is 16 + 12 + data.
struct ThreeParts {
    Header h;
    std::vector<uint8_t> d0 = data(5, 0x10), d1 = data(7, 0x40), d2 = data(3, 0x70);
    // Counts whole parts: 33 + 35 + 31 = 99. The joined frame has a single header and is only 16 +
    // 15 = 31 bytes long.
    uint16_t total = static_cast<uint16_t>(3 * 28 + 5 + 7 + 3);
    std::vector<uint8_t> part(uint16_t index) const {
        const auto& d = index == 0 ? d0 : index == 1 ? d1 : d2;
        return splitPart(h, total, 3, index, d);
    }
};

}  // namespace

TEST(CalcChecksum, SumsTheHalfOpenRangeAndRefusesBadRanges) {
    const uint8_t bytes[] = {0x80, 0x90, 0x01, 0x02};
    zelvotest::LogCapture log;
    EXPECT_EQ(calcChecksum(bytes, 0, 4), 0x13);  // 0x113 taken to 8 bits
    // An empty range is a valid request whose sum is 0, so it must not log an error.
    EXPECT_EQ(calcChecksum(bytes, 2, 2), 0);
    EXPECT_FALSE(log.contains("param error"));
    const std::function<int()> badRanges[] = {
        [&] { return calcChecksum(bytes, 3, 2); },
        [&] { return calcChecksum(nullptr, 0, 2); },
        [&] { return calcChecksum(bytes, -1, 2); },
        [&] { return calcChecksum(std::span<const uint8_t>(bytes, 4), 0, 5); },
    };
    // A refusal returns 0 just as an empty sum does, so only the log line tells them apart. A new
    // capture per range keeps an earlier message from passing for a later one.
    for (std::size_t i = 0; i < std::size(badRanges); ++i) {
        zelvotest::LogCapture refused;
        EXPECT_EQ(badRanges[i](), 0) << i;
        EXPECT_TRUE(refused.contains("calcChecksum: param error")) << i;
    }
}

TEST(SplitFrameAssembler, JoinsThreePartsInOrderIntoOneCheckedFrame) {
    ThreeParts set;
    CSplitFrameAssembler assembler;
    auto w0 = wrap(set.part(0)), w1 = wrap(set.part(1)), w2 = wrap(set.part(2));
    EXPECT_FALSE(assembler.addPart(w0));
    EXPECT_FALSE(assembler.addPart(w1));
    ASSERT_TRUE(assembler.addPart(w2));

    auto joined = bytesOf(w2);
    ASSERT_EQ(joined.size(), 16u + 5 + 7 + 3);
    // Bytes 3 and 4 hold the length, low byte first, and must now say 31 instead of the last
    // part's own length.
    EXPECT_EQ(joined[3] | (joined[4] << 8), static_cast<int>(joined.size()));
    // Bit 7 of byte 9 marks a split part; the joined frame loses it and keeps the rest of the
    // byte.
    EXPECT_EQ(joined[9] & 0x80, 0);
    EXPECT_EQ(joined[9], 0x04);
    std::vector<uint8_t> payload(joined.begin() + 16, joined.end());
    std::vector<uint8_t> expected = set.d0;
    expected.insert(expected.end(), set.d1.begin(), set.d1.end());
    expected.insert(expected.end(), set.d2.begin(), set.d2.end());
    EXPECT_EQ(payload, expected);
    // A fresh byte 11: the whole byte sum with bit 7 set.
    auto zeroed = joined;
    // Byte 11 lies inside the summed range, so it counts as 0 while the sum is formed.
    zeroed[11] = 0;
    EXPECT_EQ(joined[11], byteSum(zeroed) | 0x80);
    EXPECT_EQ(assembler.sourceCount(), 0u);
}

TEST(SplitFrameAssembler, KeepsAPlainByte11WhenTheLastPartHadNoChecksumFlag) {
    // Parts are checked whatever bit 7 says; the joined byte 11 is only
    // recomputed when the completing part had bit 7 set.
    ThreeParts set;
    auto last = set.part(2);
    last[11] &= 0x7f;
    // This is the last part's own value, which the joined frame carries on although its bytes
    // differ from that part's.
    const uint8_t kept = last[11];
    CSplitFrameAssembler assembler;
    assembler.addPart(wrap(set.part(0)));
    assembler.addPart(wrap(set.part(1)));
    auto w2 = wrap(last);
    ASSERT_TRUE(assembler.addPart(w2));
    EXPECT_EQ(bytesOf(w2)[11], kept);
}

TEST(SplitFrameAssembler, OutOfOrderOrForeignPartsRestartTheSet) {
    ThreeParts set;
    {
        // 0, 2, 1: part 2 discards part 0, then part 1 discards part 2.
        CSplitFrameAssembler a;
        // Stays in a variable because storedPartCount() finds the set through a wrapper of the
        // same source.
        auto probe = wrap(set.part(0));
        EXPECT_FALSE(a.addPart(probe));
        EXPECT_FALSE(a.addPart(wrap(set.part(2))));
        EXPECT_EQ(a.storedPartCount(*probe), 1u);
        EXPECT_FALSE(a.addPart(wrap(set.part(1))));
        EXPECT_EQ(a.storedPartCount(*probe), 1u);
    }
    {
        // A part of another main type starts a new set with itself.
        CSplitFrameAssembler a;
        a.addPart(wrap(set.part(0)));
        a.addPart(wrap(set.part(1)));
        ThreeParts other;
        // part() reads the header when it is called, so this change reaches every part built from
        // other.
        other.h.mainType = 0x0403;
        auto foreign = wrap(other.part(0));
        EXPECT_FALSE(a.addPart(foreign));
        EXPECT_EQ(a.storedPartCount(*foreign), 1u);
        EXPECT_FALSE(a.addPart(wrap(other.part(1))));
        EXPECT_TRUE(a.addPart(wrap(other.part(2))));
    }
}

TEST(SplitFrameAssembler, KeepsSourcesApart) {
    ThreeParts set;
    ThreeParts other;
    // Different first data make a mix-up visible: byte 16 of a joined frame is the first data byte
    // of part 0.
    other.d0 = data(5, 0xa0);
    CSplitFrameAssembler a;
    const uint64_t connA = 0xA, connB = 0xB;
    EXPECT_FALSE(a.addPart(wrap(set.part(0), FrameChannelType_HTA_LAN, connA)));
    EXPECT_FALSE(a.addPart(wrap(other.part(0), FrameChannelType_HTA_LAN, connB)));
    EXPECT_FALSE(a.addPart(wrap(set.part(1), FrameChannelType_HTA_LAN, connA)));
    EXPECT_FALSE(a.addPart(wrap(other.part(1), FrameChannelType_HTA_LAN, connB)));
    auto lastB = wrap(other.part(2), FrameChannelType_HTA_LAN, connB);
    auto lastA = wrap(set.part(2), FrameChannelType_HTA_LAN, connA);
    // B finishes first although A started first; completing one set must leave the other whole.
    ASSERT_TRUE(a.addPart(lastB));
    ASSERT_TRUE(a.addPart(lastA));
    EXPECT_EQ(bytesOf(lastA)[16], 0x10);
    EXPECT_EQ(bytesOf(lastB)[16], 0xa0);
}

TEST(SplitFrameAssembler, LengthsThatDoNotAddUpToTotalDiscardTheSet) {
    ThreeParts set;
    // Announces 100 bytes for parts that sum to 99. After two parts the sum is 68, still below the
    // total, so the mismatch only shows with the last part.
    set.total = static_cast<uint16_t>(set.total + 1);
    CSplitFrameAssembler a;
    zelvotest::LogCapture log;
    auto w0 = wrap(set.part(0));
    a.addPart(w0);
    a.addPart(wrap(set.part(1)));
    EXPECT_FALSE(a.addPart(wrap(set.part(2))));
    EXPECT_TRUE(log.contains("channel:FrameChannelType_HTA_LAN data length mismatch"));
    EXPECT_EQ(a.storedPartCount(*w0), 0u);
}

// Each case gives one part to a fresh assembler, so a stored count of 0 means that this part was
// refused and not merely left waiting for others.
TEST(SplitFrameAssembler, DropsMalformedPartsWithoutReadingPastThem) {
    ThreeParts set;
    auto badChecksum = set.part(0);
    badChecksum[11] ^= 0x01;
    auto longerThanSent = set.part(0);
    longerThanSent.pop_back();  // length field now exceeds the bytes
    auto shortSubHeader = splitPart(set.h, 40, 1, 0, {}, 2);  // fields 4-11 missing
    auto subHeaderPastEnd = set.part(0);
    subHeaderPastEnd[16] = 200;  // S beyond the part
    // Sealed again after the edit, so that the sub-header length is what gets the part refused.
    seal(subHeaderPastEnd);
    // Indexes start at 0, so a set of one part has index 0 only.
    auto indexBeyondCount = splitPart(set.h, 30, 1, 1, data(2, 0));
    auto zeroCount = splitPart(set.h, 30, 0, 0, data(2, 0));
    // One byte follows the 16-byte header, too few for a sub-header, while bit 7 of byte 9 still
    // claims a split part.
    std::vector<uint8_t> tiny(17, 0);
    tiny[9] = 0x80;
    seal(tiny);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {{"bad checksum", badChecksum},       {"length field past the end", longerThanSent},
                 {"sub-header cut short", shortSubHeader}, {"S past the end", subHeaderPastEnd},
                 {"index beyond count", indexBeyondCount}, {"count zero", zeroCount},
                 {"shorter than a header and sub-header", tiny}};
    for (const auto& c : cases) {
        CSplitFrameAssembler a;
        auto w = wrap(c.bytes);
        EXPECT_FALSE(a.addPart(w)) << c.what;
        EXPECT_EQ(a.storedPartCount(*w), 0u) << c.what;
    }
}

TEST(SplitFrameAssembler, PartsWithDifferentSubHeadersJoinWithoutOverrun) {
    // A short first part and a longer sub-header in the last one: each part's
    // data is taken from its own start.
    Header h;
    // The total is a field inside the parts, so they are first built with 0 to learn their sizes
    // (29 + 40 = 69) and then built again with the sum.
    auto p0 = splitPart(h, 0, 2, 0, data(1, 0x11), 12);
    auto p1 = splitPart(h, 0, 2, 1, data(4, 0x21), 20);
    const uint16_t total = static_cast<uint16_t>(p0.size() + p1.size());
    p0 = splitPart(h, total, 2, 0, data(1, 0x11), 12);
    p1 = splitPart(h, total, 2, 1, data(4, 0x21), 20);
    CSplitFrameAssembler a;
    EXPECT_FALSE(a.addPart(wrap(p0)));
    auto w = wrap(p1);
    ASSERT_TRUE(a.addPart(w));
    auto joined = bytesOf(w);
    // Cutting the last part at the first one's 12-byte sub-header would put 8 sub-header bytes
    // into the data.
    EXPECT_EQ(std::vector<uint8_t>(joined.begin() + 16, joined.end()),
              (std::vector<uint8_t>{0x11, 0x21, 0x22, 0x23, 0x24}));
}

TEST(SplitFrameAssembler, StaysBoundedInSourcesAndTime) {
    ThreeParts set;
    {
        CSplitFrameAssembler a(std::chrono::seconds(10), 4);
        // Ten sources compete for four places, so connections 7 to 10 remain.
        for (uint64_t conn = 1; conn <= 10; ++conn) a.addPart(wrap(set.part(0), FrameChannelType_HTA_LAN, conn));
        EXPECT_EQ(a.sourceCount(), 4u);
        // The newest sources are the ones kept.
        EXPECT_EQ(a.storedPartCount(*wrap(set.part(0), FrameChannelType_HTA_LAN, 10)), 1u);
        EXPECT_EQ(a.storedPartCount(*wrap(set.part(0), FrameChannelType_HTA_LAN, 1)), 0u);
    }
    {
        CSplitFrameAssembler a(std::chrono::milliseconds(20));
        auto first = wrap(set.part(0), FrameChannelType_HTA_LAN, 1);
        a.addPart(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // Expiry shows when a part from another source arrives: the 20 ms limit has passed for
        // connection 1, and only connection 2 is left.
        a.addPart(wrap(set.part(0), FrameChannelType_HTA_LAN, 2));
        EXPECT_EQ(a.storedPartCount(*first), 0u);
        EXPECT_EQ(a.sourceCount(), 1u);
    }
    {
        // Parts that already exceed their announced total are not kept.
        Header h;
        CSplitFrameAssembler a;
        zelvotest::LogCapture log;
        // This part alone is 16 + 12 + 30 = 58 bytes against a total of 40, so it is refused
        // although four more parts are announced.
        auto p0 = wrap(splitPart(h, 40, 5, 0, data(30, 0)));
        EXPECT_FALSE(a.addPart(p0));
        EXPECT_EQ(a.storedPartCount(*p0), 0u);
    }
}
