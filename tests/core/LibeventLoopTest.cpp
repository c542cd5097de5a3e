// The main loop run in the test process: what a TCP connection hands to the
// parsers, and how answers find their way back (or are dropped).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "service/CApplication.h"
#include "core/Backlog.h"
#include "core/CLibevent.h"
#include "core/CWorkerManager.h"
#include "core/MemoryRelease.h"
#include "core/ApplicationParts.h"
#include "core/STcpClientContext.h"
#include "core/TcpConnectionEnd.h"
#include "core/TcpConnectionOutput.h"
#include "core/TcpFrameCutter.h"
#include "platform/PropertyStore.h"
#include "protocol/CAbstractParser.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

using namespace zelvotest;
using namespace std::chrono_literals;

namespace {

// Long enough for a loaded machine; every wait ends as soon as it is met.
constexpr auto kPatience = std::chrono::seconds(60);

// Collects the wrappers that reach the host parser.
class ParserWatch {
public:
    ParserWatch() {
        CAbstractParser::setObserverForTesting([this](const std::string& parser, const FrameWrapperPtr& frame) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (parser == "CHtaParser") m_frames.push_back(frame);
            m_cv.notify_all();
        });
    }
    ~ParserWatch() { CAbstractParser::setObserverForTesting(nullptr); }
    std::vector<FrameWrapperPtr> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, kPatience, [&] { return m_frames.size() >= count; });
        return m_frames;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<FrameWrapperPtr> m_frames;
};

// The handle of the context whose peer port is `port` (the client's local port).
TcpClientHandle handleOfPeer(int port) {
    TcpClientHandle found = kNoTcpClient;
    waitUntil([&] {
        // Handles only grow over the process, and some cases open hundreds.
        for (TcpClientHandle h = 1; h < 8192 && found == kNoTcpClient; ++h) {
            auto context = CLibevent::getInstance().getTcpClientContext(h);
            if (context && context->port == port) found = h;
        }
        return found != kNoTcpClient;
    });
    return found;
}

Bytes frameBytes(std::size_t length, std::uint8_t tag) {
    Bytes b(length, tag);
    b[0] = 0x03;
    b[1] = 0x04;
    b[2] = 0x01;
    b[3] = static_cast<std::uint8_t>(length);
    b[4] = static_cast<std::uint8_t>(length >> 8);
    return b;
}

FrameWrapperPtr answerTo(const FrameWrapperPtr& request, const Bytes& bytes) {
    auto answer = makeFrameWrapper(true);
    answer->descriptor = request->descriptor;
    std::memcpy(answer->peer, request->peer, sizeof answer->peer);
    answer->channelType = FrameChannelType_ATH_LAN;
    answer->assignData(bytes.data(), bytes.size());
    return answer;
}

// A frame of a command of its own, told apart by `tag`: the parser runs
// nothing for it, the test's hook answers it.
Bytes ownFrame(std::uint8_t tag) {
    Bytes b(16, tag);
    b[0] = 0x03;
    b[1] = 0x7A;
    b[2] = 0x01;
    b[3] = 16;
    b[4] = 0;
    return b;
}

// `piece` of each tag, one after another, in the order of the tags.
Bytes joined(std::initializer_list<std::uint8_t> tags, Bytes (*piece)(std::uint8_t)) {
    Bytes all;
    for (std::uint8_t tag : tags) {
        const Bytes p = piece(tag);
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes ownFrames(std::initializer_list<std::uint8_t> tags) { return joined(tags, ownFrame); }

Bytes ownReply(std::uint8_t tag) { return Bytes{0xEF, 0x00, 0x00, 0x0C, 0, 0, 0, 0xE7, tag, 0, 0, 0}; }

// Runs `onFrame` (on the loop thread) for each frame of that command the
// host parser takes, until it goes; a gate the hook may wait at, opened at
// the latest when it goes, so a failed case never leaves the loop stuck.
class OwnCommandHook {
public:
    using OnFrame = std::function<void(std::uint8_t tag, const FrameWrapperPtr& frame, std::unique_lock<std::mutex>&)>;
    explicit OwnCommandHook(OnFrame onFrame) : m_onFrame(std::move(onFrame)) {
        CAbstractParser::setObserverForTesting([this](const std::string& parser, const FrameWrapperPtr& f) {
            const auto bytes = f->bytes();
            if (parser != "CHtaParser" || bytes.size() != 16 || bytes[1] != 0x7A) return;
            std::unique_lock<std::mutex> lock(mutex);
            m_onFrame(bytes[5], f, lock);
        });
    }
    ~OwnCommandHook() {
        open();
        CAbstractParser::setObserverForTesting(nullptr);
    }
    // Waits, `lock` held, until the gate opens.
    void waitAtGate(std::unique_lock<std::mutex>& lock) {
        cv.wait(lock, [&] { return m_open; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        m_open = true;
        cv.notify_all();
    }
    static void answer(const FrameWrapperPtr& f, std::uint8_t tag) {
        CLibevent::getInstance().sendData(answerTo(f, ownReply(tag)));
    }
    // Answers every command at once but `jobTag`'s, which a job on the
    // worker pool answers once the gate opens; `onPosted` runs, the hook's
    // mutex held, when that job is posted.
    static OnFrame answerLaterFromAJob(OwnCommandHook& hook, std::uint8_t jobTag, std::function<void()> onPosted) {
        return [&hook, jobTag, onPosted = std::move(onPosted)](std::uint8_t tag, const FrameWrapperPtr& f,
                                                               std::unique_lock<std::mutex>&) {
            if (tag != jobTag) {
                answer(f, tag);
                return;
            }
            auto job = std::make_shared<CTaskEvent>(EWorkerEventType_HostCommand, [&hook, f, tag] {
                std::unique_lock<std::mutex> lock(hook.mutex);
                hook.waitAtGate(lock);
                answer(f, tag);
            });
            EXPECT_TRUE(getWorkerManager()->run(job));
            onPosted();
            hook.cv.notify_all();
        };
    }

    std::mutex mutex;
    std::condition_variable cv;

private:
    OnFrame m_onFrame;
    bool m_open = false;
};

// Every reply, in the order of the tags.
Bytes ownReplies(std::initializer_list<std::uint8_t> tags) { return joined(tags, ownReply); }

}  // namespace

TEST(LibeventLoop, TcpFramesReachTheHostParserAndAnswersGoBackToTheirConnection) {
    TempRoot root;
    ParserWatch watch;
    MainLoopThread loop;
    ASSERT_GT(loop.tcpPort(), 0);

    TcpHostClient a(loop.tcpPort());
    TcpHostClient b(loop.tcpPort());
    const Bytes first = frameBytes(16, 0xA1);
    const Bytes second = frameBytes(24, 0xA2);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(a.send(both));

    auto frames = watch.waitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    const TcpClientHandle handleA = handleOfPeer(a.localPort());
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes& expected = i == 0 ? first : second;
        EXPECT_EQ(frames[i]->channelType, FrameChannelType_HTA_LAN);
        EXPECT_EQ(frames[i]->descriptor, 0);
        EXPECT_EQ(frames[i]->id.size(), 36u);
        EXPECT_EQ(CLibevent::tcpHandleOf(*frames[i]), handleA);
        EXPECT_EQ(Bytes(frames[i]->bytes().begin(), frames[i]->bytes().end()), expected);
    }

    // The answer keeps the request's peer and reaches that connection only.
    const Bytes reply = hexBytes("EF 00 00 24 00 00 00 E7 34 12 02 04");
    CLibevent::getInstance().sendData(answerTo(frames[0], reply));
    EXPECT_EQ(a.receive(reply.size()), reply);
    EXPECT_TRUE(b.receiveFor(200ms).empty());
}

TEST(LibeventLoop, AnswerToAClosedConnectionClosesItsContextAndLaterOnesAreDropped) {
    TempRoot root;
    LogCapture log;
    ParserWatch watch;
    MainLoopThread loop;

    TcpHostClient client(loop.tcpPort());
    const int clientPort = client.localPort();
    ASSERT_TRUE(client.send(frameBytes(16, 0x01)));
    auto frames = watch.waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    const TcpClientHandle handle = CLibevent::tcpHandleOf(*frames[0]);

    client.close();
    // The peer's close takes the context out of the map at once (its
    // descriptor with it): an answer to it finds nothing.
    ASSERT_TRUE(log.waitFor("ip: 127.0.0.1 port: " + std::to_string(clientPort) + " End connection"));
    EXPECT_TRUE(waitUntil([&] { return !CLibevent::getInstance().getTcpClientContext(handle).has_value(); }));
    CLibevent::getInstance().sendData(answerTo(frames[0], hexBytes("EF 00 00 24")));
    EXPECT_TRUE(log.contains("tcp-life sendDataToHost interfaceInfo not valid, bev=" + std::to_string(handle)));

    // The handle is never given to another connection, so a late answer finds nothing.
    TcpHostClient next(loop.tcpPort());
    ASSERT_NE(handleOfPeer(next.localPort()), handle);
    LogCapture late;
    CLibevent::getInstance().sendData(answerTo(frames[0], hexBytes("EF 00 00 24")));
    EXPECT_TRUE(late.contains("tcp-life sendDataToHost interfaceInfo not valid, bev=" + std::to_string(handle)));
    EXPECT_TRUE(next.receiveFor(200ms).empty());
}

TEST(LibeventLoop, AHalfClosedHostThatReadsHearsEveryAnswerHoweverLongItsFramesWaitForTheirTurn) {
    // A host's first command queues work for the device past the hold mark,
    // so the commands it sends behind it wait, read but not run; it shuts its
    // sending side and reads. Its frames wait longer than the end's bound:
    // first for the device, then, the device's backlog made room, for their
    // turn while another host's frame keeps the loop busy. The bound counts
    // only while nothing of the host waits for the service, so every answer
    // reaches it, and then the connection closes.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::uint8_t kFirst = 0x21, kBehind = 0x22, kLast = 0x23, kBusy = 0x31;
    std::optional<zelvo::BacklogCharge> work;
    std::vector<std::uint8_t> ran;
    bool busy = false;
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>& lock) {
        if (tag == kBusy) {
            busy = true;
            hook.cv.notify_all();
            hook.waitAtGate(lock);
            return;
        }
        ran.push_back(tag);
        if (tag == kFirst) {
            // Charged to the connection, as a command's frames for the FPGA are.
            zelvo::ScopedBacklogCommand command(zelvo::backlogCommandKey(f->bytes()));
            work = zelvo::chargeBacklog(zelvo::EBacklog::FpgaLinks,
                                        zelvo::kBacklogMarks[int(zelvo::EBacklog::FpgaLinks)].hold + 1);
        }
        OwnCommandHook::answer(f, tag);
    });

    TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.send(ownFrame(kFirst)));
    Bytes got = host.receive(12, kPatience);
    ASSERT_EQ(got, ownReply(kFirst));
    ASSERT_TRUE(host.send(ownFrames({kBehind, kLast})));
    host.finishSending();

    // The loop reads the host's end and holds its frames before it takes
    // this one's, which keeps it busy past the bound.
    TcpHostClient other(loop.tcpPort());
    ASSERT_TRUE(other.send(ownFrame(kBusy)));
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return busy; }));
        EXPECT_EQ(ran, std::vector<std::uint8_t>{kFirst}) << "frames behind work past the hold mark ran";
    }
    const auto boundPassed = std::chrono::steady_clock::now() + std::chrono::nanoseconds(zelvo::kTcpEndLingerNs);
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= boundPassed; }, kPatience));
    // The device is done: the held frames wait for their turn, behind the busy loop.
    {
        std::lock_guard<std::mutex> lock(hook.mutex);
        work->release();
    }
    hook.open();

    const Bytes rest = host.receive(24, kPatience);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, ownReplies({kFirst, kBehind, kLast})) << "answers lost after the half-close";
    EXPECT_TRUE(host.closedByPeer(kPatience));
}

TEST(LibeventLoop, AHalfClosedHostThatReadsHearsTheAnswerOfAJobItsCommandPostedHoweverLongItRuns) {
    // The command answers from a job on the worker pool, which runs past the
    // end's bound; the host shut its sending side and reads.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::uint8_t kFirst = 0x41, kJob = 0x42;
    std::optional<std::chrono::steady_clock::time_point> posted;
    OwnCommandHook hook(
        OwnCommandHook::answerLaterFromAJob(hook, kJob, [&] { posted = std::chrono::steady_clock::now(); }));

    TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.send(ownFrames({kFirst, kJob})));
    host.finishSending();
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return posted.has_value(); }));
    }
    // Past the bound after its last frame ran, and past the loop's next look at it.
    const auto boundPassed =
        *posted + std::chrono::nanoseconds(zelvo::kTcpEndLingerNs + zelvo::kTcpEndAnswersNs + zelvo::kTcpEndLookNs);
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= boundPassed; }, kPatience));
    hook.open();

    EXPECT_EQ(host.receive(24, kPatience), ownReplies({kFirst, kJob})) << "an answer lost after the half-close";
    EXPECT_TRUE(host.closedByPeer(kPatience));
}

TEST(LibeventLoop, AConnectionThatEndedHoldsNoPlaceWhileItsFramesRunAndEachOutcomeIsLoggedAsWhatItIs) {
    // Every place but one is held by live hosts, from several addresses so
    // no address reaches its own cap. A host that connects per command takes
    // the last place, sends a command whose answer a job gives later, and
    // shuts its sending side. Its connection ended: the next host is taken
    // while that command still runs, and the ended host hears its answer.
    // Once live hosts hold every place, a newcomer is turned away; each
    // outcome has its own line.
    TempRoot root;
    LogCapture log;
    MainLoopThread loop;
    constexpr std::uint8_t kAsk = 0x51, kJob = 0x52;
    bool posted = false;
    OwnCommandHook hook(OwnCommandHook::answerLaterFromAJob(hook, kJob, [&] { posted = true; }));

    constexpr std::size_t kPlaces = CLibevent::kMaxTcpClients, kPerAddress = CLibevent::kMaxTcpClientsPerAddress;
    std::vector<TcpHostClient> live;
    for (std::size_t i = 0; i + 1 < kPlaces; ++i) {
        TcpHostClient& host = live.emplace_back();
        ASSERT_TRUE(host.connect(loop.tcpPort(), "", "127.0.0." + std::to_string(10 + i / kPerAddress)));
    }
    ASSERT_TRUE(waitUntil([&] { return CLibevent::getInstance().tcpClientCount() == kPlaces - 1; }, kPatience));

    TcpHostClient poller;
    ASSERT_TRUE(poller.connect(loop.tcpPort(), "", "127.0.0.2"));
    ASSERT_TRUE(poller.send(ownFrame(kJob)));
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return posted; }));
    }
    poller.finishSending();

    TcpHostClient next;
    ASSERT_TRUE(next.connect(loop.tcpPort(), "", "127.0.0.2"));
    ASSERT_TRUE(next.send(ownFrame(kAsk)));
    EXPECT_EQ(next.receive(12, kPatience), ownReply(kAsk)) << "turned away for a connection that had ended";
    EXPECT_TRUE(log.waitFor("a connection from 127.0.0.2 taken, " + std::to_string(kPlaces - 1) + " live, 1 ended"));
    EXPECT_FALSE(log.contains("The connection has reached the upper limit"));

    // Live hosts hold every place now.
    TcpHostClient refused;
    ASSERT_TRUE(refused.connect(loop.tcpPort(), "", "127.0.0.3"));
    EXPECT_TRUE(refused.closedByPeer(kPatience));
    EXPECT_TRUE(log.waitFor("The connection has reached the upper limit"));

    hook.open();
    EXPECT_EQ(poller.receive(12, kPatience), ownReply(kJob)) << "the ended host's frame did not run to its answer";
    EXPECT_TRUE(poller.closedByPeer(kPatience));
}

TEST(LibeventLoop, AHostThatConnectsPerCommandFasterThanItsFramesRunIsTakenAndEveryCommandOfItRuns) {
    // While the loop is held in another host's frame, a host that connects
    // anew for each command and closes at once opens one connection more
    // than its address may keep, live and on their way out together. The
    // loop goes on and takes them all from the listen queue before any of
    // their frames had a turn: the last finds every other one of its address
    // on its way out with its command still to run, and one of those gives
    // it its place (its socket closes). Nobody is turned away; every command
    // runs.
    TempRoot root;
    LogCapture log;
    MainLoopThread loop;
    constexpr std::uint8_t kGate = 0xF0;
    // Within the listen queue (128 and one), so all of them wait in it.
    constexpr std::size_t kConnections =
        CLibevent::kMaxTcpClientsPerAddress + CLibevent::kMaxEndingTcpClientsPerAddress + 1;
    static_assert(kConnections < kGate);
    std::vector<std::uint8_t> ran;
    bool atGate = false;
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>& lock) {
        if (tag == kGate) {
            atGate = true;
            hook.cv.notify_all();
            hook.waitAtGate(lock);
        } else {
            ran.push_back(tag);
        }
        OwnCommandHook::answer(f, tag);
        hook.cv.notify_all();
    });

    TcpHostClient holder;
    ASSERT_TRUE(holder.connect(loop.tcpPort(), "", "127.0.0.2"));
    ASSERT_TRUE(holder.send(ownFrame(kGate)));
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return atGate; }));
    }
    for (std::size_t i = 0; i < kConnections; ++i) {
        TcpHostClient host;
        ASSERT_TRUE(host.connect(loop.tcpPort(), "", "127.0.7.1", TcpHostClient::Heartbeat::Off));
        ASSERT_TRUE(host.send(ownFrame(std::uint8_t(i))));
        host.close();
    }
    hook.open();

    std::unique_lock<std::mutex> lock(hook.mutex);
    EXPECT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return ran.size() == kConnections; }))
        << ran.size() << " of " << kConnections << " commands ran";
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end()), ran.end()) << "a command ran twice";
    EXPECT_TRUE(log.waitFor("a connection from 127.0.7.1 taken in the place of one of its"));
    EXPECT_FALSE(log.contains("a connection from 127.0.7.1 turned away"));
}

TEST(LibeventLoop, AnAddressThatConnectsPerCommandTakesOneTurnOfWorkAtATimeBesideAnotherAddresssHost) {
    // A host that connects anew for every command has many connections with
    // a command due at once, some of them closed behind it. While the loop
    // is held in a third host's frame, each of them sends a command that
    // queues work, then a host of another address sends its own. Once the
    // loop goes on, the other address's command runs after at most one of
    // the loud address's, not behind every one of its connections; every
    // loud command still runs, those of the closed connections too.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::uint8_t kTeach = 0x70, kGate = 0x71, kQuiet = 0x72, kLoud = 0x80;
    constexpr std::size_t kLoudConnections = 24;
    std::vector<std::uint8_t> ran;
    bool atGate = false;
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>& lock) {
        // Each command queues a little work for the device, as a setting
        // does: its code counts as work from the first one on.
        {
            zelvo::ScopedBacklogCommand command(zelvo::backlogCommandKey(f->bytes()));
            zelvo::BacklogCharge work = zelvo::chargeBacklog(zelvo::EBacklog::FpgaLinks, 64);
        }
        if (tag == kGate) {
            atGate = true;
            hook.cv.notify_all();
            hook.waitAtGate(lock);
        } else if (tag != kTeach) {
            ran.push_back(tag);
        }
        OwnCommandHook::answer(f, tag);
        hook.cv.notify_all();
    });

    TcpHostClient holder, quiet;
    ASSERT_TRUE(holder.connect(loop.tcpPort(), "", "127.0.0.2"));
    ASSERT_TRUE(quiet.connect(loop.tcpPort(), "", "127.0.0.9"));
    std::vector<TcpHostClient> loud(kLoudConnections);
    for (TcpHostClient& host : loud) ASSERT_TRUE(host.connect(loop.tcpPort(), "", "127.0.7.1"));
    ASSERT_TRUE(waitUntil([&] { return CLibevent::getInstance().tcpClientCount() == kLoudConnections + 2; },
                          kPatience));
    ASSERT_TRUE(holder.send(ownFrame(kTeach)));
    ASSERT_EQ(holder.receive(12, kPatience), ownReply(kTeach));

    ASSERT_TRUE(holder.send(ownFrame(kGate)));
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return atGate; }));
    }
    for (std::size_t i = 0; i < kLoudConnections; ++i) {
        ASSERT_TRUE(loud[i].send(ownFrame(std::uint8_t(kLoud + i))));
        // One in three closes behind its command, one in three shuts its
        // sending side and reads.
        if (i % 3 == 1) loud[i].close();
        if (i % 3 == 2) loud[i].finishSending();
    }
    ASSERT_TRUE(quiet.send(ownFrame(kQuiet)));
    hook.open();

    EXPECT_EQ(quiet.receive(12, kPatience), ownReply(kQuiet));
    std::unique_lock<std::mutex> lock(hook.mutex);
    ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return ran.size() == kLoudConnections + 1; }))
        << ran.size() - 1 << " of the loud address's commands ran";
    const std::size_t loudBefore = std::size_t(std::find(ran.begin(), ran.end(), kQuiet) - ran.begin());
    EXPECT_LE(loudBefore, 1u) << "the other address's command waited behind every connection of the loud one";
}

TEST(LibeventLoop, WhileEveryPlaceIsTakenNewcomersWaitToBeAcceptedAndOneIsTakenWhenAPlaceFrees) {
    // Live hosts hold every place. Newcomers that connect meanwhile are not
    // each accepted and turned away at once (hosts that reconnect at once
    // would keep the loop in accepts, above the turns that free places):
    // they wait in the listen queue, and when a live host leaves, one of
    // them is taken and its command runs.
    TempRoot root;
    LogCapture log;
    MainLoopThread loop;
    constexpr std::uint8_t kNewcomer = 0x90;
    constexpr std::size_t kNewcomers = 32;
    std::vector<std::uint8_t> ran;
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>&) {
        ran.push_back(tag);
        OwnCommandHook::answer(f, tag);
        hook.cv.notify_all();
    });

    constexpr std::size_t kPlaces = CLibevent::kMaxTcpClients, kPerAddress = CLibevent::kMaxTcpClientsPerAddress;
    std::vector<TcpHostClient> live;
    for (std::size_t i = 0; i < kPlaces; ++i) {
        TcpHostClient& host = live.emplace_back();
        ASSERT_TRUE(host.connect(loop.tcpPort(), "", "127.0.0." + std::to_string(10 + i / kPerAddress)));
    }
    ASSERT_TRUE(waitUntil([&] { return CLibevent::getInstance().tcpClientCount() == kPlaces; }, kPatience));

    // Each newcomer from an address of its own, its command sent at once.
    std::vector<TcpHostClient> newcomers(kNewcomers);
    for (std::size_t i = 0; i < kNewcomers; ++i) {
        ASSERT_TRUE(newcomers[i].connect(loop.tcpPort(), "", "127.0.8." + std::to_string(1 + i)));
        ASSERT_TRUE(newcomers[i].send(ownFrame(std::uint8_t(kNewcomer + i))));
    }
    EXPECT_TRUE(log.waitFor("The connection has reached the upper limit"));
    live.front().close();

    std::size_t taken = 0;
    {
        std::unique_lock<std::mutex> lock(hook.mutex);
        ASSERT_TRUE(hook.cv.wait_for(lock, kPatience, [&] { return !ran.empty(); }))
            << "no newcomer was taken once a place freed";
        ASSERT_EQ(ran.size(), 1u);
        taken = ran.front() - kNewcomer;
    }
    EXPECT_EQ(newcomers[taken].receive(12, kPatience), ownReply(std::uint8_t(kNewcomer + taken)));
    // A few were turned away while they waited (the listener looks again
    // now and then, as places also free without a host leaving); most wait.
    std::size_t turnedAway = 0;
    for (std::size_t i = 0; i < kNewcomers; ++i) turnedAway += i != taken && newcomers[i].closedByPeer(0ms) ? 1 : 0;
    EXPECT_LT(turnedAway, kNewcomers / 2) << "newcomers were accepted and turned away one after the other";
}

TEST(LibeventLoop, CommandsWhoseLongAnswersAreStillQueuedAsWorkCountAgainstTheConnectionsBound) {
    // A host sends a burst of commands, each of which queues work that will
    // start a long answer (a file read waiting for its worker, which is
    // busy: none starts). Past the connection's bound the rest wait, read
    // but not run, while another host is served; each queued one that goes
    // (its answer started and sent, or never to come) lets the next run, in
    // order.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::size_t kBound = CLibevent::kMaxStreamsPerClient, kReads = 3 * kBound;
    constexpr std::uint8_t kOther = 0xF1;
    std::vector<std::uint8_t> ran;
    std::deque<CLibevent::QueuedAnswer> queued;
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>&) {
        if (tag == kOther) {
            OwnCommandHook::answer(f, tag);
            return;
        }
        // Its work counts against the device as a read's does.
        {
            zelvo::ScopedBacklogCommand command(zelvo::backlogCommandKey(f->bytes()));
            zelvo::BacklogCharge work = zelvo::chargeBacklog(zelvo::EBacklog::QuickFiles, 64);
        }
        ran.push_back(tag);
        queued.push_back(CLibevent::getInstance().queueAnswer(CLibevent::tcpHandleOf(*f)));
        hook.cv.notify_all();
    });

    TcpHostClient host(loop.tcpPort()), other(loop.tcpPort());
    Bytes burst;
    for (std::size_t i = 1; i <= kReads; ++i) {
        const Bytes frame = ownFrame(std::uint8_t(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(host.send(burst));
    const auto ranCount = [&] {
        std::lock_guard<std::mutex> lock(hook.mutex);
        return ran.size();
    };
    ASSERT_TRUE(waitUntil([&] { return ranCount() >= kBound; }, kPatience));
    // The loop goes round: the other host is served, the burst still waits.
    ASSERT_TRUE(other.send(ownFrame(kOther)));
    EXPECT_EQ(other.receive(12, kPatience), ownReply(kOther));
    EXPECT_EQ(ranCount(), kBound) << "commands ran past the bound while their answers were queued as work";

    for (std::size_t done = kBound; done < kReads; ++done) {
        {
            std::lock_guard<std::mutex> lock(hook.mutex);
            queued.pop_front();  // its answer went, or never comes
        }
        ASSERT_TRUE(waitUntil([&] { return ranCount() > done; }, kPatience)) << "held for good at " << done;
    }
    std::lock_guard<std::mutex> lock(hook.mutex);
    std::vector<std::uint8_t> inOrder(kReads);
    std::iota(inOrder.begin(), inOrder.end(), std::uint8_t(1));
    EXPECT_EQ(ran, inOrder);
    queued.clear();
}

TEST(LibeventLoop, HostsThatLeaveTheirAnswersUnreadWaitPastTheBoundInAllWhileAHostThatReadsGoesOn) {
    // Hosts that never read each ask for less than their own output limit,
    // more than the bound in all together: those holding the larger shares
    // run no more of their asks once the bound is passed, a host that reads
    // is answered, and when three in four of them go, the rest run every ask.
    // Each host's first turn runs 16 of its asks whatever the others hold,
    // and the sockets take some 400 KiB of each host's answers off the
    // service: the hosts are enough for what stays unread after their first
    // turns to be well past the bound.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::uint8_t kBig = 0x61, kSmall = 0x62;
    constexpr std::size_t kHosts = 48, kAsks = 20, kAnswer = 96 * 1024, kStaying = kHosts / 4;
    static_assert(kAsks * kAnswer < zelvo::kTcpOutputLimit);
    static_assert(kHosts * (zelvo::kTcpFramesPerTurn * kAnswer - 400 * 1024) > zelvo::kTcpOutputInAllBound * 3 / 2);
    static_assert(kStaying * kAsks * kAnswer < zelvo::kTcpOutputInAllBound);
    std::map<TcpClientHandle, std::size_t> ran;
    std::size_t ranInAll = 0;
    const Bytes big(kAnswer, 0xAB);
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>&) {
        if (tag == kBig) {
            ++ran[CLibevent::tcpHandleOf(*f)];
            ++ranInAll;
            CLibevent::getInstance().sendData(answerTo(f, big));
            return;
        }
        OwnCommandHook::answer(f, tag);
    });
    // Those that did not run every ask yet (the hosts ask from their first frame on).
    const auto unfinished = [&] {
        std::lock_guard<std::mutex> lock(hook.mutex);
        std::size_t count = kHosts - std::min(ran.size(), kHosts);
        for (const auto& [handle, n] : ran) count += n < kAsks ? 1 : 0;
        return count;
    };

    std::vector<TcpHostClient> silent(kHosts);
    Bytes asks;
    for (std::size_t i = 0; i < kAsks; ++i) {
        const Bytes one = ownFrame(kBig);
        asks.insert(asks.end(), one.begin(), one.end());
    }
    for (TcpHostClient& host : silent) {
        ASSERT_TRUE(host.connect(loop.tcpPort()));
        ASSERT_TRUE(host.send(asks));
    }
    // Settled: each either ran every ask or waits for the answers unread.
    ASSERT_TRUE(waitUntil([&] { return unfinished() == CLibevent::getInstance().tcpClientsHeldForOutput(); },
                          kPatience));
    {
        std::lock_guard<std::mutex> lock(hook.mutex);
        EXPECT_LT(ranInAll, kHosts * kAsks) << "every ask ran, past the bound on answers unread in all";
    }
    EXPECT_GT(zelvo::tcpOutputInAll().bytes, zelvo::kTcpOutputInAllBound);

    TcpHostClient reader(loop.tcpPort());
    ASSERT_TRUE(reader.send(ownFrame(kSmall)));
    EXPECT_EQ(reader.receive(12, kPatience), ownReply(kSmall)) << "a host that reads waited for those that do not";

    // Three in four go: what they left unread counts no more, and the rest
    // run every ask (those gone run theirs unanswered).
    for (std::size_t i = 0; i < kHosts - kStaying; ++i) silent[i].reset();
    EXPECT_TRUE(waitUntil([&] { return unfinished() == 0; }, kPatience)) << unfinished() << " hosts still wait";
    EXPECT_EQ(CLibevent::getInstance().tcpClientsHeldForOutput(), 0u);
}

TEST(LibeventLoop, AHostThatResetsHasItsWaitingBlockReadsDroppedWhileItsOtherFramesStillRun) {
    // A host's first command queues work past the hold mark, so the frames
    // it sent behind it wait, read but not run; the host resets. Once the
    // device is done they run, but not its block reads: nobody takes their
    // answers.
    TempRoot root;
    LogCapture log;
    MainLoopThread loop;
    constexpr std::uint8_t kFirst = 0x71, kSecond = 0x72, kLast = 0x73;
    constexpr std::size_t kReads = 5;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<zelvo::BacklogCharge> work;
    std::vector<std::uint8_t> ran;
    std::size_t reads = 0;
    CAbstractParser::setObserverForTesting([&](const std::string& parser, const FrameWrapperPtr& f) {
        const auto bytes = f->bytes();
        if (parser != "CHtaParser" || bytes.size() < 16) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (zelvo::hostCommandCode(bytes) == zelvo::kBlockReadCommand) ++reads;
        if (bytes.size() != 16 || bytes[1] != 0x7A) return;
        ran.push_back(bytes[5]);
        if (bytes[5] == kFirst) {
            zelvo::ScopedBacklogCommand command(zelvo::backlogCommandKey(bytes));
            work = zelvo::chargeBacklog(zelvo::EBacklog::FpgaLinks,
                                        zelvo::kBacklogMarks[int(zelvo::EBacklog::FpgaLinks)].hold + 1);
        }
        cv.notify_all();
    });
    struct Unhook {
        ~Unhook() { CAbstractParser::setObserverForTesting(nullptr); }
    } unhook;

    Bytes blockRead(24, 0x00);
    blockRead[0] = 0x01;
    blockRead[3] = 24;
    Bytes sent = ownFrames({kFirst, kSecond});
    for (std::size_t i = 0; i < kReads; ++i) sent.insert(sent.end(), blockRead.begin(), blockRead.end());
    const Bytes last = ownFrame(kLast);
    sent.insert(sent.end(), last.begin(), last.end());

    TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.send(sent));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return !ran.empty(); }));
    }
    host.reset();
    ASSERT_TRUE(waitUntil([] { return CLibevent::getInstance().tcpClientCount() == 0; }, kPatience));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(ran, std::vector<std::uint8_t>{kFirst}) << "frames behind work past the hold mark ran";
        work->release();
    }
    CLibevent::getInstance().resumeHeldReads();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return ran.size() == 3; }));
        EXPECT_EQ(ran, (std::vector<std::uint8_t>{kFirst, kSecond, kLast}));
        EXPECT_EQ(reads, 0u) << "a gone host's block reads ran";
    }
    EXPECT_TRUE(log.waitFor("gone, " + std::to_string(kReads) + " block reads of it dropped unrun"));
}

TEST(LibeventLoop, AHostThatResetBeforeItsTurnHasNoneOfItsBlockReadsRunAndAllDroppedInOneTurn) {
    // The loop is held in another host's frame while a host sends more
    // block reads than its buffer takes and resets. Once the loop goes on,
    // none of them runs (no turn of them is answered before the loop reads
    // the reset), and they are dropped in one turn, the bytes its socket
    // still held among them, not a turn for every sixteen: a hundred such
    // hosts would keep every other host's reads waiting behind rounds of them.
    TempRoot root;
    LogCapture log;
    MainLoopThread loop;
    constexpr std::uint8_t kGate = 0x74;
    constexpr std::size_t kReads = 2000;  // 48 KB, past the connection's 32 KiB buffer
    std::mutex mutex;
    std::condition_variable cv;
    bool atGate = false;
    bool open = false;
    std::size_t reads = 0;
    CAbstractParser::setObserverForTesting([&](const std::string& parser, const FrameWrapperPtr& f) {
        const auto bytes = f->bytes();
        if (parser != "CHtaParser" || bytes.size() < 16) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (zelvo::hostCommandCode(bytes) == zelvo::kBlockReadCommand) ++reads;
        if (bytes.size() != 16 || bytes[1] != 0x7A || bytes[5] != kGate) return;
        atGate = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    });
    const auto openGate = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    };
    struct Unhook {
        std::function<void()> openGate;
        ~Unhook() {
            openGate();
            CAbstractParser::setObserverForTesting(nullptr);
        }
    } unhook{openGate};

    TcpHostClient holder(loop.tcpPort());
    ASSERT_TRUE(holder.send(ownFrame(kGate)));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return atGate; }));
    }
    Bytes blockRead(24, 0x00);
    blockRead[0] = 0x01;
    blockRead[3] = 24;
    Bytes sent;
    for (std::size_t i = 0; i < kReads; ++i) sent.insert(sent.end(), blockRead.begin(), blockRead.end());
    TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.send(sent));
    host.reset();
    openGate();

    // How many of them the service took before the reset came is the
    // kernel's affair; all it took go in one turn.
    EXPECT_TRUE(log.waitFor(" block reads of it dropped unrun"));
    ASSERT_TRUE(waitUntil([] { return CLibevent::getInstance().tcpClientCount() == 1; }, kPatience));
    const std::string text = log.text();
    EXPECT_EQ(zelvotest::countOccurrences(text, " block reads of it dropped unrun"), 1u)
        << "a gone host's reads were not dropped in one turn";
    const std::size_t line = text.find(": gone, ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_GT(std::stoul(text.substr(line + 8)), 16u) << "a gone host's reads were not dropped in one turn";
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reads, 0u) << "block reads of a host that had reset ran";
}

namespace {

// A long answer of `frames` frames of kStreamFrame bytes, framed as the
// service frames its answers, each telling its number in every byte after
// its head.
constexpr std::size_t kStreamFrame = 4096;

Bytes streamFrame(std::size_t index) {
    Bytes b(kStreamFrame, static_cast<std::uint8_t>(index * 7 + 1));
    const Bytes head{0xEF, 0x00, 0x00, static_cast<std::uint8_t>(kStreamFrame), kStreamFrame >> 8, 0x00, 0x00, 0xE7};
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

class LongAnswer final : public ITcpAnswerStream {
public:
    explicit LongAnswer(std::size_t frames) : m_frames(frames) {}
    bool produce(std::vector<std::uint8_t>& out, std::size_t budget) override {
        std::size_t taken = 0;
        do {
            const Bytes frame = streamFrame(m_next++);
            out.insert(out.end(), frame.begin(), frame.end());
            taken += frame.size();
        } while (m_next < m_frames && taken < budget);
        return m_next < m_frames;
    }

private:
    std::size_t m_frames;
    std::size_t m_next = 0;
};

// Starts a long answer of `frames` frames for the host's frame of `tag`.
class LongAnswerOnAsk {
public:
    LongAnswerOnAsk(std::uint8_t tag, std::size_t frames)
        : m_hook([this, tag, frames](std::uint8_t got, const FrameWrapperPtr& f, std::unique_lock<std::mutex>&) {
              if (got != tag) return;
              EXPECT_TRUE(CLibevent::getInstance().startAnswerStream(CLibevent::tcpHandleOf(*f),
                                                                    std::make_unique<LongAnswer>(frames)));
              m_started = std::chrono::steady_clock::now();
              m_hook.cv.notify_all();
          }) {}
    // When the answer began; none when it did not within the patience.
    std::optional<std::chrono::steady_clock::time_point> waitStarted() {
        std::unique_lock<std::mutex> lock(m_hook.mutex);
        m_hook.cv.wait_for(lock, kPatience, [&] { return m_started.has_value(); });
        return m_started;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> m_started;
    OwnCommandHook m_hook;
};

}  // namespace

TEST(LibeventLoop, AHalfClosedHostThatReadsALongAnswerSlowlyGetsEveryBytePastTheBound) {
    // The host asks for a long answer, far larger than the sockets hold,
    // shuts its sending side and reads it slower than the service writes it,
    // its output at the streams' high mark, for longer than the end's bound
    // after its last frame ran; then it reads the rest. Its bytes keep
    // leaving, so it hears all of it, and then the connection closes.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::uint8_t kAsk = 0x51;
    constexpr std::size_t kFrames = 32 * 1024 * 1024 / kStreamFrame;
    LongAnswerOnAsk answer(kAsk, kFrames);

    TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.send(ownFrame(kAsk)));
    host.finishSending();
    const auto started = answer.waitStarted();
    ASSERT_TRUE(started.has_value());
    // One frame a poll's time, until past the bound and the loop's next look
    // at the connection after it.
    const auto boundPassed =
        *started + std::chrono::nanoseconds(zelvo::kTcpEndLingerNs + zelvo::kTcpEndAnswersNs + zelvo::kTcpEndLookNs);
    std::size_t index = 0;
    while (std::chrono::steady_clock::now() < boundPassed) {
        ASSERT_EQ(host.receive(kStreamFrame, kPatience), streamFrame(index)) << "frame " << index;
        ++index;
        const auto next = std::chrono::steady_clock::now() + std::chrono::nanoseconds(zelvo::kTcpEndPollNs);
        ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, kPatience));
    }
    ASSERT_LT(index, kFrames / 2) << "the answer was read whole before the bound: it tells nothing";
    constexpr std::size_t kPiece = 256;
    while (index < kFrames) {
        const std::size_t count = std::min(kPiece, kFrames - index);
        const Bytes got = host.receive(count * kStreamFrame, kPatience);
        ASSERT_EQ(got.size(), count * kStreamFrame) << "the answer was cut after frame " << index;
        for (std::size_t i = 0; i < count; ++i, ++index)
            ASSERT_TRUE(std::equal(got.begin() + i * kStreamFrame, got.begin() + (i + 1) * kStreamFrame,
                                   streamFrame(index).begin()))
                << "frame " << index;
    }
    EXPECT_TRUE(host.closedByPeer(kPatience));
}

TEST(LibeventLoop, AHalfClosedHostWhoseTcpTakesALongAnswerInWindowStepsHearsAllOfIt) {
    // A host with a small receive buffer reads a long answer at a steady,
    // slow pace after shutting its sending side, for longer than an open
    // host may stay silent. Its TCP opens its window only once half its
    // buffer is free, so the service's unacknowledged bytes stand still
    // between two steps for longer than the end's bound, though the host
    // never stops reading. It hears the whole answer.
    TempRoot root;
    MainLoopThread loop;
    constexpr std::uint8_t kAsk = 0x52;
    constexpr std::size_t kFrames = 8 * 1024 * 1024 / kStreamFrame;
    LongAnswerOnAsk answer(kAsk, kFrames);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    // Set before the connection: the kernel then keeps it and does not grow it.
    const int receiveBuffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(loop.tcpPort()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const Bytes ask = ownFrame(kAsk);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const auto started = answer.waitStarted();
    ASSERT_TRUE(started.has_value());
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Reads one frame (a few KiB, far below the window's step) at a time,
    // `every` apart; false once the connection ended or the bytes differ.
    std::size_t index = 0;
    Bytes got(kStreamFrame);
    const auto readFrame = [&] {
        std::size_t have = 0;
        while (have < kStreamFrame) {
            const ssize_t n = ::recv(fd, got.data() + have, kStreamFrame - have, 0);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return got == streamFrame(index++);
    };
    // Slowly past the heartbeat's silence (which it cannot break) and many
    // steps of its window.
    const auto slowUntil = *started + std::chrono::seconds(zelvo::kTcpHeartbeatSeconds) +
                           std::chrono::nanoseconds(zelvo::kTcpEndLingerNs + zelvo::kTcpEndAnswersNs);
    while (std::chrono::steady_clock::now() < slowUntil) {
        ASSERT_TRUE(readFrame()) << "frame " << index;
        const auto next = std::chrono::steady_clock::now() + std::chrono::nanoseconds(10 * zelvo::kTcpEndPollNs);
        ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, kPatience));
    }
    ASSERT_LT(index, kFrames / 4) << "read too fast to tell anything";
    while (index < kFrames) ASSERT_TRUE(readFrame()) << "the answer was cut before frame " << index;
    std::uint8_t more = 0;
    EXPECT_EQ(::recv(fd, &more, 1, 0), 0) << "the answer is followed by the end of the stream";
}

TEST(LibeventLoop, WhatAHostLeftUnreadGoesBackToTheSystemOnceItsConnectionIsFreed) {
    // A host asks for more answers than the socket's buffers and its limit
    // hold together, and reads none: the connection closes past the limit,
    // and the memory its answers took goes back rather than staying with the
    // allocator (hosts that each did so held the service at that peak).
    TempRoot root;
    MainLoopThread loop;
    std::atomic<int> releases{0};
    zelvo::setMemoryReleaseForTesting([&] { ++releases; }, std::chrono::milliseconds(1));
    constexpr std::uint8_t kAsk = 0x53;
    std::atomic<bool> answered{false};
    OwnCommandHook hook([&](std::uint8_t tag, const FrameWrapperPtr& f, std::unique_lock<std::mutex>&) {
        if (tag != kAsk) return;
        Bytes big(16000, tag);
        big[0] = 0xEF;
        for (int i = 0; i < 1024; ++i) CLibevent::getInstance().sendData(answerTo(f, big));
        answered = true;
    });

    TcpHostClient host(loop.tcpPort());
    const int before = releases;
    ASSERT_TRUE(host.send(ownFrame(kAsk)));
    ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
    EXPECT_TRUE(waitUntil([&] { return releases > before; })) << "nothing given back";
    zelvo::setMemoryReleaseForTesting({});
}

TEST(LibeventLoop, RegisteredPeersAreFoundByTypeAndGetActiveUploads) {
    TempRoot root;
    MainLoopThread loop;
    CLibevent& lib = CLibevent::getInstance();

    TcpHostClient host(loop.tcpPort());
    TcpHostClient preview(loop.tcpPort());
    TcpHostClient library(loop.tcpPort());
    const TcpClientHandle hostHandle = handleOfPeer(host.localPort());
    const TcpClientHandle previewHandle = handleOfPeer(preview.localPort());
    const TcpClientHandle libraryHandle = handleOfPeer(library.localPort());
    ASSERT_NE(hostHandle, kNoTcpClient);

    EXPECT_EQ(lib.getBevByClientType(kTcpPeerPreviewBoard), kNoTcpClient);
    lib.setInternalCommunicationObject(previewHandle, kTcpPeerPreviewBoard, true, false);
    lib.setInternalCommunicationObject(libraryHandle, kTcpPeerImageLibrary, false, true);
    lib.setInternalCommunicationObject(987654, kTcpPeerImageLibrary, true, true);  // not in the map: nothing

    EXPECT_EQ(lib.getBevByClientType(kTcpPeerPreviewBoard), previewHandle);
    EXPECT_EQ(lib.getBevByClientType(kTcpPeerImageLibrary), libraryHandle);
    EXPECT_TRUE(lib.isClientType(hostHandle, kTcpPeerHost));
    EXPECT_FALSE(lib.isClientType(987654, kTcpPeerImageLibrary));

    auto uploads = lib.getActiveUploadClients();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].handle, previewHandle);
    EXPECT_EQ(uploads[0].bev, nullptr);  // a copy carries no link

    // A preview peer that closed its connection is gone at once: found
    // neither by type nor as the preview board's client.
    preview.close();
    EXPECT_TRUE(waitUntil([&] { return !lib.getPreviewBoardClient().has_value(); }));
    EXPECT_EQ(lib.getBevByClientType(kTcpPeerPreviewBoard), kNoTcpClient);
    EXPECT_EQ(lib.tcpClientCount(), 2u);
}

TEST(LibeventLoop, LinkEventsRunOnTheMainThreadUntilTheLoopEnds) {
    TempRoot root;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    auto record = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(what);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    };
    auto waitSeen = [&](std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kPatience, [&] { return seen.size() >= n; });
    };
    bool closedAtEnd = false;
    std::thread::id loopThread;
    {
        MainLoopThread loop;
        loopThread = loop.id();
        CLibevent& lib = CLibevent::getInstance();
        EXPECT_FALSE(lib.addReadEvent(-1, [](int) {}));
        ASSERT_TRUE(lib.addReadEvent(pair[0], [&](int fd) {
            char byte = 0;
            ::recv(fd, &byte, 1, 0);
            record(std::string("read ") + byte);
        }));
        ASSERT_TRUE(lib.addSignalEvent(SIGUSR1, [&](int signo) { record("signal " + std::to_string(signo)); }));
        lib.addLoopEndAction([&] {
            ::close(pair[0]);
            closedAtEnd = true;
        });

        ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
        ASSERT_TRUE(waitSeen(1));
        ::kill(::getpid(), SIGUSR1);
        ASSERT_TRUE(waitSeen(2));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"read x", "signal " + std::to_string(SIGUSR1)}));
    for (auto id : threads) EXPECT_EQ(id, loopThread);
    EXPECT_TRUE(closedAtEnd);
    // After the loop no event can be added.
    EXPECT_FALSE(CLibevent::getInstance().addReadEvent(pair[1], [](int) {}));
    ::close(pair[1]);
}

TEST(LibeventLoop, BoardDetectionFramesGoToTheOutputPathEveryTenthOfASecond) {
    TempRoot root;
    getApplication();
    auto spi = std::make_shared<outputtest::RecordingSink>();
    auto mcuVideo = std::make_shared<outputtest::RecordingSink>();
    const auto started = std::chrono::steady_clock::now();
    {
        MainLoopThread loop;
        // In place of the links the loop set up.
        OutputLinks::registerSink(EOutputLink::FpgaSpi, spi);
        OutputLinks::registerSink(EOutputLink::McuVideo, mcuVideo);
        ASSERT_TRUE(spi->waitForCount(4, kPatience));
        ASSERT_TRUE(mcuVideo->waitForCount(4, kPatience));
    }
    const auto stopped = std::chrono::steady_clock::now();
    // The first pair comes a second after the loop starts.
    EXPECT_GE(stopped - started, 1300ms);
    for (const auto& sent : spi->sent()) {
        EXPECT_EQ(sent.sfw->debug, "detectAllBoardInfo");
        EXPECT_EQ(sent.sfw->channelType, FrameChannelType_ATF_SPI);
    }
    for (const auto& sent : mcuVideo->sent()) EXPECT_EQ(sent.sfw->debug, "detectOneBoardInfo");
    // The timer ends with the loop.
    const std::size_t after = spi->count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(spi->count(), after);
    OutputLinks::registerSink(EOutputLink::FpgaSpi, nullptr);
    OutputLinks::registerSink(EOutputLink::McuVideo, nullptr);
}

namespace {

// Peer registration (0x008200): peer id, then the upload flags at payload byte 4.
Bytes registration(std::uint8_t peerId, std::uint8_t flags) {
    Bytes f = hexBytes("82 00 00 15 00 00 00 00 00 04 00 00 34 12 00 00");
    f.insert(f.end(), {peerId, 0, 0, 0, flags});
    return f;
}

std::uint16_t resultOf(const Bytes& answer) {
    return answer.size() >= 22 ? static_cast<std::uint16_t>(answer[20] | (answer[21] << 8)) : 0xFFFF;
}

}  // namespace

TEST(LibeventLoop, OnlyTheDevicesOwnPeersRegisterAsInternalApplications) {
    TempRoot root;
    {
        struct Case {
            const char* address;
            bool internal;
        } cases[] = {{"127.0.0.1", true}, {"127.10.0.3", true}, {"192.0.2.7", false},
                     {"10.1.1.9", true},  {"10.1.1.90", false}, {"not an address", false}};
        ASSERT_TRUE(platform::setProperty("persist.zelvo.internalpeers", "10.1.1.8, 10.1.1.9"));
        CLibevent::loadInternalPeers();
        for (const Case& c : cases) EXPECT_EQ(CLibevent::isInternalPeerAddress(c.address), c.internal) << c.address;
        // Read once: a change shows at the next start of the loop, not before.
        ASSERT_TRUE(platform::setProperty("persist.zelvo.internalpeers", ""));
        EXPECT_TRUE(CLibevent::isInternalPeerAddress("10.1.1.9"));
    }

    MainLoopThread loop;
    CLibevent& lib = CLibevent::getInstance();
    TcpHostClient local(loop.tcpPort());
    // Accepted: no answer, though the start-up progress of the loop may
    // already reach the new recipient of uploads.
    EXPECT_TRUE(withoutLeadingUploads(zelvotest::exchange(local, registration(kTcpPeerPreviewBoard, 0x01))).empty());
    EXPECT_EQ(lib.getBevByClientType(kTcpPeerPreviewBoard), handleOfPeer(local.localPort()));

    const std::string address = nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "no address besides loopback to connect from";
    TcpHostClient remote;
    ASSERT_TRUE(remote.connect(loop.tcpPort(), address));
    const TcpClientHandle remoteHandle = handleOfPeer(remote.localPort());
    // Claiming to be the image-library application from outside is refused...
    ASSERT_TRUE(remote.send(registration(kTcpPeerImageLibrary, 0x01)));
    EXPECT_EQ(resultOf(remote.receive(36)), 10);
    EXPECT_EQ(lib.getBevByClientType(kTcpPeerImageLibrary), kNoTcpClient);
    EXPECT_TRUE(lib.isClientType(remoteHandle, kTcpPeerHost));
    // ...while a host still takes the active uploads.
    EXPECT_TRUE(withoutLeadingUploads(zelvotest::exchange(remote, registration(kTcpPeerHost, 0x01))).empty())
        << "accepted: no answer";
    bool uploads = false;
    for (const auto& client : lib.getActiveUploadClients()) uploads = uploads || client.handle == remoteHandle;
    EXPECT_TRUE(uploads);
}

TEST(LibeventSendData, PicksTheLinkByChannelTypeAndDropsTheRest) {
    outputtest::RecordingLinks links;
    struct Case {
        int32_t channelType;
        std::optional<EOutputLink> link;  // none: dropped, with `dropLine` logged
        const char* dropLine = "";
    } cases[] = {
        {1, EOutputLink::Host},        {12, EOutputLink::Host},       {7, EOutputLink::McuCascade},
        {17, EOutputLink::McuCascade}, {8, EOutputLink::McuVideo},    {18, EOutputLink::McuVideo},
        {9, EOutputLink::FrontPanel},  {19, EOutputLink::FrontPanel}, {10, EOutputLink::FpgaSpi},
        {11, EOutputLink::FpgaLan},    {-1, {}, "CLibevent/sendData should not been here"},
        {3, {}, "CLibevent/sendData error,channelType = default(3)"},
        {16, {}, "CLibevent/sendData error,channelType = default(16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelType);
        LogCapture log;
        std::size_t before = 0;
        for (int i = 0; i < kOutputLinkCount; ++i) before += links[static_cast<EOutputLink>(i)].count();
        CLibevent::getInstance().sendData(outputtest::makeWrapper({.channelType = c.channelType}));
        std::size_t after = 0;
        for (int i = 0; i < kOutputLinkCount; ++i) after += links[static_cast<EOutputLink>(i)].count();
        EXPECT_EQ(after - before, c.link ? 1u : 0u);
        if (c.link) {
            EXPECT_EQ(links[*c.link].sent().back().sfw->channelType, c.channelType);
            EXPECT_TRUE(log.find("CLibevent/sendData", spdlog::level::err).empty());
        } else {
            EXPECT_EQ(log.find(c.dropLine, spdlog::level::err).size(), 1u);
        }
    }
}

// A handler on the UDP server's thread still holds the server when the loop
// stops: the server is stopped and joined by the stopping thread all the same
// (ending it on its own thread could not join, and would end the process).
TEST(LibeventLoop, TheUdpServerEndsOnTheStoppingThreadWhileAHandlerHoldsIt) {
    TempRoot root;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    CAbstractParser::setObserverForTesting([&](const std::string&, const FrameWrapperPtr&) {
        if (zelvo::getThreadName() != "CUdpServer") return;
        auto server = CLibevent::getInstance().getUdpServer();
        holding = true;
        // Held until the loop has let go of its own reference.
        waitUntil([] { return !CLibevent::getInstance().getUdpServer(); }, kPatience);
        server.reset();
        released = true;
    });
    {
        MainLoopThread loop;
        UdpHostClient udp;
        ASSERT_TRUE(udp.sendTo(loop.udpPort(), frameBytes(16, 0x01)));
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }, kPatience));
    }
    EXPECT_TRUE(released);
    EXPECT_FALSE(CLibevent::getInstance().getUdpServer());
    CAbstractParser::setObserverForTesting(nullptr);
}
