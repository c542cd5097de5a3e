// A host that makes and deletes a screen over and over on one connection,
// faster than the paced FPGA link sends: the link's backlog stays the size
// of one make-and-delete, and the FPGA ends in the state the last one left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/ByteWriter.h"
#include "service/CApplication.h"
#include "core/Backlog.h"
#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputManager.h"
#include "fpga/FpgaParamFrame.h"
#include "platform/EmulatedFpga.h"
#include "platform/FpgaParamAddress.h"
#include "protocol/CHostToArmBaseFrame.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/LanQueue.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;
using devicetest::command;

namespace {

// The FPGA's LAN side: records every frame it takes and, while closed, holds
// the link's writer on the first frame that comes (a link that does not keep up).
class LanGate {
public:
    LanGate() {
        platform::EmulatedFpga::instance().setFrameHook([this](const platform::EmulatedFpga::Frame& f) {
            if (f.link != platform::EmulatedFpga::Link::Lan) return;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_frames.push_back(f.bytes);
            m_changed.notify_all();
            if (!m_closed) return;
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_closed; });
            m_holding = false;
            m_changed.notify_all();
        });
    }
    ~LanGate() {
        open();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, 30s, [this] { return !m_holding; });
        }
        platform::EmulatedFpga::instance().setFrameHook(nullptr);
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
        m_changed.notify_all();
    }
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_holding; });
    }
    // Waits for a frame that begins its parameter payload with `marker`;
    // the frames before it, oldest first, and drops them from the record.
    std::optional<std::vector<Bytes>> takeUntil(const Bytes& marker) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<std::vector<Bytes>> taken;
        m_changed.wait_for(lock, 60s, [&] {
            for (size_t i = 0; i < m_frames.size(); ++i) {
                const Bytes& f = m_frames[i];
                if (f.size() >= kLanFrameHeaderSize + marker.size() &&
                    std::equal(marker.begin(), marker.end(), f.begin() + kLanFrameHeaderSize)) {
                    taken.emplace(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(i));
                    m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(i + 1));
                    return true;
                }
            }
            return false;
        });
        return taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_frames;
    bool m_closed = false;
    bool m_holding = false;
};

// What the FPGA holds after `frames`, as the emulated FPGA keeps it.
platform::FpgaParamState stateAfter(const std::vector<Bytes>& frames) {
    platform::FpgaParamState state;
    for (const Bytes& f : frames) state.apply(f);
    return state;
}

class ScreenChurn : public devicetest::DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper = CDeviceSimulatorHelper::getInstance();
        wasReady = helper->isDeviceParamReady();
        helper->setDeviceParamReady(true);
        lan = dynamic_cast<CFpgaLanOutputThread*>(getOutputManager()->getOutputThread(FrameChannelType_ATF_LAN));
        ASSERT_NE(lan, nullptr);
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (uint8_t idx : helper->getOutputGroupIndexes())
                if (idx != 0) helper->deleteOutputGroup(idx);
            helper->setDeviceParamReady(wasReady);
        }
        DeviceLoop::TearDown();
    }

    // What waits for the FPGA links, as the bound counts it.
    static std::size_t linkBacklog() { return zelvo::backlogBytes(zelvo::EBacklog::FpgaLinks); }
    // What waits on the LAN link a closed gate holds: a count that stays
    // put while nothing is queued. The bound's count does not: it also
    // takes in each board detection frame (sent over the SPI link ten times
    // a second) from its queueing to its write, a moment a loaded machine
    // stretches.
    std::size_t heldLinkBytes() const { return lan->getPendingBytes(); }

    std::vector<int> groupIndexes() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<int> out;
        for (uint8_t idx : helper->getOutputGroupIndexes()) out.push_back(idx);
        return out;
    }

    // 100c01 then 100c02 of the screen it made.
    void makeAndDelete() {
        const std::vector<int> before = groupIndexes();
        exchange(command(0x100c01, newScreen()));
        const std::vector<int> after = groupIndexes();
        std::vector<int> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        ASSERT_EQ(made.size(), 1u);
        exchange(command(0x100c02, {uint8_t(made.front())}));
    }

    static Bytes newScreen() {
        Bytes p(84, 0);
        p[0] = 1;
        std::memcpy(p.data() + 4, "Churn", 5);
        zelvo::putLe(p, 72, 1920, 4);
        zelvo::putLe(p, 76, 1080, 4);
        p[82] = p[83] = 1;
        return p;
    }

    // Sends an FPGA debug frame carrying `marker` behind everything the link
    // has pending, and the frames the FPGA took before it.
    std::vector<Bytes> framesUntilMarker(LanGate& gate, uint8_t id) {
        zelvotest::waitForLanQueueEmpty({&tcp});
        const Bytes marker = {0xD5, 0x5D, 0xA5, id};
        Bytes payload(16, 0);
        payload.insert(payload.end(), marker.begin(), marker.end());
        exchange(command(0x00cb00, payload));
        std::optional<std::vector<Bytes>> frames = gate.takeUntil(marker);
        EXPECT_TRUE(frames.has_value()) << "marker " << int(id) << " never reached the FPGA";
        return frames.value_or(std::vector<Bytes>{});
    }

    CDeviceSimulatorHelper* helper = nullptr;
    CFpgaLanOutputThread* lan = nullptr;
    bool wasReady = false;
};

}  // namespace

TEST_F(ScreenChurn, TheLinksBacklogStaysOneMakeAndDeleteAndTheFpgaEndsAsAfterTheLast) {
    LanGate gate;
    framesUntilMarker(gate, 0);  // what earlier cases left on the link
    const std::vector<int> groups = groupIndexes();

    // The link stalls on the first frame of the first make-and-delete.
    gate.close();
    makeAndDelete();
    ASSERT_TRUE(gate.waitUntilHolding());
    makeAndDelete();
    const size_t frames = lan->getPendingFrameCount();
    const size_t bytes = lan->getPendingBytes();
    ASSERT_GT(frames, 0u);
    const uint64_t supersededBefore = lan->getSupersededFrames();
    for (int i = 0; i < 20; ++i) makeAndDelete();
    EXPECT_EQ(lan->getPendingFrameCount(), frames) << "twenty more make-and-deletes grew the backlog";
    EXPECT_EQ(lan->getPendingBytes(), bytes);
    EXPECT_GE(lan->getSupersededFrames(), supersededBefore + 20 * frames);
    EXPECT_EQ(groupIndexes(), groups);

    gate.open();
    const std::vector<Bytes> churn = framesUntilMarker(gate, 1);
    // One more make-and-delete on a quiet link: where the FPGA must end.
    makeAndDelete();
    const std::vector<Bytes> lone = framesUntilMarker(gate, 2);
    const platform::FpgaParamState::Settings expected = stateAfter(lone).settings();
    ASSERT_FALSE(expected.empty());
    const platform::FpgaParamState::Settings reached = stateAfter(churn).settings();
    for (const auto& [place, last] : expected) {
        const auto found = reached.find(place);
        ASSERT_NE(found, reached.end()) << "a place the churn never wrote";
        EXPECT_EQ(found->second, last) << "the FPGA ends with another value at a place";
    }
}

namespace {

// Screens made on a quiet link, so their frames are all sent.
class ManyScreens : public ScreenChurn {
protected:
    static constexpr int kScreens = 90;

    std::vector<int> makeScreens() {
        const std::vector<int> before = groupIndexes();
        for (int i = 0; i < kScreens; ++i) exchange(command(0x100c01, newScreen()));
        const std::vector<int> after = groupIndexes();
        std::vector<int> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        EXPECT_EQ(made.size(), size_t(kScreens));
        return made;
    }

    static Bytes deletes(const std::vector<int>& groups) {
        Bytes burst;
        for (int idx : groups) {
            const Bytes one = command(0x100c02, {uint8_t(idx)});
            burst.insert(burst.end(), one.begin(), one.end());
        }
        return burst;
    }
};

}  // namespace

TEST_F(ManyScreens, DeletingEveryScreenAtOnceQueuesOneWritePerPlaceAndEndsAsOneByOne) {
    LanGate gate;
    framesUntilMarker(gate, 10);
    const std::vector<int> groups = groupIndexes();

    // One by one, each delete sent once the link has sent all before it.
    const std::vector<int> slowMade = makeScreens();
    for (int idx : slowMade) {
        exchange(command(0x100c02, {uint8_t(idx)}));
        ASSERT_TRUE(zelvotest::waitUntilBeatingWhileProgressing([&] { return linkBacklog() == 0; },
                                                                [&] { return uint64_t(linkBacklog()); }, {&tcp}));
    }
    const std::vector<Bytes> slow = framesUntilMarker(gate, 11);
    ASSERT_EQ(groupIndexes(), groups);

    // All at once on a link that stalls: every delete runs, and what waits
    // for the link is what the FPGA is to end with, at most one write per
    // place (and the batch frames around them), not the deletes' history.
    const std::vector<int> made = makeScreens();
    ASSERT_EQ(made, slowMade);
    gate.close();
    ASSERT_TRUE(tcp.send(deletes(made)));
    ASSERT_TRUE(gate.waitUntilHolding());
    ASSERT_TRUE(zelvotest::waitUntilBeatingWhileProgressing([&] { return groupIndexes() == groups; },
                                                            [&] { return uint64_t(groupIndexes().size()); }, {&tcp}))
        << lan->getPendingBytes() << " bytes pending, " << groupIndexes().size() << " screens left";
    zelvotest::TcpHostClient other(loop.tcpPort());
    zelvotest::exchange(other, zelvotest::kNetworkStateRequest);
    const platform::FpgaParamState expected = stateAfter(slow);
    std::size_t stateBytes = 0;
    for (const auto& [place, last] : expected.settings()) stateBytes += last.size();
    EXPECT_LE(lan->getPendingBytes(), stateBytes + 2 * 64 * lan->getPendingFrameCount());

    gate.open();
    const std::vector<Bytes> burst = framesUntilMarker(gate, 12);
    ASSERT_FALSE(expected.settings().empty());
    EXPECT_TRUE(stateAfter(burst) == expected) << "the FPGA ends otherwise than after deletes one by one";
}

namespace {

// Hosts beside one whose commands outrun a stalled link: only a sender whose
// own work waits for the FPGA is held, whichever way it sends.
class HostHold : public ScreenChurn {
protected:
    static constexpr std::size_t kHold = zelvo::kBacklogMarks[static_cast<int>(zelvo::EBacklog::FpgaLinks)].hold;

    void SetUp() override {
        ScreenChurn::SetUp();
        // A screen made and deleted, as any running device has seen: only
        // commands that queued work before are held (a probe never is).
        makeAndDelete();
    }

    static Bytes answeredMake(uint16_t serial) {
        hostframes::Header h;
        h.mainType = 0x100c;
        h.subCmd = 0x01;
        h.serial = serial;
        return hostframes::frame(h, newScreen());
    }
    // A probe, answered and queuing nothing for the FPGA: a host that sends
    // it only waits for nobody. Its answer also tells that the loop has
    // served the turns due before it.
    static void probeOn(zelvotest::TcpHostClient& host) { zelvotest::exchange(host, zelvotest::kNetworkStateRequest); }
    // The delete of a screen that does not exist, answered: it changes
    // nothing and queues nothing for the FPGA.
    static Bytes answeredProbe(uint16_t serial) {
        hostframes::Header h;
        h.mainType = 0x100c;
        h.subCmd = 0x02;
        h.serial = serial;
        return hostframes::frame(h, {250});
    }
    static int resultOf(const Bytes& answer) { return answer.size() < 36 ? -1 : answer[20] | answer[21] << 8; }
    static Bytes cat(Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static bool holding() { return zelvo::isBacklogHolding(zelvo::EBacklog::FpgaLinks); }

    // An FPGA debug frame as large as one goes, whose bytes are its own
    // (`n`): a frame without an address, which no later frame takes over, so
    // each adds its whole size to what waits for the link (the pending
    // writes of makes and deletes replace each other and never get there).
    // The command has no answer.
    static Bytes filler(uint16_t n) {
        Bytes payload(16 + kParamFramePayloadMax, static_cast<uint8_t>(n));
        std::fill(payload.begin(), payload.begin() + 16, 0);
        payload[16] = kFillerMark[0];
        payload[17] = kFillerMark[1];
        payload[18] = static_cast<uint8_t>(n);
        payload[19] = static_cast<uint8_t>(n >> 8);
        return command(0x00cb00, payload);
    }
    // The fillers among frames the FPGA took.
    static std::set<uint16_t> fillersIn(const std::vector<Bytes>& frames) {
        std::set<uint16_t> found;
        for (const Bytes& f : frames)
            if (f.size() >= kLanFrameHeaderSize + 4 && f[kLanFrameHeaderSize] == kFillerMark[0] &&
                f[kLanFrameHeaderSize + 1] == kFillerMark[1])
                found.insert(static_cast<uint16_t>(f[kLanFrameHeaderSize + 2] | f[kLanFrameHeaderSize + 3] << 8));
        return found;
    }
    // Sends fillers on `host` until the link's backlog holds (at most
    // `most`), each followed by a probe on `witness`, which has nothing
    // waiting; `serial` counts them.
    static void fillUntilHolding(zelvotest::TcpHostClient& host, uint16_t& serial, zelvotest::TcpHostClient& witness,
                                 std::size_t most = kMaxFillers) {
        for (std::size_t i = 0; i < most && !holding(); ++i) {
            ASSERT_TRUE(host.send(filler(++serial)));
            probeOn(witness);
        }
    }
    // Commands that queue nothing for the FPGA: a host that sends only
    // these is served whatever the others left waiting. Each row tells
    // whether what came back before the network-state answer answers it.
    struct SAsk {
        const char* name;
        Bytes request;
        std::function<bool(const Bytes& got, const Bytes& request)> answered;
    };
    static Bytes readinessProbe() {
        hostframes::Header h;
        h.mainType = 0x0002;
        h.subCmd = 0x00;
        return hostframes::frame(h);
    }
    static std::vector<SAsk> asks() {
        const auto notBusy = [](const Bytes& got, const Bytes& request) {
            const Bytes answer = zelvotest::immediateAnswerTo(got, request);
            return !got.empty() && (answer.empty() || resultOf(answer) != HostAnswer_Busy);
        };
        return {
            {"the readiness probe 000200", readinessProbe(),
             [](const Bytes& got, const Bytes& request) {
                 return resultOf(zelvotest::immediateAnswerTo(got, request)) == 0;
             }},
            // Its own answer ends the exchange, which fails without it.
            {"the network state 00eb00", zelvotest::kNetworkStateRequest, [](const Bytes&, const Bytes&) { return true; }},
            {"a block read of 0x60", zelvotest::blockReadRequest(0x60), notBusy},
        };
    }
    template <class Host, class... Port>
    static void expectEveryAskAnswered(Host& host, const char* who, Port... port) {
        for (const SAsk& ask : asks()) {
            const Bytes got = zelvotest::exchange(host, port..., ask.request);
            EXPECT_TRUE(ask.answered(got, ask.request)) << who << ": " << ask.name << " unanswered or busy";
        }
    }

    static constexpr uint8_t kFillerMark[2] = {0xD5, 0x5E};
    static constexpr std::size_t kMaxFillers = 3000;  // well past the hold mark

    // A make on `host`, answered 0 and run to its end (its frames queued):
    // `witness`, a host with nothing waiting, is answered after its turn.
    static void makeOn(zelvotest::TcpHostClient& host, uint16_t serial, zelvotest::TcpHostClient& witness) {
        ASSERT_TRUE(host.send(answeredMake(serial)));
        EXPECT_EQ(resultOf(host.receive(36)), 0) << "make " << serial;
        probeOn(witness);
    }

    // The heartbeat, answered at once whatever the host's commands wait for.
    static void beat(zelvotest::TcpHostClient& host) { zelvotest::heartbeat(host); }
    static bool waitBeating(const std::function<bool()>& done, std::initializer_list<zelvotest::TcpHostClient*> hosts) {
        return zelvotest::waitUntilBeating(done, hosts);
    }
    // Until `done`, for as long as the screens or the LAN link's queue (where
    // the makes' frames wait) still move: a loaded machine makes screens
    // slowly, a lost one stops them.
    bool waitDraining(const std::function<bool()>& done, std::initializer_list<zelvotest::TcpHostClient*> hosts) {
        return zelvotest::waitUntilBeatingWhileProgressing(
            done, [&] { return uint64_t(groupIndexes().size()) << 40 ^ uint64_t(lan->getPendingBytes()); }, hosts);
    }
};

// The hold past the limit: a suite of its own, which ctest runs beside the
// others (its case takes about as long as they do together).
class HostHoldPastTheLimit : public HostHold {};

}  // namespace

TEST_F(HostHold, AUdpHostPastTheBoundIsAnsweredBusyAndLosesNothingItSentBefore) {
    LanGate gate;
    framesUntilMarker(gate, 20);
    const std::size_t before = groupIndexes().size();
    zelvotest::LogCapture log(spdlog::level::warn);
    gate.close();
    zelvotest::UdpHostClient udp;
    std::set<uint16_t> taken;
    uint16_t serial = 0;
    Bytes busy;
    // Each filler followed by an answered delete that changes nothing (a
    // command that queues work, as deletes have): it is answered busy once
    // the filler before it was not run.
    while (busy.empty() && ++serial < kMaxFillers) {
        ASSERT_TRUE(udp.sendTo(loop.udpPort(), filler(serial)));
        ASSERT_TRUE(udp.sendTo(loop.udpPort(), answeredProbe(serial)));
        const Bytes answer = udp.receive();
        ASSERT_EQ(answer.size(), 36u) << "probe " << serial << " unanswered";
        ASSERT_EQ(answer[8] | answer[9] << 8, serial);
        // The filler before the first busy answer ran: it passed the mark.
        taken.insert(serial);
        if (resultOf(answer) == HostAnswer_Busy) busy = answer;
    }
    ASSERT_FALSE(busy.empty()) << "never busy, " << linkBacklog() << " bytes wait for the link";
    EXPECT_TRUE(holding());
    EXPECT_TRUE(log.waitFor("still wait for the device: its commands are not run (answered busy when asked)"));

    // A make answered busy is not run; one that asks for no answer is not
    // run either: the busy answer to the one behind it shows the first was
    // looked at.
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), answeredMake(++serial)));
    EXPECT_EQ(resultOf(udp.receive()), HostAnswer_Busy);
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), command(0x100c01, newScreen())));
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), answeredMake(++serial)));
    EXPECT_EQ(resultOf(udp.receive()), HostAnswer_Busy);
    EXPECT_EQ(groupIndexes().size(), before) << "a make answered busy ran";

    // Once the link caught up the host goes on, and every command taken
    // before the busy answers reached the FPGA.
    gate.open();
    ASSERT_TRUE(waitDraining([&] { return !holding(); }, {&tcp}));
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), answeredMake(++serial)));
    EXPECT_EQ(resultOf(udp.receive()), 0);
    EXPECT_EQ(groupIndexes().size(), before + 1);
    EXPECT_EQ(fillersIn(framesUntilMarker(gate, 21)), taken) << "a command taken before the busy answer was lost";
}

TEST_F(HostHold, ANewConnectionPerCommandWaitsForWhatTheClosedOnesLeftAndAClosedHeldOneGoesAtOnce) {
    LanGate gate;
    framesUntilMarker(gate, 30);
    // Opened before: hosts whose connections the churn does not continue.
    zelvotest::TcpHostClient bystander(loop.tcpPort());
    probeOn(bystander);
    gate.close();

    // A few commands on each connection, closed once they are answered,
    // until the link's backlog holds.
    uint16_t serial = 0;
    while (!holding() && serial < kMaxFillers) {
        zelvotest::TcpHostClient once(loop.tcpPort());
        fillUntilHolding(once, serial, bystander, 16);
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(holding()) << linkBacklog() << " bytes wait for the link";
    const std::size_t made = groupIndexes().size();
    const std::size_t held = heldLinkBytes();

    // A tool on the churner's address that only asks, each time on a
    // connection of its own opened now: served, its asks queue nothing.
    for (const SAsk& ask : asks()) {
        zelvotest::TcpHostClient asker(loop.tcpPort());
        const Bytes got = zelvotest::exchange(asker, ask.request);
        EXPECT_TRUE(ask.answered(got, ask.request)) << ask.name << " on a new connection unanswered";
    }
    EXPECT_EQ(heldLinkBytes(), held) << "an ask queued frames for the FPGA";

    // The next connection's make is read (its heartbeat is answered) but
    // waits: the turn the bystander's exchange follows has passed it.
    const std::size_t connections = CLibevent::getInstance().tcpClientCount();
    auto next = std::make_unique<zelvotest::TcpHostClient>(loop.tcpPort());
    ASSERT_TRUE(next->send(cat(answeredMake(++serial), zelvotest::kHeartbeat)));
    EXPECT_EQ(next->receive(8), zelvotest::kHeartbeat);
    probeOn(bystander);
    EXPECT_EQ(groupIndexes().size(), made) << "the make ran past the bound";
    EXPECT_EQ(heldLinkBytes(), held) << "the waiting make queued frames for the FPGA";

    // Closed while its make waits: its descriptor and place go at once, and
    // what it sent still runs once the link has room.
    zelvotest::LogCapture log;
    next.reset();
    ASSERT_TRUE(log.waitFor("End connection"));
    EXPECT_TRUE(zelvotest::waitUntil([&] { return CLibevent::getInstance().tcpClientCount() < connections + 1; }, 30s));
    EXPECT_EQ(groupIndexes().size(), made);
    gate.open();
    ASSERT_TRUE(waitDraining([&] { return groupIndexes().size() == made + 1; }, {&tcp, &bystander}))
        << "the make was lost";
    framesUntilMarker(gate, 31);
}

TEST_F(HostHold, OnlyTheHostWhoseWorkWaitsIsHeldAndItIsAnsweredAndKeptMeanwhile) {
    LanGate gate;
    framesUntilMarker(gate, 40);
    zelvotest::TcpHostClient prober(loop.tcpPort());
    zelvotest::TcpHostClient reader(loop.tcpPort());
    zelvotest::TcpHostClient setter(loop.tcpPort());
    // Hosts that stay silent unless the case beats for them: the service
    // must not take them for gone while their work waits.
    using Beat = zelvotest::TcpHostClient::Heartbeat;
    zelvotest::TcpHostClient churn(loop.tcpPort(), Beat::Off);
    probeOn(prober);
    const std::size_t start = groupIndexes().size();
    gate.close();

    // The churn host's commands fill the stalled link past the hold mark,
    // then it sends its makes at once: they wait.
    uint16_t serial = 0;
    fillUntilHolding(churn, serial, prober);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(holding()) << linkBacklog() << " bytes wait";
    Bytes burst;
    for (int i = 0; i < 200; ++i) {
        const Bytes make = command(0x100c01, newScreen());
        burst.insert(burst.end(), make.begin(), make.end());
    }
    // Deletes of a screen it never made behind them: what waits passes the
    // 32 KiB the service reads ahead of a connection's frames.
    const Bytes missingDelete = command(0x100c02, {250});
    for (int i = 0; i < 2500; ++i) burst.insert(burst.end(), missingDelete.begin(), missingDelete.end());
    ASSERT_TRUE(churn.send(burst));
    const std::size_t backlog = linkBacklog();

    // Its heartbeats are answered while its makes wait, behind every byte.
    beat(churn);
    beat(churn);
    // Hosts that only ask are served.
    probeOn(prober);
    EXPECT_FALSE(zelvotest::readDataBlock(reader, 0x60).empty());
    // A host with nothing of its own waiting runs its make past the hold
    // mark; its next one waits for it.
    const std::size_t made = groupIndexes().size();
    makeOn(setter, 1, prober);
    EXPECT_EQ(groupIndexes().size(), made + 1);
    ASSERT_TRUE(setter.send(cat(answeredMake(2), zelvotest::kHeartbeat)));
    EXPECT_EQ(setter.receive(8), zelvotest::kHeartbeat);
    probeOn(prober);
    EXPECT_EQ(groupIndexes().size(), made + 1);
    EXPECT_LT(linkBacklog(), backlog + kHold / 2) << "held hosts went on";

    // A host whose command ran and then goes quiet has nothing left to
    // read, but the command's frames still wait for the link. (A make's
    // would not: the next make's take them over.)
    zelvotest::TcpHostClient quiet(loop.tcpPort(), Beat::Off);
    ASSERT_TRUE(quiet.send(filler(++serial)));
    probeOn(prober);

    // Never closed for silence while its work waits (read or not run):
    // a connection opened after their last words times out first.
    zelvotest::LogCapture log;
    zelvotest::TcpHostClient silent(loop.tcpPort(), Beat::Off);
    const auto timedOut = [&](zelvotest::TcpHostClient& host) {
        return log.contains("port: " + std::to_string(host.localPort()) + " heartbeat package callBack time_out");
    };
    ASSERT_TRUE(zelvotest::waitUntil([&] { return timedOut(silent); }, 60s));
    EXPECT_FALSE(timedOut(churn)) << "closed while its makes waited to run";
    EXPECT_FALSE(timedOut(quiet)) << "closed while its command's frames waited for the link";
    for (zelvotest::TcpHostClient* host : {&churn, &quiet}) beat(*host);

    // All of it runs once the link catches up.
    gate.open();
    // The others beat while the setter waits for its answer, as real hosts
    // do: once their own frames are gone, a silent ten seconds ends them.
    Bytes setterAnswer;
    std::atomic<bool> answered{false};
    {
        zelvotest::JoiningThread waiter([&] {
            // Behind the churn's makes: as long as they take on a loaded machine.
            setterAnswer = setter.receive(36, 600s);
            answered = true;
        });
        EXPECT_TRUE(waitDraining([&] { return answered.load(); }, {&churn, &quiet}));
    }
    EXPECT_EQ(resultOf(setterAnswer), 0);
    ASSERT_TRUE(waitDraining([&] { return groupIndexes().size() == start + 202; }, {&churn, &quiet}))
        << "a make was lost: " << groupIndexes().size() - start << " of 202";
    EXPECT_EQ(fillersIn(framesUntilMarker(gate, 41)).size(), serial);
}

namespace {

// One datagram to the host port from `from`, a loopback address of its own
// (127.0.0.0/8 is all this machine's): a host the service has not heard of.
bool sendFrom(const std::string& from, int port, const Bytes& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                          static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

}  // namespace

TEST_F(HostHoldPastTheLimit, PastTheLimitAHostThatOnlyAsksIsServedAndOnlyWhatWouldQueueWaits) {
    constexpr std::size_t kLimit = zelvo::kBacklogMarks[static_cast<int>(zelvo::EBacklog::FpgaLinks)].limit;
    LanGate gate;
    framesUntilMarker(gate, 50);
    const std::size_t screens = groupIndexes().size();
    ASSERT_TRUE(waitDraining([&] { return linkBacklog() == 0; }, {&tcp}));
    gate.close();

    // Hosts at addresses of their own, a filler each, until what waits for
    // the stalled link is past the limit: none of them is over a mark when
    // its filler comes. Up to the hold mark they come over UDP; past it the
    // UDP hosts wait as one (a source address costs nothing to forge), so
    // the rest come over TCP, a connection per filler, each closed once it
    // sent (its frames still run). A few at a time, so that none is dropped
    // unread; near the limit one at a time, so that each comes within it.
    uint16_t serial = 0;
    const auto fillFromNewHosts = [&](int count) {
        // A batch that would cross the hold mark goes over TCP whole.
        const bool overTcp = holding() || linkBacklog() + 64 * 1024 >= kHold;
        for (int i = 0; i < count; ++i) {
            ++serial;
            const std::string from = "127.2." + std::to_string(serial >> 8) + "." + std::to_string(serial & 0xFF);
            if (!overTcp) {
                ASSERT_TRUE(sendFrom(from, loop.udpPort(), filler(serial)));
                continue;
            }
            zelvotest::TcpHostClient host;
            ASSERT_TRUE(host.connect(loop.tcpPort(), "", from, zelvotest::TcpHostClient::Heartbeat::Off));
            ASSERT_TRUE(host.send(filler(serial)));
        }
    };
    fillFromNewHosts(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gate.waitUntilHolding());
    while (linkBacklog() <= kLimit) {
        ASSERT_LT(serial, 8000) << linkBacklog() << " bytes wait for the link";
        const std::size_t was = lan->getPendingFrameCount();
        const int batch = linkBacklog() + 64 * 1024 < kLimit ? 8 : 1;
        fillFromNewHosts(batch);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(zelvotest::waitUntil([&] { return lan->getPendingFrameCount() >= was + batch; }))
            << "fillers up to " << serial << " never all queued";
    }
    ASSERT_GT(linkBacklog(), kLimit);

    // Hosts with nothing waiting that only ask are served, over UDP and TCP.
    zelvotest::UdpHostClient udp;
    expectEveryAskAnswered(udp, "UDP", loop.udpPort());
    zelvotest::TcpHostClient asker(loop.tcpPort());
    expectEveryAskAnswered(asker, "TCP");

    // What would queue work waits, whoever sends it: over UDP it is
    // answered busy and not run, over TCP it waits to run.
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), answeredMake(1)));
    EXPECT_EQ(resultOf(udp.receive()), HostAnswer_Busy);
    ASSERT_TRUE(asker.send(cat(answeredMake(2), zelvotest::kHeartbeat)));
    EXPECT_EQ(asker.receive(8), zelvotest::kHeartbeat);
    probeOn(tcp);
    EXPECT_EQ(groupIndexes().size(), screens) << "a make ran past the limit";

    // Once the link catches up the held make runs and every filler arrives.
    gate.open();
    Bytes made;
    EXPECT_TRUE(waitDraining(
        [&] {
            const Bytes more = asker.receiveFor(std::chrono::milliseconds(20));
            made.insert(made.end(), more.begin(), more.end());
            return made.size() >= 36;
        },
        {}))
        << "the held make never ran";
    EXPECT_EQ(resultOf(made), 0);
    EXPECT_EQ(groupIndexes().size(), screens + 1);
    EXPECT_EQ(fillersIn(framesUntilMarker(gate, 51)).size(), serial) << "a filler was lost";
}

namespace {

// Whose frame the link takes next when hosts' frames wait on one slot: the
// link is held on a frame of the test's own, the hosts queue theirs behind
// it, and the order the FPGA takes them in is counted once it goes on.
class LinkTurns : public HostHold {
protected:
    // A screen's freeze (a setting of one screen, sent as a batch of its own).
    static Bytes freeze(int group, bool on) { return command(0x101100, {uint8_t(group), uint8_t(on)}); }
    static Bytes heldMarker(uint8_t id) {
        Bytes payload(16, 0);
        for (uint8_t b : {uint8_t(0xD5), uint8_t(0x5D), uint8_t(0xA5), id}) payload.push_back(b);
        return command(0x00cb00, payload);
    }
    static bool isMarker(const Bytes& f) {
        return f.size() >= kLanFrameHeaderSize + 2 && f[kLanFrameHeaderSize] == 0xD5 &&
               f[kLanFrameHeaderSize + 1] == 0x5D;
    }
    // Where the first of `wanted` is among `frames`, or npos.
    static std::size_t indexOf(const std::vector<Bytes>& frames, const std::vector<Bytes>& wanted) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (std::find(wanted.begin(), wanted.end(), frames[i]) != wanted.end()) return i;
        return std::string::npos;
    }
    // The frames `request` sends on `host` when the link is quiet.
    std::vector<Bytes> framesOf(LanGate& gate, zelvotest::TcpHostClient& host, const Bytes& request, uint8_t id) {
        zelvotest::exchange(host, request);
        std::vector<Bytes> frames = framesUntilMarker(gate, id);
        std::erase_if(frames, isMarker);
        return frames;
    }
    // Holds the link on a frame of the test's own: what hosts send next waits behind it.
    void holdLink(LanGate& gate, uint8_t id) {
        gate.close();
        exchange(heldMarker(id));
        ASSERT_TRUE(gate.waitUntilHolding());
    }
    std::vector<int> makeScreens(int count) {
        const std::vector<int> before = groupIndexes();
        for (int i = 0; i < count; ++i) exchange(command(0x100c01, newScreen()));
        const std::vector<int> after = groupIndexes();
        std::vector<int> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        EXPECT_EQ(made.size(), size_t(count));
        return made;
    }
    // The batches (by number) among `frames`.
    static std::set<uint16_t> batchesIn(const std::vector<Bytes>& frames) {
        std::set<uint16_t> numbers;
        for (const Bytes& f : frames)
            if (platform::isParamBatchFrame(f) && f.size() > kLanFrameHeaderSize + 20)
                numbers.insert(uint16_t(f[kLanFrameHeaderSize + 19] | f[kLanFrameHeaderSize + 20] << 8));
        return numbers;
    }
    static Bytes hotBackupSwitch(uint8_t on) { return command(0x006a03, {on, 0, 0, 0, 0, 0, 0, 0}); }
};

}  // namespace

// A push over every screen (the global hot-backup switch) goes as a batch per
// screen: another host's setting, queued behind the whole push, reaches the
// FPGA after at most the whole device's batch and a screen's, and the FPGA
// ends with every screen's batch whole and the setting's value.
TEST_F(LinkTurns, APushOverEveryScreenLetsAnotherHostsSettingPassBetweenTwoScreens) {
    constexpr int kScreens = 12;
    LanGate gate;
    framesUntilMarker(gate, 50);
    const std::vector<int> made = makeScreens(kScreens);
    exchange(hotBackupSwitch(0));
    framesUntilMarker(gate, 51);
    zelvotest::TcpHostClient other;
    ASSERT_TRUE(other.connect(loop.tcpPort(), "", "127.0.0.2"));
    const int target = made.front();
    const std::vector<Bytes> setting = framesOf(gate, other, freeze(target, true), 52);
    ASSERT_FALSE(setting.empty());
    framesOf(gate, other, freeze(target, false), 53);

    holdLink(gate, 54);
    const std::size_t pending = lan->getPendingFrameCount();
    exchange(hotBackupSwitch(1));
    ASSERT_GT(lan->getPendingFrameCount(), pending) << "the switch pushed nothing";
    zelvotest::exchange(other, freeze(target, true));
    gate.open();
    const std::vector<Bytes> frames = framesUntilMarker(gate, 55);
    const std::size_t at = indexOf(frames, setting);
    ASSERT_NE(at, std::string::npos) << "the setting never reached the FPGA";
    const std::vector<Bytes> before(frames.begin(), frames.begin() + long(at));
    const std::vector<Bytes> after(frames.begin() + long(at), frames.end());
    const std::set<uint16_t> batchesBefore = batchesIn(before);
    EXPECT_LE(batchesBefore.size(), 3u) << "the setting waited for " << batchesBefore.size() << " batches";
    EXPECT_GE(batchesIn(after).size(), std::size_t(kScreens - 2)) << "the push went as one batch";
    zelvotest::exchange(other, freeze(target, false));
    for (int idx : made) exchange(command(0x100c02, {uint8_t(idx)}));
    exchange(hotBackupSwitch(0));
    framesUntilMarker(gate, 56);
}

// A host that writes a place again while its first write waits keeps the
// place in the queue the first write had: its own later writes elsewhere do
// not go ahead of it (a setting behind a churn of its own address would
// otherwise go to the back at each write of its place), and the FPGA ends
// as after every write in order.
TEST_F(LinkTurns, AHostsWriteOfAPlaceAgainKeepsThePlaceItsFirstWriteHad) {
    LanGate gate;
    framesUntilMarker(gate, 60);
    std::vector<int> made = makeScreens(6);
    ASSERT_EQ(made.size(), 6u);
    framesUntilMarker(gate, 61);
    const int target = made.front();
    made.erase(made.begin());
    const std::vector<Bytes> last = framesOf(gate, tcp, freeze(target, true), 62);
    ASSERT_FALSE(last.empty());
    framesOf(gate, tcp, freeze(target, false), 63);
    std::vector<Bytes> loneOthers;
    for (std::size_t i = 0; i < made.size(); ++i) {
        const std::vector<Bytes> one = framesOf(gate, tcp, freeze(made[i], true), uint8_t(64 + 2 * i));
        loneOthers.insert(loneOthers.end(), one.begin(), one.end());
        framesOf(gate, tcp, freeze(made[i], false), uint8_t(65 + 2 * i));
    }

    holdLink(gate, 80);
    exchange(freeze(target, true));
    for (int idx : made) exchange(freeze(idx, true));
    exchange(freeze(target, false));
    exchange(freeze(target, true));
    gate.open();
    std::vector<Bytes> frames = framesUntilMarker(gate, 81);
    std::erase_if(frames, isMarker);
    const std::size_t at = indexOf(frames, last);
    ASSERT_NE(at, std::string::npos) << "the last write never reached the FPGA";
    const std::size_t othersBefore = indexOf(frames, loneOthers);
    EXPECT_LT(at, othersBefore) << "the host's later writes elsewhere went ahead of the place its first write had";
    EXPECT_EQ(frames.size(), last.size() + loneOthers.size()) << "each place is written once, with its last value";
    const platform::FpgaParamState::Settings reached = stateAfter(frames).settings();
    std::vector<Bytes> expectedFrames = last;
    expectedFrames.insert(expectedFrames.end(), loneOthers.begin(), loneOthers.end());
    const platform::FpgaParamState::Settings expected = stateAfter(expectedFrames).settings();
    for (const auto& [place, value] : expected) {
        const auto found = reached.find(place);
        ASSERT_NE(found, reached.end()) << "a place never written";
        EXPECT_EQ(found->second, value) << "the FPGA ends with another value at a place";
    }
    for (int idx : made) exchange(command(0x100c02, {uint8_t(idx)}));
    exchange(command(0x100c02, {uint8_t(target)}));
    framesUntilMarker(gate, 82);
}

// UDP hosts from many source addresses (each costs nothing to forge) take
// one turn on the link between them, and past the hold mark a UDP host with
// nothing of its own waiting waits for the others' work: a TCP host's
// setting goes after at most a frame or two of theirs, and a TCP host with
// nothing waiting is served.
TEST_F(LinkTurns, UdpHostsOfManyAddressesTakeOneTurnAndPastTheHoldMarkWaitAsOne) {
    constexpr int kAddresses = 40;
    LanGate gate;
    framesUntilMarker(gate, 80);
    const std::vector<int> made = makeScreens(1);
    ASSERT_EQ(made.size(), 1u);
    zelvotest::TcpHostClient other;
    ASSERT_TRUE(other.connect(loop.tcpPort(), "", "127.0.0.2"));
    const int target = made.front();
    const std::vector<Bytes> setting = framesOf(gate, other, freeze(target, true), 81);
    ASSERT_FALSE(setting.empty());
    framesOf(gate, other, freeze(target, false), 82);

    holdLink(gate, 83);
    std::vector<std::unique_ptr<zelvotest::UdpHostClient>> hosts;
    uint16_t serial = 0;
    for (int i = 0; i < kAddresses; ++i) {
        hosts.push_back(std::make_unique<zelvotest::UdpHostClient>("127.0.1." + std::to_string(i + 1)));
        for (int k = 0; k < 2; ++k) ASSERT_TRUE(hosts.back()->sendTo(loop.udpPort(), filler(++serial)));
        // Answered once both fillers were run.
        ASSERT_TRUE(hosts.back()->sendTo(loop.udpPort(), answeredProbe(++serial)));
        ASSERT_EQ(hosts.back()->receive().size(), 36u);
    }
    zelvotest::exchange(other, freeze(target, true));
    gate.open();
    const std::vector<Bytes> frames = framesUntilMarker(gate, 84);
    const std::size_t at = indexOf(frames, setting);
    ASSERT_NE(at, std::string::npos) << "the setting never reached the FPGA";
    const std::set<uint16_t> fillersBefore = fillersIn({frames.begin(), frames.begin() + long(at)});
    EXPECT_LE(fillersBefore.size(), 2u) << "the setting waited for " << fillersBefore.size() << " UDP hosts' frames";
    EXPECT_EQ(fillersIn(frames).size(), std::size_t(2 * kAddresses));

    // Past the hold mark by one UDP host's work: a UDP host from an address
    // never seen is answered busy, a TCP host with nothing waiting is not.
    holdLink(gate, 85);
    zelvotest::UdpHostClient& loud = *hosts.front();
    int busy = 0;
    while (busy == 0 && serial < 2 * kMaxFillers) {
        ASSERT_TRUE(loud.sendTo(loop.udpPort(), filler(++serial)));
        ASSERT_TRUE(loud.sendTo(loop.udpPort(), answeredProbe(++serial)));
        const Bytes answer = loud.receive();
        ASSERT_EQ(answer.size(), 36u);
        busy = resultOf(answer) == HostAnswer_Busy;
    }
    ASSERT_TRUE(holding()) << linkBacklog() << " bytes wait for the link";
    zelvotest::UdpHostClient fresh("127.0.2.1");
    ASSERT_TRUE(fresh.sendTo(loop.udpPort(), answeredProbe(++serial)));
    EXPECT_EQ(resultOf(fresh.receive()), HostAnswer_Busy) << "a new UDP address went past the hold mark";
    ASSERT_TRUE(other.send(answeredProbe(++serial)));
    // Answered (it names no screen) while the UDP hosts' work still waits.
    EXPECT_EQ(other.receive(36).size(), 36u) << "a TCP host with nothing waiting was held";
    gate.open();
    ASSERT_TRUE(waitDraining([&] { return !holding(); }, {&tcp, &other}));
    zelvotest::exchange(other, freeze(target, false));
    framesUntilMarker(gate, 86);
}
