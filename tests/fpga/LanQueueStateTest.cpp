// The raw Ethernet queue keeps what the FPGA is to end with, not how it got
// there: random runs of frames (settings to a few places, frames the FPGA
// keeps whole, batches, lists, frames that are not plain writes) queued on a
// link that has not started, then sent, leave the emulated FPGA as sending
// every frame in order does; each frame that is not a plain write meets the
// FPGA as it would, and no batch is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/Backlog.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/RcvFrames.h"
#include "platform/EmulatedFpga.h"
#include "platform/FpgaParamAddress.h"
#include "tests/fpga/OutputTestSupport.h"

namespace {

using Wrappers = std::vector<FrameWrapperPtr>;

// The link of the LAN thread: the emulated FPGA's raw Ethernet side, with a
// look at its parameter memory whenever a frame that is not a plain write
// arrives.
class EmulatedLanSink : public COutputLinkSink {
public:
    EmulatedLanSink() { m_fpga.startParamState(); }
    void sendData(const FrameWrapperPtr& sfw) override {
        m_fpga.writeLanFrame(sfw->data.get(), static_cast<size_t>(sfw->bufferSize));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(sfw);
        if (sfw->controlType == FrameControlType_INTERRUPT_RCV) m_seen.push_back(m_fpga.lanParamState());
    }
    platform::FpgaParamState state() const { return m_fpga.lanParamState(); }
    std::vector<platform::FpgaParamState> seenByOthers() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    Wrappers sent() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    platform::EmulatedFpga m_fpga;
    mutable std::mutex m_mutex;
    Wrappers m_sent;
    std::vector<platform::FpgaParamState> m_seen;
};

// A group's frame of one byte `value` at `at`: one place per group and code.
FrameWrapperPtr groupByteFrame(uint8_t group, uint8_t code, std::size_t length, std::size_t at, uint8_t value,
                               const char* name) {
    tagSFrame f;
    SParamFrameTarget target;
    target.groupFlag = 1;
    target.groupIdx = group;
    initParamFrame(f, target, code, length);
    putPayloadU8(f, at, value);
    return sendSFrameWrapper_ex(f, name);
}

// The vsync frame of a group: one place per group, `kind` its value.
FrameWrapperPtr vsync(uint8_t group, uint8_t kind) { return groupByteFrame(group, 0x34, 34, 20, kind, "vsync"); }

class FrameDraw {
public:
    explicit FrameDraw(unsigned seed) : m_random(seed) {}

    // A run of output frames, each a list of wrappers.
    std::vector<Wrappers> run() {
        std::vector<Wrappers> frames(pick(10, 40));
        for (Wrappers& frame : frames) frame = outputFrame();
        return frames;
    }

private:
    int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(m_random); }

    Wrappers outputFrame() {
        switch (pick(0, 9)) {
        case 0: return {other()};
        case 1: return {pick(0, 2) == 0 ? notPlain() : setting()};
        case 2:
        case 3: return {setting()};
        case 4: {
            // One place written twice in one frame, as for two boards.
            const uint8_t group = static_cast<uint8_t>(pick(0, 2));
            return {vsync(group, static_cast<uint8_t>(pick(0, 2))), vsync(group, static_cast<uint8_t>(pick(0, 2)))};
        }
        default: {
            Wrappers list;
            for (int n = pick(1, 6); n > 0; --n) list.push_back(pick(0, 4) == 0 ? other() : setting());
            if (pick(0, 1) == 0) return list;
            Wrappers batch = setBatchStart_ex({nullptr});
            batch.insert(batch.end(), list.begin(), list.end());
            const Wrappers end = setBatchEnd_ex({nullptr});
            batch.insert(batch.end(), end.begin(), end.end());
            return batch;
        }
        }
    }

    // A write to one of a few places: vsync of a group, alpha of a plane,
    // the freeze of an input channel, a layer window piece.
    FrameWrapperPtr setting() {
        tagSFrame f;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = static_cast<uint8_t>(pick(0, 2));
        const uint8_t value = static_cast<uint8_t>(pick(0, 2));
        switch (pick(0, 3)) {
        case 0: return vsync(target.groupIdx, value);
        case 1:
            initParamFrame(f, target, 0x85, 23);
            putPayloadU8(f, 20, static_cast<uint8_t>(pick(0, 2)));
            putPayloadU16(f, 21, value);
            break;
        case 2:
            initParamFrame(f, target, 0x26, 20);
            putPayloadU8(f, 17, 0xFE);
            putPayloadU8(f, 18, 0xFE);
            putPayloadU8(f, 19, static_cast<uint8_t>(pick(0, 3) << 1 | (value & 1)));
            break;
        default:
            initParamFrame(f, target, 0x1A, 96);
            putPayloadU8(f, 18, static_cast<uint8_t>(pick(0, 1)));
            putPayloadU16(f, 20, static_cast<uint16_t>(pick(0, 2)));
            putPayloadU8(f, 22, static_cast<uint8_t>(pick(0, 1) << 2 | (value & 1)));
            putPayloadU8(f, 37, value);
            break;
        }
        return sendSFrameWrapper_ex(f, "setting");
    }

    // A frame the FPGA keeps whole: one of a few port-area frames.
    FrameWrapperPtr other() {
        tagSFrame f;
        initParamFrame(f, SParamFrameTarget{}, 0x21, 144);
        putPayloadU16(f, 26, static_cast<uint16_t>(pick(0, 2)));
        return sendSFrameWrapper_ex(f, "other");
    }

    // Not a plain write: the queue keeps it in its place.
    FrameWrapperPtr notPlain() {
        tagSFrame f;
        initParamFrame(f, SParamFrameTarget{}, 0x77, 20);
        putPayloadU16(f, 18, m_notPlain++);
        FrameWrapperPtr sfw = sendSFrameWrapper_ex(f, "not plain");
        sfw->controlType = FrameControlType_INTERRUPT_RCV;
        return sfw;
    }

    std::mt19937 m_random;
    uint16_t m_notPlain = 0;
};

// The frame of `wrappers`, each charged to `sender` as the output manager
// charges what a host's command queues for the FPGA.
OutputFramePtr outputFrameOf(const Wrappers& wrappers, const zelvo::BacklogSenderPtr& sender = nullptr) {
    if (sender) {
        zelvo::ScopedBacklogSender scope(sender);
        for (const FrameWrapperPtr& sfw : wrappers)
            sfw->charge = zelvo::chargeBacklog(zelvo::EBacklog::FpgaLinks, static_cast<size_t>(sfw->bufferSize));
    }
    if (wrappers.size() == 1) return std::make_shared<COutputRawFrame>(wrappers.front());
    return std::make_shared<COutputSerialFrame>(wrappers);
}

// A frame the FPGA keeps whole, a port-area frame of its own bytes.
FrameWrapperPtr portArea(uint16_t value) {
    tagSFrame f;
    initParamFrame(f, SParamFrameTarget{}, 0x21, 144);
    putPayloadU16(f, 26, value);
    return sendSFrameWrapper_ex(f, "port area");
}

// The screen-enable frame of a group.
FrameWrapperPtr screenEnable(uint8_t group, uint8_t enable) {
    return groupByteFrame(group, 0x81, 20, 17, enable, "screen enable");
}

// Sends what was queued on a thread that had not started, by `senders`;
// what the link took. Done once their charges are all gone: each wrapper
// written, or taken over unsent.
Wrappers sendQueued(CFpgaLanOutputThread& thread, EmulatedLanSink& sink,
                    const std::vector<zelvo::BacklogSenderPtr>& senders) {
    if (!thread.start()) return {};
    EXPECT_TRUE(outputtest::waitUntil([&] {
        return std::all_of(senders.begin(), senders.end(), [](const zelvo::BacklogSenderPtr& sender) {
            return sender->outstanding(zelvo::EBacklog::FpgaLinks) == 0;
        });
    })) << "frames still wait for the link";
    return sink.sent();
}

// Batch number -> positions of its start and end in what the link sent.
std::map<uint16_t, std::vector<std::pair<bool, size_t>>> batchesIn(const Wrappers& sent) {
    std::map<uint16_t, std::vector<std::pair<bool, size_t>>> batches;
    for (size_t i = 0; i < sent.size(); ++i)
        if (const std::optional<SLanBatchFrame> batch = lanBatchFrameOf(*sent[i]))
            batches[batch->number].emplace_back(batch->start, i);
    return batches;
}

}  // namespace

TEST(LanQueueState, RandomRunsEndAsSentInOrderAndFramesThatAreNotPlainMeetTheSameState) {
    // Three hosts queue the frames of a run, each frame from one drawn at
    // random: they take turns on the link, each keeps its own order.
    const std::vector<zelvo::BacklogSenderPtr> hosts = {zelvo::BacklogSender::forThread("host A"),
                                                        zelvo::BacklogSender::forThread("host B"),
                                                        zelvo::BacklogSender::forThread("host C")};
    std::size_t queued = 0;
    std::size_t sent = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<Wrappers> run = FrameDraw(seed).run();
        std::mt19937 draw(seed);
        // Wrapper -> its host and its place in the queue.
        std::map<const _stFrameWrapper*, std::pair<size_t, size_t>> origin;

        platform::FpgaParamState inOrder;
        std::vector<platform::FpgaParamState> seenInOrder;
        for (const Wrappers& frame : run) {
            for (const FrameWrapperPtr& sfw : frame) {
                inOrder.apply(sfw->bytes());
                if (sfw->controlType == FrameControlType_INTERRUPT_RCV) seenInOrder.push_back(inOrder);
                ++queued;
            }
        }

        auto sink = std::make_shared<EmulatedLanSink>();
        OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
        {
            CFpgaLanOutputThread thread;
            // Queued before the thread starts: all of it waits at once.
            for (const Wrappers& frame : run) {
                const size_t host = std::uniform_int_distribution<size_t>(0, hosts.size() - 1)(draw);
                for (const FrameWrapperPtr& sfw : frame) origin[sfw.get()] = {host, origin.size()};
                thread.setOutputFrame(outputFrameOf(frame, hosts[host]));
            }
            sendQueued(thread, *sink, hosts);
        }
        OutputLinks::registerSink(EOutputLink::FpgaLan, nullptr);

        EXPECT_TRUE(sink->state() == inOrder) << "the FPGA ends otherwise than after every frame in order";
        const std::vector<platform::FpgaParamState> seen = sink->seenByOthers();
        ASSERT_EQ(seen.size(), seenInOrder.size());
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_TRUE(seen[i] == seenInOrder[i]) << "frame " << i << " that is not plain met another state";
        for (const auto& [number, frames] : batchesIn(sink->sent())) {
            ASSERT_EQ(frames.size(), 2u) << "batch " << number << " was cut";
            EXPECT_TRUE(frames[0].first && !frames[1].first) << "batch " << number << " ends before it starts";
        }
        std::vector<size_t> lastOf(hosts.size(), 0);
        for (const FrameWrapperPtr& sfw : sink->sent()) {
            const auto [host, at] = origin.at(sfw.get());
            EXPECT_GE(at, lastOf[host]) << "host " << host << " had its frames sent out of order";
            lastOf[host] = at;
        }
        sent += sink->sent().size();
    }
    // The runs repeat places: part of what was queued never had to go. A
    // host's write goes for its own later one, and for another host's only
    // where that one went ahead of it, so three hosts keep more than one.
    EXPECT_LT(sent, queued * 9 / 10);
}

TEST(LanQueueState, AFrameThatWritesOnePlaceTwiceKeepsBothUntilALaterOneWritesItTwiceToo) {
    // Two writes to one place in one frame may be for two boards the frame
    // does not tell apart: one later write takes over neither.
    CFpgaLanOutputThread thread;  // not started: everything waits
    thread.setOutputFrame(std::make_shared<COutputSerialFrame>(Wrappers{vsync(0, 1), vsync(0, 2)}));
    thread.setOutputFrame(std::make_shared<COutputRawFrame>(vsync(0, 3)));
    EXPECT_EQ(thread.getPendingFrameCount(), 2u);
    thread.setOutputFrame(std::make_shared<COutputSerialFrame>(Wrappers{vsync(0, 4), vsync(0, 5)}));
    EXPECT_EQ(thread.getPendingFrameCount(), 1u);
    EXPECT_EQ(thread.getSupersededFrames(), 2u);
}

TEST(LanQueueState, AnotherHostsSettingTakesItsTurnAheadOfAHostsBacklog) {
    // Host A's screen churn fills the link; host B's screen enable, queued
    // after it, goes within a turn (a turn as long as its frame is), unless
    // it writes where one of A's frames does: then it waits behind that one,
    // and the FPGA ends as in order.
    // Receiving-card data (as a screen's make and delete send) writes no
    // FPGA parameter: a setting passes it, another host's card data does not.
    // A's frames that write B's place again after B's setting keep it, as
    // its screen deletes write screen 0 again from the model: B's write goes
    // in its turn ahead of A's older one, which goes when B's is sent.
    const zelvo::BacklogSenderPtr churn = zelvo::BacklogSender::forThread("churning host");
    const zelvo::BacklogSenderPtr other = zelvo::BacklogSender::forThread("other host");
    const auto cardData = [] { return makeRcvFixedFrame().front(); };
    struct SCase {
        const char* name;
        std::function<Wrappers(uint16_t)> churnFrame;  // A's nth frame
        bool otherSendsCardData;                       // else B's screen enable
        size_t sentBefore;                             // wrappers of A sent before B's
        uint16_t settingAt = 60;                       // A's frames queued before B's
        size_t unsent = 0;                             // A's wrappers a later one took over
    };
    const SCase cases[] = {
        {"apart", [](uint16_t n) { return Wrappers{portArea(n)}; }, false, 1},
        // A's 30th frame writes B's place (twice: B's one write does not replace it).
        {"same place",
         [](uint16_t n) { return n == 29 ? Wrappers{screenEnable(0, 0), screenEnable(0, 0)} : Wrappers{portArea(n)}; },
         false, 31},
        // A's frames are two wrappers long: B's one is due before A's first.
        {"card data among the churn", [&](uint16_t n) { return Wrappers{portArea(n), cardData()}; }, false, 0},
        {"card data behind card data", [&](uint16_t n) { return Wrappers{portArea(n), cardData()}; }, true, 120},
        // Each of A's frames writes B's place anew: only A's last write of it goes.
        {"same place again after it", [](uint16_t n) { return Wrappers{portArea(n), screenEnable(0, 1)}; }, false, 0,
         30, 59},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<EmulatedLanSink>();
        OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
        platform::FpgaParamState inOrder;
        Wrappers sent;
        size_t churnWrappers = 0;
        const FrameWrapperPtr setting = c.otherSendsCardData ? cardData() : screenEnable(0, 1);
        {
            CFpgaLanOutputThread thread;  // started once all is queued
            for (uint16_t n = 0; n <= 60; ++n) {
                if (n == c.settingAt) {
                    inOrder.apply(setting->bytes());
                    thread.setOutputFrame(outputFrameOf({setting}, other));
                }
                if (n == 60) break;
                const Wrappers frame = c.churnFrame(n);
                churnWrappers += frame.size();
                for (const FrameWrapperPtr& sfw : frame) inOrder.apply(sfw->bytes());
                thread.setOutputFrame(outputFrameOf(frame, churn));
            }
            sent = sendQueued(thread, *sink, {churn, other});
        }
        OutputLinks::registerSink(EOutputLink::FpgaLan, nullptr);
        const auto at = std::find(sent.begin(), sent.end(), setting);
        ASSERT_NE(at, sent.end()) << "the other host's frame never went";
        EXPECT_EQ(static_cast<size_t>(at - sent.begin()), c.sentBefore);
        EXPECT_EQ(sent.size(), churnWrappers - c.unsent + 1);
        EXPECT_TRUE(sink->state() == inOrder) << "the FPGA ends otherwise than after every frame in order";
    }
}

TEST(LanQueueState, AHostThatConnectsAnewForEachFrameIsOneHost) {
    // Each connection's frame writes the same place: it takes over the one
    // before, as on one connection, whichever connection of the address it
    // came on; another address's write of it waits in its own turn.
    CFpgaLanOutputThread thread;  // not started: everything waits
    for (uint8_t n = 0; n < 20; ++n)
        thread.setOutputFrame(outputFrameOf({screenEnable(0, n & 1)}, zelvo::BacklogSender::forConnection(0x7F000001)));
    EXPECT_EQ(thread.getPendingFrameCount(), 1u);
    EXPECT_EQ(thread.getSupersededFrames(), 19u);
    thread.setOutputFrame(outputFrameOf({screenEnable(0, 1)}, zelvo::BacklogSender::forConnection(0x7F000002)));
    EXPECT_EQ(thread.getPendingFrameCount(), 2u);
}

TEST(LanQueueState, AShortSettingWaitsForNoMoreThanOneLongFrameOfTheManyHostsAhead) {
    // Hosts that connect per command from many addresses each have long
    // frames waiting (a screen's make sends a few hundred wrappers); a host's
    // one setting, queued after them all, goes ahead of their rounds, not
    // behind a frame of each. Every frame still goes, each host's in its
    // order, and the FPGA ends as in order.
    constexpr uint32_t kHosts = 48;
    constexpr uint16_t kFrameWrappers = 24;
    std::vector<zelvo::BacklogSenderPtr> hosts;
    for (uint32_t h = 0; h < kHosts; ++h) hosts.push_back(zelvo::BacklogSender::forConnection(0x7F0A0001 + h));
    const zelvo::BacklogSenderPtr quiet = zelvo::BacklogSender::forConnection(0x7F000009);
    auto sink = std::make_shared<EmulatedLanSink>();
    OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
    platform::FpgaParamState inOrder;
    std::map<const _stFrameWrapper*, std::pair<uint32_t, size_t>> origin;  // its host and place in the queue
    size_t queued = 0;
    const FrameWrapperPtr setting = screenEnable(0, 1);
    Wrappers sent;
    {
        CFpgaLanOutputThread thread;  // started once all is queued
        for (uint16_t round = 0; round < 2; ++round)
            for (uint32_t h = 0; h < kHosts; ++h) {
                Wrappers frame;
                for (uint16_t w = 0; w < kFrameWrappers; ++w) {
                    frame.push_back(portArea(uint16_t(((round * kHosts + h) * kFrameWrappers) + w)));
                    inOrder.apply(frame.back()->bytes());
                    origin[frame.back().get()] = {h, queued++};
                }
                thread.setOutputFrame(outputFrameOf(frame, hosts[h]));
            }
        inOrder.apply(setting->bytes());
        thread.setOutputFrame(outputFrameOf({setting}, quiet));
        hosts.push_back(quiet);
        sent = sendQueued(thread, *sink, hosts);
    }
    OutputLinks::registerSink(EOutputLink::FpgaLan, nullptr);
    const auto at = std::find(sent.begin(), sent.end(), setting);
    ASSERT_NE(at, sent.end()) << "the setting never went";
    EXPECT_LE(static_cast<size_t>(at - sent.begin()), size_t{kFrameWrappers})
        << "the setting waited behind more than one host's long frame";
    EXPECT_EQ(sent.size(), queued + 1);
    EXPECT_TRUE(sink->state() == inOrder) << "the FPGA ends otherwise than after every frame in order";
    std::vector<size_t> lastOf(kHosts, 0);
    for (const FrameWrapperPtr& sfw : sent) {
        if (sfw == setting) continue;
        const auto [host, place] = origin.at(sfw.get());
        EXPECT_GE(place, lastOf[host]) << "host " << host << " had its frames sent out of order";
        lastOf[host] = place;
    }
}
