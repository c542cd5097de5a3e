// The host datagrams of the UDP port in turns by sender: one a turn, round
// robin, asks ahead of work for a run of turns, a sender's own in the order
// they came, and what waits bounded per sender and in all.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Backlog.h"
#include "core/UdpSenderTurns.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace udp_sender_turns_test {

using zelvo::UdpSenderTurns;

namespace {

// Command codes no host command uses, one learnt to queue work.
constexpr std::uint32_t kAsk = 0x7e0201, kWork = 0x7e0202;

// A datagram from 10.0.0.`host` of `code`, told apart by its serial (bytes 12-13).
zelvo::SUdpDatagram datagram(std::uint32_t host, std::uint32_t code, std::uint16_t serial, std::size_t size = 16) {
    zelvo::SUdpDatagram d;
    d.bytes.assign(size, 0);
    d.bytes[0] = static_cast<std::uint8_t>(code >> 8);
    d.bytes[1] = static_cast<std::uint8_t>(code >> 16);
    d.bytes[2] = static_cast<std::uint8_t>(code);
    d.bytes[3] = static_cast<std::uint8_t>(size);
    d.bytes[4] = static_cast<std::uint8_t>(size >> 8);
    d.bytes[12] = static_cast<std::uint8_t>(serial);
    d.bytes[13] = static_cast<std::uint8_t>(serial >> 8);
    d.sender.sin_family = AF_INET;
    d.sender.sin_addr.s_addr = htonl(0x0A000000u | host);
    d.sender.sin_port = htons(static_cast<std::uint16_t>(40000 + host));
    return d;
}

// "host.serial" of each datagram in the order the turns give them.
std::vector<std::string> order(UdpSenderTurns& turns) {
    std::vector<std::string> out;
    while (auto d = turns.next())
        out.push_back(std::to_string(ntohl(d->sender.sin_addr.s_addr) & 0xFFFF) + "." +
                      std::to_string(d->bytes[12] | d->bytes[13] << 8));
    return out;
}

class UdpSenderTurnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        { zelvo::ScopedBacklogCommand ask(kAsk); }
        zelvo::ScopedBacklogSender scope(zelvo::BacklogSender::forUdpHost(0x0AFFFFFF));
        zelvo::ScopedBacklogCommand command(kWork);
        zelvo::chargeBacklog(zelvo::EBacklog::QuickFiles, 1).release();
    }
};

}  // namespace

TEST_F(UdpSenderTurnsTest, SendersTakeOneTurnEachInRoundsAsksFirstAndEachSendersOwnInOrder) {
    UdpSenderTurns turns;
    // Host 1 floods work; host 2 sends one; host 3 asks twice; host 4 asks
    // behind a work of its own, which keeps its place before the ask.
    for (std::uint16_t s = 1; s <= 4; ++s) turns.add(datagram(1, kWork, s));
    turns.add(datagram(2, kWork, 1));
    turns.add(datagram(3, kAsk, 1));
    turns.add(datagram(3, kAsk, 2));
    turns.add(datagram(4, kWork, 1));
    turns.add(datagram(4, kAsk, 2));
    EXPECT_EQ(turns.senders(), 4u);
    EXPECT_EQ(order(turns), (std::vector<std::string>{"3.1", "3.2", "1.1", "2.1", "4.1", "4.2", "1.2", "1.3", "1.4"}));
    EXPECT_TRUE(turns.empty());
    EXPECT_EQ(turns.senders(), 0u) << "a sender with nothing waiting is forgotten";
    EXPECT_EQ(turns.bytes(), 0u);
}

TEST_F(UdpSenderTurnsTest, AFloodOfAsksFromManySendersLetsWorkThroughAfterARunOfAskingTurns) {
    UdpSenderTurns turns;
    constexpr std::uint32_t kAskers = 100;
    turns.add(datagram(1000, kWork, 1));
    for (std::uint32_t host = 1; host <= kAskers; ++host) turns.add(datagram(host, kAsk, 1));
    const std::vector<std::string> got = order(turns);
    ASSERT_EQ(got.size(), kAskers + 1);
    const auto at = std::find(got.begin(), got.end(), "1000.1") - got.begin();
    EXPECT_EQ(static_cast<std::size_t>(at), zelvo::TcpTurnLanes::kAskTurnsBeforeWork);
}

TEST_F(UdpSenderTurnsTest, WhatWaitsIsBoundedPerSenderAndInAllDroppingTheOldestBehindTheNext) {
    struct SCase {
        const char* name;
        std::uint32_t senders;
        std::size_t each;
        std::size_t size;
    };
    const std::vector<SCase> cases = {
        {"one sender past its bound", 1, UdpSenderTurns::kMaxPerSender + 40, 16},
        {"many senders past the count in all", 40, UdpSenderTurns::kMaxPerSender / 2 + 30, 16},
        {"large frames past the bytes in all", 4, 200, 16384},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSenderTurns turns;
        std::size_t dropped = 0;
        for (std::size_t i = 0; i < c.each; ++i)
            for (std::uint32_t host = 1; host <= c.senders; ++host)
                dropped += turns.add(datagram(host, kWork, static_cast<std::uint16_t>(i + 1), c.size));
        EXPECT_LE(turns.size(), UdpSenderTurns::kMaxDatagrams);
        EXPECT_LE(turns.bytes(), UdpSenderTurns::kMaxBytes);
        EXPECT_EQ(turns.size() + dropped, c.each * c.senders);
        EXPECT_GT(dropped, 0u);
        // Each sender's first (its turn was due) and newest are kept, in order.
        std::vector<std::vector<std::uint16_t>> serials(c.senders + 1);
        while (auto d = turns.next())
            serials[ntohl(d->sender.sin_addr.s_addr) & 0xFFFF].push_back(
                static_cast<std::uint16_t>(d->bytes[12] | d->bytes[13] << 8));
        for (std::uint32_t host = 1; host <= c.senders; ++host) {
            const auto& got = serials[host];
            ASSERT_FALSE(got.empty()) << host;
            EXPECT_LE(got.size(), UdpSenderTurns::kMaxPerSender) << host;
            EXPECT_EQ(got.front(), 1) << host;
            EXPECT_EQ(got.back(), c.each) << host;
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << host;
        }
    }
}

TEST_F(UdpSenderTurnsTest, WhenEverySenderHoldsOnlyItsNextTheNewcomerIsDropped) {
    UdpSenderTurns turns;
    for (std::uint32_t host = 1; host <= UdpSenderTurns::kMaxDatagrams; ++host)
        ASSERT_EQ(turns.add(datagram(host, kWork, 1)), 0u) << host;
    EXPECT_EQ(turns.add(datagram(UdpSenderTurns::kMaxDatagrams + 1, kWork, 1)), 1u);
    EXPECT_EQ(turns.senders(), UdpSenderTurns::kMaxDatagrams);
    EXPECT_EQ(order(turns).size(), UdpSenderTurns::kMaxDatagrams);
}

}  // namespace udp_sender_turns_test
