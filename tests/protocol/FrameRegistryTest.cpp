/*
 * Checks the way from received bytes to a command object. The channel type decides which bytes
 * spell a class name, the registry maps that name to a creator, and the factory accepts the result
 * only if it is a CBaseFrame. An empty or unregistered name ends in a null pointer. Creators
 * registered here go into the shared registry and are not removed, so the tests use 7e names of
 * their own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/FrameWrapper.h"
#include "protocol/ArmToHostFrames.h"
#include "protocol/CBaseFrameFactory.h"
#include "protocol/CClassRegistry.h"
#include "tests/support/LogCapture.h"

namespace {

// Builds a received frame from its channel type and bytes, the two things the class name depends
// on.
FrameWrapperPtr frameOf(int channelType, std::vector<uint8_t> bytes) {
    auto frame = makeFrameWrapper(true);
    frame->channelType = channelType;
    frame->assignData(bytes.data(), bytes.size());
    return frame;
}

// An FPGA frame carries its type in byte 16, so a size of 16 or less leaves the type out.
std::vector<uint8_t> fpgaFrame(uint8_t type, size_t size = 64) {
    std::vector<uint8_t> bytes(size, 0);
    if (size > 16) bytes[16] = type;
    return bytes;
}

TEST(FrameRegistry, ClassNamesFromReceivedFrames) {
    struct Case {
        int channel;
        std::vector<uint8_t> bytes;
        const char* name;
    };
    // Host names take byte 1, byte 0, then byte 2 in lowercase hex: the main type is
    // little-endian, so 02 10 00 gives 0x1002 and the name ends in "100200". Further bytes do not
    // matter. FPGA names use byte 16 alone, which makes 17 bytes the shortest frame that gets a
    // name and 16 one too few.
    const Case cases[] = {
        {1, {0x02, 0x10, 0x00, 0x10}, "CHostToArmFrame100200"},
        {1, {0x01, 0x00, 0x00}, "CHostToArmFrame000100"},
        {1, {0x01, 0x0b, 0x00}, "CHostToArmFrame0b0100"},
        {9, {0xAB, 0xCD, 0xEF}, "CHostToArmFramecdabef"},
        {7, {0x05, 0x04, 0x02}, "CHostToArmFrame040502"},
        {2, {0x00, 0x00, 0x00}, "CHostToArmFrame000000"},
        {0, fpgaFrame(0xEE), "CFpgaToArmFrameee"},
        {6, fpgaFrame(0x0A), "CFpgaToArmFrame0a"},
        {8, fpgaFrame(0x08, 17), "CFpgaToArmFrame08"},
        // Frames too short for the bytes the name is made of get no name.
        {0, fpgaFrame(0xEE, 16), ""},
        {6, std::vector<uint8_t>(10, 0xEE), ""},
        {1, {0x02, 0x10}, ""},
        {1, {}, ""},
        // Outbound and unknown channel types.
        {10, fpgaFrame(0x0A), ""},
        {12, {0x02, 0x10, 0x00}, ""},
        {-1, {0x02, 0x10, 0x00}, ""},
        {255, {0x02, 0x10, 0x00}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CBaseFrameFactory::getFrameClassName(frameOf(c.channel, c.bytes)), c.name)
            << "channel " << c.channel << " size " << c.bytes.size();
    }
}

TEST(FrameRegistry, OutboundChannelLogsUnknownFrameTypeAndCreatesNothing) {
    // Channel 10 yields no class name even though byte 16 holds a known FPGA type, so the
    // direction of the channel outweighs the content.
    zelvotest::LogCapture log;
    EXPECT_EQ(CBaseFrameFactory::createFrame(frameOf(10, fpgaFrame(0x0A))), nullptr);
    EXPECT_TRUE(log.contains("Unknown FrameType, simulator ??"));
}

TEST(FrameRegistry, UnregisteredNameGivesNothing) {
    EXPECT_EQ(createObjectByName("CHostToArmFrame7f7f7f"), nullptr);
    EXPECT_EQ(createObjectByName(""), nullptr);
    // The bytes form a well-made name, 7f7f7f, that has no creator, so the factory has to pass the
    // registry's null on.
    EXPECT_EQ(CBaseFrameFactory::createFrame(frameOf(1, {0x7f, 0x7f, 0x7f})), nullptr);
}

TEST(FrameRegistry, BasesAndArmToHostFramesAreRegistered) {
    // The spelling counts: "00ef" is lowercase while "00F1" to "00F5" are uppercase, and each
    // object must report exactly the name it was created under.
    for (const char* name : {"CBaseFrame", "CArmToHostBaseFrame", "CArmToHostFrame00", "CArmToHostFrame00ef",
                             "CArmToHostFrame00F1", "CArmToHostFrame00F2", "CArmToHostFrame00F3",
                             "CArmToHostFrame00F4", "CArmToHostFrame00F5"}) {
        auto object = createObjectByName(name);
        ASSERT_NE(object, nullptr) << name;
        EXPECT_EQ(object->getClassName(), name);
        auto* frame = dynamic_cast<CBaseFrame*>(object.get());
        ASSERT_NE(frame, nullptr) << name;
        // These classes take part in the common frame interface without doing work of their own:
        // they accept, are ready and return no frames to send.
        EXPECT_TRUE(frame->check());
        EXPECT_TRUE(frame->ready());
        EXPECT_TRUE(frame->process().empty());
    }
}

// A command class registered the way command files do.
class TestCommand : public CBaseFrame {
public:
    using CBaseFrame::CBaseFrame;
    // Returns its own wrapper, so a test can see which frame the command was given.
    std::list<FrameWrapperPtr> process() override { return {frame()}; }
};

CObject* createFirst(std::string name) { return new CArmToHostFrame00(std::move(name)); }
CObject* createSecond(std::string name) { return new TestCommand(std::move(name)); }

TEST(FrameRegistry, LaterRegistrationReplacesTheCreator) {
    // Both creators go under one name. Were the first to win, the object would be a
    // CArmToHostFrame00 and the cast to TestCommand would fail.
    registerClassCreator("CHostToArmFrame7e0100", &createFirst);
    registerClassCreator("CHostToArmFrame7e0100", &createSecond);
    auto object = createObjectByName("CHostToArmFrame7e0100");
    ASSERT_NE(object, nullptr);
    EXPECT_NE(dynamic_cast<TestCommand*>(object.get()), nullptr);

    // The factory builds it from a frame whose bytes spell that name, and the
    // object keeps the name it was created under.
    auto frame = frameOf(1, {0x01, 0x7e, 0x00});
    auto command = CBaseFrameFactory::createFrame(frame);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->getClassName(), "CHostToArmFrame7e0100");
    EXPECT_EQ(command->frame(), nullptr);  // the wrapper is handed over by the parser
    // The factory reads the frame only to find the class; process() has a frame to return once
    // setData() has attached it.
    command->setData(frame);
    EXPECT_EQ(command->process().front(), frame);
}

TEST(FrameRegistry, NonFrameClassUnderAFrameNameIsRefused) {
    // The registry accepts any CObject, so creating by name succeeds. The type check sits in the
    // factory, which must give null here instead of a pointer of the wrong type.
    registerClassCreator("CHostToArmFrame7e0200", [](std::string name) -> CObject* { return new CObject(name); });
    EXPECT_NE(createObjectByName("CHostToArmFrame7e0200"), nullptr);
    EXPECT_EQ(CBaseFrameFactory::createFrame(frameOf(1, {0x02, 0x7e, 0x00})), nullptr);
}

}  // namespace
