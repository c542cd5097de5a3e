// The receiving-card stand-in: the description file's ports and cards as the
// library calls give them, fields at their offsets, edits seen by the next
// pass, and files it cannot use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/RcvCardFileLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Each test writes a JSON description, asks the library for the port count, which makes it read
// the file, and then checks ports and card records through the library's calls. A description
// written without a new port count call leaves the previous one in force.
class RcvCardFileLibraryTest : public ::testing::Test {
protected:
    void describe(const std::string& json) { zelvotest::writeFile(platform::RcvCardFileLibrary::descriptionFile(), json); }
    // The record of a card, or null when it does not answer.
    const SRcvCardInfo* card(int32_t port, int32_t index) {
        // A negative result means that no card answers at this port and index, and becomes null so
        // that tests can compare against nullptr.
        const void* record = nullptr;
        if (library.VekReceiverDetectOneFast(0, port, index, &record) < 0) return nullptr;
        return static_cast<const SRcvCardInfo*>(record);
    }

    // Members are constructed in this order and destroyed in reverse, so the temporary root is
    // there before the library and outlives it.
    zelvotest::TempRoot root;
    zelvotest::LogCapture log{spdlog::level::info};
    platform::RcvCardFileLibrary library;
};

TEST_F(RcvCardFileLibraryTest, WithoutTheFileOneDeviceWithoutPorts) {
    EXPECT_EQ(library.VekGetDeviceCounts(), 1);
    EXPECT_EQ(library.VekProcessorVGetPortCount(0, 1), 0);
    SRcvPortMark mark;
    // With a port count of 0, even index 0 is past the end and gives a negative result.
    EXPECT_LT(library.VekProcessorVGetPortMarkByAbsPortIndex(0, 0, &mark), 0);
    EXPECT_EQ(card(0, 0), nullptr);
}

TEST_F(RcvCardFileLibraryTest, PortsAndCardsOfTheFile) {
    // The second port has no "cards" key and still counts as a port.
    describe(R"({"ports":[
        {"boardId":3,"boardType":5,"interfaceId":0,"cards":[
            {"model":77,"voltage":5.25,"powerStatus":68,"bSmokeDetected":true,"fan2Speed":1200,
             "lurrinDoorLockStatus":1,"errorPackets":4294967295},
            {"recvIndex":-1,"temperature":-3.5}]},
        {"boardId":3,"boardType":5,"interfaceId":1}]})");
    ASSERT_EQ(library.VekProcessorVGetPortCount(0, 1), 2);
    SRcvPortMark mark;
    ASSERT_EQ(library.VekProcessorVGetPortMarkByAbsPortIndex(0, 1, &mark), 0);
    EXPECT_EQ(mark.boardId, 3);
    EXPECT_EQ(mark.boardType, 5);
    EXPECT_EQ(mark.interfaceId, 1);
    int32_t index = -1;
    // Both ports share board 3, so the interface id alone tells them apart: {3, 1} is the second
    // port, index 1. No port has board 5, so {5, 3} fails.
    EXPECT_EQ(library.VekProcessorVGetAbsPortIndexByPortMark(0, SRcvPortKey{3, 1}, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_LT(library.VekProcessorVGetAbsPortIndexByPortMark(0, SRcvPortKey{5, 3}, &index), 0);

    const SRcvCardInfo* first = card(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->recvIndex(), 0u) << "the position by default";
    EXPECT_EQ(first->model(), 77);
    EXPECT_FLOAT_EQ(first->read<float>(112), 5.25f);
    // 0x44 is the 68 given as powerStatus.
    EXPECT_EQ(first->bytes[136], 0x44);
    EXPECT_EQ(first->bytes[128], 1);
    EXPECT_EQ(first->read<uint16_t>(256), 1200);
    EXPECT_EQ(first->bytes[6244], 1);
    EXPECT_EQ(first->read<uint32_t>(160), 0xFFFFFFFFu);
    const SRcvCardInfo* second = card(0, 1);
    ASSERT_NE(second, nullptr);
    // The given -1 replaces the default position 1 and wraps to the largest 32-bit value.
    EXPECT_EQ(second->recvIndex(), 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(second->read<float>(92), -3.5f);
    EXPECT_EQ(card(0, 2), nullptr) << "the list ends the port";
    // Port 1 exists without cards and port 2 is past the last port; the caller gets null for both.
    EXPECT_EQ(card(1, 0), nullptr);
    EXPECT_EQ(card(2, 0), nullptr);
    // Every byte not described is zero.
    SRcvCardInfo expected;
    expected.write(RcvCard_recvIndex, 0xFFFFFFFFu);
    expected.write(RcvCard_temperature, -3.5f);
    // Comparing the whole record also catches a value written at a wrong offset.
    EXPECT_EQ(second->bytes, expected.bytes);
}

TEST_F(RcvCardFileLibraryTest, AnEditIsSeenAtTheNextPass) {
    // An empty object is still a card that answers.
    describe(R"({"ports":[{"cards":[{},{},{}]},{"cards":[{},{}]}]})");
    ASSERT_EQ(library.VekProcessorVGetPortCount(0, 1), 2);
    EXPECT_NE(card(0, 2), nullptr);
    describe(R"({"ports":[{"cards":[{},{}]},{"cards":[{},{}]}]})");
    EXPECT_NE(card(0, 2), nullptr) << "read again only where a pass begins";
    // This call begins the new pass; without it the next check would still find the third card.
    ASSERT_EQ(library.VekProcessorVGetPortCount(0, 1), 2);
    EXPECT_EQ(card(0, 2), nullptr);
    // A removed file gives no ports at the next pass, instead of keeping the last ones read.
    std::filesystem::remove(platform::RcvCardFileLibrary::descriptionFile());
    EXPECT_EQ(library.VekGetDeviceCounts(), 1);
    EXPECT_EQ(library.VekProcessorVGetPortCount(0, 1), 0);
}

TEST_F(RcvCardFileLibraryTest, WhatTheFileCannotSayIsLoggedAndLeftOut) {
    // A file unusable as a whole gives 0 ports; a bad key costs only itself, so the port and its
    // card remain.
    struct Case {
        const char* name;
        const char* json;
        int32_t ports;
        const char* warning;
    } cases[] = {
        {"not JSON", "{\"ports\":[", 0, "does not parse"},
        {"no port list", "{\"port\":[]}", 0, "has no \"ports\" list"},
        {"unknown key", R"({"ports":[{"cards":[{"colour":1}]}]})", 1, "card 0 has the unknown key \"colour\""},
        {"a text value", R"({"ports":[{"cards":[{"model":"x"}]}]})", 1, "card 0 key \"model\" is not a number"},
        {"a boolean for a number", R"({"ports":[{"cards":[{"voltage":true}]}]})", 1,
         "card 0 key \"voltage\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one capture, so earlier warnings must go before the count of exactly one
        // below.
        log.clear();
        describe(c.json);
        EXPECT_EQ(library.VekProcessorVGetPortCount(0, 1), c.ports);
        EXPECT_EQ(log.find(c.warning, spdlog::level::warn).size(), 1u);
        if (c.ports > 0) {
            const SRcvCardInfo* only = card(0, 0);
            ASSERT_NE(only, nullptr);
            // The rejected value leaves zeros: true for voltage does not become 1.0, though
            // bSmokeDetected accepts true. The default recvIndex is also 0 here, as the card is at
            // position 0.
            EXPECT_EQ(only->bytes, SRcvCardInfo{}.bytes);
        }
    }
}

}  // namespace
