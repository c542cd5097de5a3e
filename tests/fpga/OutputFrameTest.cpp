// The output frame kinds: what they answer, how they pick heads and
// supersede composite groups, and how serial and fast frames send.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "fpga/CCompostieBaseFrame.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputParallelFrame.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "tests/fpga/OutputTestSupport.h"

using namespace outputtest;

namespace {

// Wraps a single wrapper in a raw frame and sets its tm by hand. These tests never pass through
// the output manager, so nothing else numbers the frames; the head-picking tests below depend on
// the tm given here.
OutputFramePtr raw(const WrapperSpec& spec, int64_t tm = 0) {
    FrameWrapperPtr sfw = makeWrapper(spec);
    sfw->tm = tm;
    return std::make_shared<COutputRawFrame>(sfw);
}

}  // namespace

TEST(CompositeFrame, ProgressIsWholePercentCappedAndNeverNegative) {
    // 0.999 gives 99, so the percentage is cut off rather than rounded, and 100 appears only once
    // the fraction reaches 1. C++ does not define converting NaN, infinity or a negative
    // percentage to an unsigned integer, so these have to be settled before the cast.
    struct Case {
        float fraction;
        uint16_t percent;
    } cases[] = {{0.5f, 50}, {2.0f, 100}, {1.0f, 100}, {0.999f, 99}, {0.0f, 0}, {-0.5f, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 100}};
    for (const Case& c : cases) {
        CCompostieBaseFrame composite;
        composite.setProgress(c.fraction);
        EXPECT_EQ(composite.getProgress(), c.percent) << c.fraction;
    }
}

TEST(OutputRawFrame, AnswersFromItsWrapper) {
    FrameWrapperPtr sfw = makeWrapper({.channelType = 18, .intervalMs = 12, .slot = 7, .boardType = 0x84,
                                       .chipIdx = 3, .controlType = 5, .queueHint = 4});
    sfw->tm = (int64_t{5} << 32) | 9;  // only the low 32 bits are reported
    COutputRawFrame frame(sfw);
    EXPECT_EQ(frame.getChannelType(), 18);
    EXPECT_EQ(frame.getIntervalUs(), 12000);
    EXPECT_EQ(frame.getControlType(), 5);
    EXPECT_EQ(frame.getQueueHint(), 4);
    EXPECT_EQ(frame.getSlot(), 7);
    EXPECT_EQ(frame.getChipIdx(), 3);
    EXPECT_EQ(frame.getTm(), 9u);
    EXPECT_EQ(frame.getBoardType(), 0x84);
    EXPECT_EQ(frame.getId(), sfw->id);
    EXPECT_EQ(frame.getFrameWrapper(), sfw);
    // rfind with position 0 can only match at the very start, so this is a prefix test: the text
    // must begin with the class name and the id, and what follows is left open.
    EXPECT_EQ(frame.toString().rfind("COutputRawFrame: info : " + sfw->id, 0), 0u) << frame.toString();
    EXPECT_FALSE(frame.isTransparentRcv());
    EXPECT_FALSE(frame.isCompositeFrame());
    // A frame counts as composite from the moment it has been given a composite id; the frame
    // class stays the same.
    frame.setCompositeId(3);
    EXPECT_TRUE(frame.isCompositeFrame());
}

TEST(OutputRawFrame, IntervalInMicrosecondsWrapsLikeA32BitProduct) {
    // 2147483 ms is the last interval whose product still fits: 2147483000 is below the int32
    // limit of 2147483647. One millisecond more gives 2147484000, which wraps to 2147484000 -
    // 4294967296 = -2147483296, hence the negative value expected below.
    EXPECT_EQ(COutputBaseFrame::intervalToUs(2147483), 2147483000);
    EXPECT_EQ(COutputBaseFrame::intervalToUs(2147484), static_cast<int32_t>(2147484000u));
    EXPECT_LT(COutputBaseFrame::intervalToUs(2147484), 0);
}

TEST(OutputRawFrame, WithoutWrapperAnswersDefaults) {
    COutputRawFrame frame(nullptr);
    EXPECT_EQ(frame.getChannelType(), -1);
    EXPECT_EQ(frame.getControlType(), -1);
    EXPECT_EQ(frame.getQueueHint(), 1);
    EXPECT_EQ(frame.getId(), "");
    // The list still has one entry and that entry is null, so code that walks the wrappers of a
    // frame must check each pointer, not just the size.
    ASSERT_EQ(frame.getFrameWrappers().size(), 1u);
    EXPECT_EQ(frame.getFrameWrappers()[0], nullptr);
}

TEST(OutputSerialFrame, TextInfoAndFirstFrame) {
    std::vector<FrameWrapperPtr> wrappers;
    // Slots 1 to 4 and tm 40 to 43 make every wrapper distinct, so the checks below can tell that
    // the first one answers for the frame and that the order is kept.
    for (int i = 0; i < 4; ++i) {
        wrappers.push_back(makeWrapper({.slot = static_cast<uint16_t>(i + 1)}));
        wrappers.back()->tm = 40 + i;
    }
    COutputSerialFrame serial(wrappers);
    EXPECT_EQ(serial.toString(), "COutputSerialFrame: 4");
    EXPECT_EQ(serial.getFramesInfo(), "serial:  tm - 40 tm - 41 tm - 42 tm - 43");
    EXPECT_EQ(serial.getSlot(), 1);
    EXPECT_EQ(serial.getId(), wrappers[0]->id);
    EXPECT_EQ(serial.getFrameWrappers(), wrappers);

    COutputFastFrame fast(wrappers);
    // A fast frame reports the serial frame's name, so this text alone does not tell the two kinds
    // apart.
    EXPECT_EQ(fast.toString(), "COutputSerialFrame: 4");

    // Nested frames: the wrappers of every frame, in order.
    OutputFrameList frames{std::make_shared<COutputSerialFrame>(wrappers), raw({.slot = 9}, 77)};
    COutputSerialFrame outer(std::move(frames));
    // The text counts the frames held directly, here 2, while the wrapper list is flattened: 4
    // from the serial frame plus 1 from the raw one make 5.
    EXPECT_EQ(outer.toString(), "COutputSerialFrame: 2");
    EXPECT_EQ(outer.getFrameWrappers().size(), 5u);
    EXPECT_EQ(outer.getFramesInfo(), "serial:  tm - 40 tm - 41 tm - 42 tm - 43 tm - 77");

    // The vector type is spelled out because a serial frame can be built from wrappers or from
    // frames, and bare braces would not say which is meant.
    COutputSerialFrame empty(std::vector<FrameWrapperPtr>{});
    EXPECT_EQ(empty.getChannelType(), -1);
    EXPECT_EQ(empty.getFrameWrapper(), nullptr);
}

TEST(OutputParallelFrame, SlotForAllGoesAloneAndOtherChipsGoTogether) {
    // The outer key is board type and chip, the inner key is the slot, and each slot holds its
    // frames in queue order. Only the first frame of a slot can be a head.
    OutputPendingMap pending;
    // Board 0x84 chip 0: slot 3 (tm 5) and slot 0xFFFF (tm 2): the 0xFFFF one
    // comes first in tm order and goes alone.
    OutputFramePtr slot3 = raw({.slot = 3, .boardType = 0x84, .chipIdx = 0, .debug = "slot3"}, 5);
    OutputFramePtr all = raw({.slot = 0xFFFF, .boardType = 0x84, .chipIdx = 0, .debug = "all"}, 2);
    // Board 0x84 chip 1: two slots, both heads go.
    OutputFramePtr c1s1 = raw({.slot = 1, .boardType = 0x84, .chipIdx = 1, .debug = "c1s1"}, 7);
    OutputFramePtr c1s2 = raw({.slot = 2, .boardType = 0x84, .chipIdx = 1, .debug = "c1s2"}, 6);
    // Board 0x80: slot 0xFFFF after a lower-tm slot frame waits.
    OutputFramePtr b80s4 = raw({.slot = 4, .boardType = 0x80, .debug = "b80s4"}, 1);
    OutputFramePtr b80all = raw({.slot = 0xFFFF, .boardType = 0x80, .debug = "b80all"}, 3);
    pending[{0x84, 0}][3].push_back(slot3);
    pending[{0x84, 0}][0xFFFF].push_back(all);
    pending[{0x84, 1}][1].push_back(c1s1);
    pending[{0x84, 1}][2].push_back(c1s2);
    pending[{0x80, 0}][4].push_back(b80s4);
    pending[{0x80, 0}][0xFFFF].push_back(b80all);

    COutputParallelFrame parallel(pending);
    std::vector<OutputFramePtr> heads = parallel.getHeadFrames();
    // Groups in key order (0x80, then 0x84 chip 0, then chip 1), each in tm order.
    std::vector<OutputFramePtr> expected{b80s4, all, c1s2, c1s1};
    // In the 0x84 chip 0 group the 0xFFFF frame (tm 2) precedes slot 3 (tm 5), so it is taken and
    // slot 3 is left. In the 0x80 group slot 4 (tm 1) precedes the 0xFFFF frame (tm 3), which
    // therefore stays behind.
    EXPECT_EQ(heads, expected);
    EXPECT_EQ(parallel.getSlot(), 4);  // the first head answers
    EXPECT_EQ(parallel.getFramesInfo(),
              "--------- boardType: Board_10GFiber, chipIdx:0 \nslot :4 frames: 1\nslot :65535 frames: 1\n"
              "--------- boardType: Board_RJ45x20Netport, chipIdx:0 \nslot :3 frames: 1\nslot :65535 frames: 1\n"
              "--------- boardType: Board_RJ45x20Netport, chipIdx:1 \nslot :1 frames: 1\nslot :2 frames: 1\n");
    EXPECT_EQ(parallel.toString().rfind("COutputParallelFrame: --------- boardType: Board_10GFiber", 0), 0u);

    // Each 0x84 chip 1 slot held one frame, so that group has nothing more to offer. The other two
    // groups now yield the frame that had to wait, again in key order.
    parallel.removeSentFrames(heads);
    std::vector<OutputFramePtr> next{b80all, slot3};
    EXPECT_EQ(parallel.getHeadFrames(), next);
}

TEST(OutputParallelFrame, TmOrderIsSigned32Bit) {
    OutputPendingMap pending;
    // Read as int32 this is -2147483648, so it sorts before 5 and 6. An unsigned or 64-bit
    // comparison would put slot 2 first and fail the expected order.
    OutputFramePtr wrapped = raw({.slot = 1}, 0x80000000LL);  // negative as int32
    OutputFramePtr small = raw({.slot = 2}, 5);
    OutputFramePtr all = raw({.slot = 0xFFFF}, 6);
    pending[{Board_Main, 0}][1].push_back(wrapped);
    pending[{Board_Main, 0}][2].push_back(small);
    // With the highest tm of the three, the 0xFFFF frame has to wait while both slot frames go
    // together.
    pending[{Board_Main, 0}][0xFFFF].push_back(all);
    std::vector<OutputFramePtr> expected{wrapped, small};
    EXPECT_EQ(COutputParallelFrame(pending).getHeadFrames(), expected);
}

TEST(CompositeFrame, SupersedeKeepsOnlyTheNewestQueued) {
    OutputPendingMap pending;
    OutputFramePtr a = raw({.slot = 2, .debug = "a"});
    OutputFramePtr other = raw({.slot = 2, .debug = "other"});
    OutputFramePtr b = raw({.slot = 2, .debug = "b"});
    OutputFramePtr c = raw({.slot = 2, .debug = "c"});
    // All four share one queue, and "other" sits between members of the group without belonging to
    // it, so a removal by position or by slot would be noticed.
    for (auto& f : {a, other, b, c}) pending[{Board_Main, 0}][2].push_back(f);
    OutputFrameList group{a, b, c};
    // The call changes both containers: a and b leave the queue, and the group itself shrinks to
    // c, its last member. It is made on a, which is itself one of the superseded frames.
    a->supersedeGroup(group, pending);
    OutputFrameList left{other, c};
    EXPECT_EQ((pending[{Board_Main, 0}][2]), left);
    OutputFrameList newest{c};
    EXPECT_EQ(group, newest);
}

TEST(OutputFrame, FramesWithoutIdOnlyMatchThemselves) {
    FrameWrapperPtr w1 = makeFrameWrapper(false);
    FrameWrapperPtr w2 = makeFrameWrapper(false);
    COutputRawFrame f1(w1), f2(w2);
    // Two missing ids are equal as text, so comparing ids alone would take unrelated frames for
    // one another. Without an id only the same object matches; f3 and f3copy below are separate
    // objects that match through the id of their shared wrapper.
    EXPECT_TRUE(COutputBaseFrame::isSameFrame(f1, f1));
    EXPECT_FALSE(COutputBaseFrame::isSameFrame(f1, f2));
    FrameWrapperPtr w3 = makeWrapper({});
    COutputRawFrame f3(w3), f3copy(w3);
    EXPECT_TRUE(COutputBaseFrame::isSameFrame(f3, f3copy));
}

TEST(OutputFastFrame, WritesEveryWrapperWhateverTheRunState) {
    RecordingLinks links;
    std::vector<FrameWrapperPtr> wrappers;
    for (int i = 0; i < 5; ++i) wrappers.push_back(makeWrapper({.channelType = 11, .intervalMs = 50}));
    // Never started: run state 0.
    CBaseOutputThread stopped;
    COutputFastFrame(wrappers).send(stopped);
    // The count is read without waiting because send() runs on the test's own thread and has
    // written everything by the time it returns.
    EXPECT_EQ(links[EOutputLink::FpgaLan].count(), 5u);

    // Held: run state 2.
    CBaseOutputThread held;
    ASSERT_TRUE(held.start());
    held.setHold(true);
    // Without this check a hold that did not take effect would go unnoticed, and the case would
    // only show that a running thread sends.
    ASSERT_EQ(held.getRunState(), CBaseOutputThread::RunState_Hold);
    COutputFastFrame(wrappers).send(held);
    EXPECT_EQ(links[EOutputLink::FpgaLan].count(), 10u);
    held.stop();

    // A serial frame on a stopped thread writes nothing.
    COutputSerialFrame(wrappers).send(stopped);
    EXPECT_EQ(links[EOutputLink::FpgaLan].count(), 10u);
}
