/*
 * Pins down the frame wrapper: its starting values, its generated id, how it takes over and frees
 * data, and the texts that describe it in logs. The data tests fill a wrapper and read it back
 * through bufferSize and bytes(). The text tests compare whole strings, so spelling and spacing
 * are part of what is fixed, odd ones included.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/FrameWrapper.h"

namespace {

TEST(FrameWrapper, FreshWrapperHasDefaults) {
    // With false the id stays empty; the next test passes true and gets a generated one.
    auto w = makeFrameWrapper(false);
    EXPECT_EQ(w->descriptor, 0);
    for (uint8_t b : w->peer) EXPECT_EQ(b, 0);
    // Both types start at -1, which has a text of its own in the tables below, because 0 is
    // already a real channel and control type.
    EXPECT_EQ(w->channelType, -1);
    EXPECT_EQ(w->controlType, -1);
    EXPECT_EQ(w->queueHint, 1);
    EXPECT_EQ(w->time, 0);
    EXPECT_EQ(w->tm, 0);
    EXPECT_EQ(w->interval, 0u);
    EXPECT_EQ(w->slot, 0);
    EXPECT_EQ(w->boardType, 0);
    EXPECT_EQ(w->chipIdx, 0);
    EXPECT_TRUE(w->id.empty());
    EXPECT_EQ(w->data, nullptr);
    EXPECT_EQ(w->bufferSize, 0);
    EXPECT_EQ(w->lanSendEnable, 1);
    EXPECT_TRUE(w->debug.empty());
}

TEST(FrameWrapper, IdsAreDistinctUppercaseUuidTexts) {
    auto a = makeFrameWrapper(true);
    auto b = makeFrameWrapper(true);
    // Only uppercase hex digits are accepted. The groups of 8, 4, 4, 4 and 12 digits plus four
    // dashes make the 36 characters.
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    EXPECT_EQ(a->id.size(), 36u);
    EXPECT_TRUE(std::regex_match(a->id, form)) << a->id;
    EXPECT_TRUE(std::regex_match(b->id, form)) << b->id;
    EXPECT_NE(a->id, b->id);
}

TEST(FrameWrapper, DataIsCopiedWithExactSize) {
    auto w = makeFrameWrapper();
    const uint8_t src[] = {1, 2, 3, 4, 5};
    w->assignData(src, sizeof src);
    ASSERT_EQ(w->bufferSize, 5);
    ASSERT_EQ(w->bytes().size(), 5u);
    EXPECT_EQ(w->bytes()[4], 5);
    // Null with length 0 is a valid way to empty a wrapper, and the 5 bytes held before must be
    // gone.
    w->assignData(nullptr, 0);
    EXPECT_EQ(w->bufferSize, 0);
    EXPECT_TRUE(w->bytes().empty());
    // A wrapper that never reached a shared pointer is freed by the same deleter.
    auto* raw = new _stFrameWrapper(true);
    raw->allocData(100);
    releaseFrameWrapper(raw);
    // Releasing null must do nothing, so callers need no check of their own.
    releaseFrameWrapper(nullptr);
}

TEST(FrameWrapper, ToStringFormatsEveryField) {
    auto w = makeFrameWrapper();
    // A fixed id replaces the generated one, since the whole text could not be predicted
    // otherwise.
    w->id = "ID";
    w->allocData(20);
    w->channelType = FrameChannelType_ATH_LAN;
    w->controlType = FrameControlType_TRANSPARENT_RCV;
    w->tm = 7;
    w->time = 123;
    w->interval = 5;
    w->boardType = Board_Main;
    w->slot = 240;
    w->chipIdx = 3;
    w->debug = "dbg";
    // The types appear as names while slot and chipIdx are plain numbers. The two spaces after the
    // time value belong to the expected text.
    EXPECT_EQ(frameWrapperToString(w),
              "info : ID bufferSize 20 channelType FrameChannelType_ATH_LAN controlType "
              "FrameControlType_TRANSPARENT_RCV tm 7 time 123  interval 5 boardType Board_Main slot 240 chipIdx 3 "
              "debug: dbg");
}

TEST(FrameWrapper, ToStringCutsOnlyTheFormattedPart) {
    auto w = makeFrameWrapper();
    w->id = std::string(2000, 'x');
    w->debug = std::string(1500, 'd');
    std::string text = frameWrapperToString(w);
    // The id alone exceeds the limit, so the part before the debug text is cut to 1023 characters.
    // The 8 characters of " debug: " and all 1500 of the debug text follow uncut, which makes
    // 2531.
    EXPECT_EQ(text.size(), 1023u + 8u + 1500u);
    EXPECT_EQ(text.substr(1023, 8), " debug: ");
    EXPECT_EQ(text.substr(1031), w->debug);
}

// The values 255 and -1 have their own names, while their neighbours 256, 20 and -2 fall through
// to the placeholder text.
TEST(FrameWrapper, ChannelTypeTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "FrameChannelType_FTA_SPI"},     {1, "FrameChannelType_HTA_LAN"},
        {2, "FrameChannelType_HTA_USB"},     {3, "FrameChannelType_HTA_RS232"},
        {4, "FrameChannelType_PowerTA_UART"}, {5, "FrameChannelType_FATA_RS232"},
        {6, "FrameChannelType_FTA_LAN"},     {7, "FrameChannelType_MMCTA_UART"},
        {8, "FrameChannelType_MMVTA_UART"},  {9, "FrameChannelType_FMTA_UART"},
        {10, "FrameChannelType_ATF_SPI"},    {11, "FrameChannelType_ATF_LAN"},
        {12, "FrameChannelType_ATH_LAN"},    {13, "FrameChannelType_ATH_USB"},
        {14, "FrameChannelType_ATH_RS232"},  {15, "FrameChannelType_ATPower_UART"},
        {16, "FrameChannelType_ATFA_RS232"}, {17, "FrameChannelType_ATMMC_UART"},
        {18, "FrameChannelType_ATMMV_UART"}, {19, "FrameChannelType_ATFM_UART"},
        {255, "FrameChannelType_COMPOSITE"}, {-1, "FrameChannelType_UNKNOW"},
        {20, "channelType_XXXXXXXXXXXXXXXX"}, {-2, "channelType_XXXXXXXXXXXXXXXX"},
        {256, "channelType_XXXXXXXXXXXXXXXX"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(frameChannelTypeEnumToString(value), text) << value;
}

// Only -1 counts as the unknown type; another negative value such as -7 gets the same placeholder
// as 5, the first value past the end.
TEST(FrameWrapper, ControlTypeTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "FrameControlType_UPGRADE_ATFA_RS232"}, {1, "FrameControlType_UPGRADE_ATPower_UART"},
        {2, "FrameControlType_DETECTRCV_AUTOMATIC"}, {3, "FrameControlType_TRANSPARENT_RCV"},
        {4, "FrameControlType_INTERRUPT_RCV"},       {-1, "FrameControlType_UNKNOWN"},
        {5, "FrameControlType_XXXXX"},               {-7, "FrameControlType_XXXXX"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(frameControlTypeEnumToString(value), text) << value;
}

// Only the low byte is looked up, so -1 becomes 255 and reads as broadcast, and 0x1F0 becomes 240.
// Gaps between known values, such as 25, 26 and 100, give the placeholder, and 28 and 30 share one
// name.
TEST(FrameWrapper, BoardTypeTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "Board_Invalid"},
        {16, "Board_DVIx4In"},
        {24, "Board_MixVideoBoardIn"},
        {25, "boardType_XXXXXXXXXXXXXXXX"},
        {26, "boardType_XXXXXXXXXXXXXXXX"},
        {28, "Board_12GSDIx2In"},
        {30, "Board_12GSDIx2In"},
        {37, "EBoard_HDMI2.0_AIn"},
        {38, "EBoard_DP1.2_AIn"},
        {132, "Board_RJ45x20Netport"},
        {154, "Board_FIBERx6_2x1GOUT"},
        {176, "Board_HDMI2p0Out"},
        {192, "Board_PreViewOut"},
        {240, "Board_Main"},
        {0x1F0, "Board_Main"},  // only the low 8 bits count
        {241, "Board_Back"},
        {248, "Board_FrontPanel"},
        {255, "Board_broadcast"},
        {-1, "Board_broadcast"},
        {100, "boardType_XXXXXXXXXXXXXXXX"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(boardTypeEnumToString(value), text) << value;
}

}  // namespace
