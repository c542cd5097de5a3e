// The active-upload thread: what entry points queue, how a pass merges and
// gates the queue, and the frames a registered connection receives over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "tests/datablocks/FrameBytes.h"
#include "tests/support/HostClient.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using namespace framebytes;

namespace {

tagSUploadBlock code(uint16_t c, uint16_t serial = 1, uint8_t peer = 0xA1) {
    tagSUploadBlock b;
    b.isProtocolBlock = 1;
    b.aProtocolBlock = c;
    b.hostSerial = serial;
    b.requesterLink.peer[0] = peer;
    return b;
}

tagSUploadBlock batch(int32_t id, int group = -1, uint16_t serial = 1) {
    tagSUploadBlock b;
    b.batchDataBlock = id;
    b.hostSerial = serial;
    if (group >= 0) {
        b.oneOutputGroup = 1;
        b.outputGroupIdx = static_cast<uint8_t>(group);
    }
    return b;
}

// "0x61", "b9/2" (batch 9 of group 2): a merged request as the table spells it.
std::string spell(const tagSUploadBlock& b) {
    char text[32];
    if (b.isProtocolBlock)
        std::snprintf(text, sizeof text, "0x%02x", b.aProtocolBlock);
    else if (b.oneOutputGroup)
        std::snprintf(text, sizeof text, "b%d/%d", b.batchDataBlock, b.outputGroupIdx);
    else
        std::snprintf(text, sizeof text, "b%d", b.batchDataBlock);
    return text;
}

std::vector<std::string> spell(const std::vector<tagSUploadBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(spell(b));
    return out;
}

}  // namespace

TEST(ActiveUploadMerge, EqualRequestsOnceBatchesByTheirPartsNothingUncoveredLost) {
    struct Case {
        const char* what;
        std::vector<tagSUploadBlock> queue;
        std::vector<std::string> merged;
    };
    const Case cases[] = {
        {"equal requests merge", {code(0x61), code(0x61), batch(9, 2), batch(9, 2)}, {"0x61", "b9/2"}},
        {"the requester's connection is not compared", {code(0x61, 1, 0xA1), code(0x61, 1, 0xB2)}, {"0x61"}},
        {"another host serial is another request", {code(0x61, 1), code(0x61, 2)}, {"0x61", "0x61"}},
        {"batch 5 by its parts; what it covers after it is dropped",
         {code(0x61), batch(5), code(0x62), batch(2), batch(9, 1)},
         {"0x61", "b6", "b7", "b8", "b9", "b10"}},
        {"after batch 5 what it does not send is kept",
         {batch(5), code(0x78), code(0x8a), code(0x8a), batch(4), code(0x10cb), batch(5)},
         {"b6", "b7", "b8", "b9", "b10", "0x78", "0x8a", "b4", "0x10cb"}},
        {"batch 1 by its parts, a later equal part merges", {batch(1, 2), batch(9, 2)}, {"b8/2", "b9/2", "b10/2"}},
        {"a part of another group stays", {batch(1, 2), batch(9, 3)}, {"b8/2", "b9/2", "b10/2", "b9/3"}},
        {"order of first appearance", {code(0x62), code(0x61), code(0x62)}, {"0x62", "0x61"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spell(CActiveUploadDataThread::mergeUploadBlocks(c.queue)), c.merged) << c.what;
}

TEST(ActiveUploadMerge, BeforeReadinessOnlyANewestStartupProgressRequestGoes) {
    struct Case {
        const char* what;
        bool ready;
        std::vector<tagSUploadBlock> queue;
        std::vector<std::string> taken;
        size_t left;
    };
    const Case cases[] = {
        {"empty", false, {}, {}, 0},
        {"others wait", false, {code(0x61)}, {}, 1},
        {"0x80 newest: it alone, older ones dropped", false, {code(0x61), code(0x80)}, {"0x80"}, 0},
        {"0x80 not newest: all wait", false, {code(0x80), code(0x61)}, {}, 2},
        {"ready: everything", true, {code(0x80), code(0x61)}, {"0x80", "0x61"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<tagSUploadBlock> queue = c.queue;
        EXPECT_EQ(spell(CActiveUploadDataThread::takeReady(queue, c.ready)), c.taken) << c.what;
        EXPECT_EQ(queue.size(), c.left) << c.what;
    }
}

TEST(ActiveUploadQueue, EntryPointsQueueWhatTheBoardAtTheKeyIs) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::getInstance()->createSubBoard(16, 16, 0x18, 0, 4, 1, 0, 0)->setDisabled(0);
    }
    CActiveUploadDataThread thread;  // not started: requests stay queued
    std::vector<tagSUploadBlock> seen;
    thread.setQueueObserverForTesting([&](const tagSUploadBlock& b) { seen.push_back(b); });

    thread.uploadProtocolBlocks({0, 0x61}, 7);
    ASSERT_EQ(seen.size(), 1u) << "code 0 is not queued";
    EXPECT_EQ(spell(seen[0]), "0x61");
    EXPECT_EQ(seen[0].hostSerial, 7);

    seen.clear();
    thread.uploadBoardBatch(CActiveUploadDataThread::boardKey(0x18, 16));
    thread.uploadBoardPlugChange(CActiveUploadDataThread::boardKey(0xC0, 0xC0));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].batchDataBlock, EBatchDataBlock_InputBoards);
    EXPECT_EQ(seen[0].inputBoardKey, (tagSUploadBoardKey{16, 0x18}));
    EXPECT_EQ(seen[1].batchDataBlock, EBatchDataBlock_PreviewBoard);
    EXPECT_EQ(seen[1].previewOrMainBoardKey, (tagSUploadBoardKey{0xC0, 0xC0}));

    seen.clear();
    thread.setBoardVideoInfo(CActiveUploadDataThread::boardKey(0x18, 16));
    thread.setBoardVideoInfo(CActiveUploadDataThread::boardKey(0xF0, 0xF0));
    EXPECT_EQ(spell(seen), (std::vector<std::string>{"0x02", "0x03", "0x0d", "0x66", "0x60", "0x55", "0x56", "0x57",
                                                     "0x54"}));
    EXPECT_EQ(seen[4].previewOrMainBoardKey, (tagSUploadBoardKey{0xF0, 0xF0}));
    EXPECT_TRUE(seen[5].oneOutputGroup && seen[5].outputGroupIdx == 0);

    // A queue that nobody takes stays bounded and keeps what matters.
    thread.uploadProcessInfoProtocolBlocks(0, {0x8a}, 0, {}, 3);
    for (uint16_t i = 0; i < CActiveUploadDataThread::kMaxQueuedRequests; ++i) thread.uploadOutputGroupItemProtocolBlocks(1, {0x3b}, i);
    EXPECT_LT(thread.queuedRequests(), 64u) << "collapsed into one upload of everything and what it misses";
    CDeviceSimulator::resetInstanceForTesting();
}

namespace {

zelvotest::Bytes registration(uint8_t flags) {
    zelvotest::Bytes f = zelvotest::hexBytes("82 00 00 15 00 00 00 00 00 04 00 00 34 12 00 00 FF 00 00 00");
    f.push_back(flags);
    return f;
}

void setDeviceReady(bool ready) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(ready);
}

// The application's upload thread, started with the service threads on a
// fresh model (none when the manager has none).
CActiveUploadDataThread* startedUploadThread() {
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    CThreadManager* threads = getThreadManager();
    threads->startThreads();
    return threads->getActiveUploadThread();
}

// Whether the thread `name` comes to a stretch of 300 ms in which nothing
// wakes it, within 30 s.
bool goesQuiet(const std::string& name) {
    return zelvotest::waitUntil(
        [&] {
            const long before = zelvotest::threadBlocks(name);
            std::this_thread::sleep_for(300ms);
            return zelvotest::threadBlocks(name) == before;
        },
        30s);
}

// The frames of the reports that come on `host` within `timeout`, up to
// `count` of them, less those of the start-up progress (block 0x80, its frame
// and the closing one of its counter): a loop just started reports it before
// readiness. A stream that does not split into whole frames ends the read.
std::vector<zelvotest::Bytes> framesBesidesProgress(zelvotest::TcpHostClient& host, size_t count,
                                                    std::chrono::milliseconds timeout) {
    std::vector<zelvotest::Bytes> frames;
    std::set<uint16_t> progressCounters;
    zelvotest::Bytes stream;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
        const zelvotest::Bytes more = host.receiveFor(20ms);
        stream.insert(stream.end(), more.begin(), more.end());
        while (stream.size() >= 32) {
            const size_t length = u16At(stream, 3);
            if (length < 32) return frames;
            if (stream.size() < length) break;
            const zelvotest::Bytes f = slice(stream, 0, length);
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
            const uint16_t counter = u16At(f, 10);
            if (f.size() >= 38 && slice(f, 32, 6) == zelvotest::hexBytes("AB AB AB AB 80 00"))
                progressCounters.insert(counter);
            else if (!(f[12] == 1 && progressCounters.count(counter)))
                frames.push_back(f);
        }
    }
    if (!stream.empty()) frames.push_back(stream);  // a part frame: the caller's check fails on it
    return frames;
}

}  // namespace

TEST(ActiveUploadOverTcp, OnlyARegisteredConnectionReceivesTheUploads) {
    zelvotest::TempRoot root;
    CActiveUploadDataThread* upload = startedUploadThread();
    ASSERT_NE(upload, nullptr);
    // The thread went idle while the device was ready (as after an earlier
    // start-up); readiness is lost while it sleeps.
    setDeviceReady(true);
    upload->uploadProtocolBlocks({0x61});
    ASSERT_TRUE(zelvotest::waitUntil([&] { return upload->queuedRequests() == 0; }));
    std::this_thread::sleep_for(20ms);
    setDeviceReady(false);

    zelvotest::MainLoopThread loop;
    // The loop's start-up job reports its progress every half second before
    // readiness, and a newer progress request drops those waiting before it:
    // it ends here, so that what the case queues is what goes.
    zelvotest::endBackgroundJobs();
    zelvotest::TcpHostClient registered(loop.tcpPort()), other(loop.tcpPort()), declined(loop.tcpPort());
    ASSERT_TRUE(registered.connected() && other.connected() && declined.connected());
    // Not answered, though asked to be: the network-state answer behind it
    // shows it was handled (the loop's start-up progress may come before it).
    ASSERT_TRUE(zelvotest::withoutLeadingUploads(zelvotest::exchange(registered, registration(0x01))).empty());
    ASSERT_TRUE(zelvotest::exchange(declined, registration(0x02)).empty());

    // Before readiness only the start-up progress block goes out.
    upload->uploadProtocolBlocks({0x61});
    EXPECT_TRUE(framesBesidesProgress(registered, 1, 200ms).empty());

    setDeviceReady(true);
    upload->uploadProtocolBlocks({0x61}, 0x0002);
    // The 0x61 that waited (serial 0) and this one, each closed by its frame.
    const std::vector<zelvotest::Bytes> frames = framesBesidesProgress(registered, 4, 60s);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const zelvotest::Bytes& f = frames[i];
        SCOPED_TRACE(i);
        ASSERT_GE(f.size(), 32u);
        EXPECT_EQ(slice(f, 0, 3), zelvotest::hexBytes("F8 00 01"));
        EXPECT_TRUE(checksumHolds(f));
        EXPECT_EQ(f[8], 0) << "no requesting connection";
        EXPECT_EQ(u16At(f, 10), static_cast<uint16_t>(u16At(frames[0], 10) + i / 2));
        EXPECT_EQ(f[12], i % 2) << "the closing frame ends each report";
        EXPECT_EQ(u16At(f, 13), i < 2 ? 0 : 2);
        EXPECT_EQ(u32At(f, 16), f.size());
        EXPECT_EQ(u16At(f, 20), 1);
    }
    EXPECT_EQ(slice(frames[0], 32, 8), zelvotest::hexBytes("AB AB AB AB 61 00 A0 00"));
    EXPECT_EQ(frames[0].size(), 192u);
    EXPECT_EQ(frames[1].size(), 32u);

    EXPECT_TRUE(other.receiveFor(200ms).empty()) << "never registered";
    EXPECT_TRUE(declined.receiveFor(50ms).empty()) << "registered without asking for uploads";
    setDeviceReady(false);
    CDeviceSimulator::resetInstanceForTesting();
}

// With no host registered a request wakes the thread once: the pause that
// paces reports follows only a pass that sent some.
TEST(ActiveUploadQueue, ARequestNoHostTakesWakesTheThreadOnce) {
    zelvotest::TempRoot root;
    CActiveUploadDataThread* upload = startedUploadThread();
    ASSERT_NE(upload, nullptr);
    setDeviceReady(true);
    const std::string name = "CActiveUploadDa";
    ASSERT_TRUE(zelvotest::waitUntil([&] { return zelvotest::threadSwitches(name) > 0; }));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return upload->queuedRequests() == 0; }));
    std::this_thread::sleep_for(20ms);

    constexpr int kRequests = 20;
    // Its blocks: a busy machine may preempt its passes besides.
    const long before = zelvotest::threadBlocks(name);
    for (int i = 0; i < kRequests; ++i) {
        upload->uploadProtocolBlocks({0x61});
        ASSERT_TRUE(zelvotest::waitUntil([&] { return upload->queuedRequests() == 0; }));
        // Longer than the pause: a pause after the pass would end in here.
        std::this_thread::sleep_for(3 * CActiveUploadDataThread::kPassPause);
    }
    // One block a request (after the pass); a pause would add one more.
    EXPECT_LT(zelvotest::threadBlocks(name) - before, kRequests * 3 / 2);
    setDeviceReady(false);
    CDeviceSimulator::resetInstanceForTesting();
}

// Requests that wait for the device to be ready cost nothing meanwhile: the
// thread blocks until the end of the start-up load tells it, then sends them.
TEST(ActiveUploadQueue, ARequestWaitingForReadinessBlocksTheThreadUntilTheDeviceIsReady) {
    zelvotest::TempRoot root;
    CActiveUploadDataThread* upload = startedUploadThread();
    ASSERT_NE(upload, nullptr);
    setDeviceReady(false);
    const std::string name = "CActiveUploadDa";
    ASSERT_TRUE(zelvotest::waitUntil([&] { return zelvotest::threadSwitches(name) > 0; }));
    upload->uploadProtocolBlocks({0x61});
    // A look at the readiness every few tens of milliseconds would wake it
    // in every stretch.
    EXPECT_TRUE(goesQuiet(name)) << "the thread kept waking while the device was not ready";
    EXPECT_EQ(upload->queuedRequests(), 1u) << "taken before the device was ready";

    setDeviceReady(true);
    upload->notifyDeviceReady();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return upload->queuedRequests() == 0; }))
        << "the request still waits once the device is ready";
    setDeviceReady(false);
    CDeviceSimulator::resetInstanceForTesting();
}

// A queue that overflows becomes one upload of everything: every group's and
// board's reports still reach the hosts, whatever was queued.
TEST(ActiveUploadOverTcp, AnOverflowingQueueStillReportsEveryGroupAndBoard) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    const auto frozen = std::chrono::steady_clock::now();
    CFpgaToArmFrame0a::setClockForTesting([frozen] { return frozen; });
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::getInstance()->createSubBoard(16, 16, 0x18, 0, 4, 1, 0, 0)->setDisabled(0);
        CDeviceSimulatorHelper::getInstance()->addOutputGroup(3, 1, 0);
    }
    setDeviceReady(true);
    zelvotest::MainLoopThread loop;
    zelvotest::TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(zelvotest::withoutLeadingUploads(zelvotest::exchange(host, registration(0x01))).empty());
    // A thread of its own, not yet started: the queue overflows behind it.
    CActiveUploadDataThread upload;
    zelvotest::LogCapture log;
    for (uint16_t i = 0; i <= CActiveUploadDataThread::kMaxQueuedRequests + 1; ++i)
        upload.uploadOutputGroupItemProtocolBlocks(3, {0x3b}, i, 0x0404);
    EXPECT_TRUE(log.contains("collapsed into one upload of everything"));
    upload.start();
    // The data of the upload frames, joined: the blocks may span frames.
    zelvotest::Bytes stream, data;
    auto groupNamed = [&] {
        for (size_t i = 0; i + 33 <= data.size(); ++i)
            if (slice(data, i, 6) == zelvotest::hexBytes("AB AB AB AB 38 00") && data[i + 32] == 3) return true;
        return false;
    };
    zelvotest::waitUntil([&] {
        const zelvotest::Bytes more = host.receiveFor(100ms);
        stream.insert(stream.end(), more.begin(), more.end());
        while (stream.size() >= 32 && stream.size() >= u16At(stream, 3)) {
            const size_t length = u16At(stream, 3);
            if (length < 32) return true;  // not a frame stream: give up, the test fails below
            data.insert(data.end(), stream.begin() + 32, stream.begin() + static_cast<std::ptrdiff_t>(length));
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
        }
        return groupNamed();
    });
    std::string codes;
    for (size_t i = 0; i + 6 <= data.size(); ++i)
        if (slice(data, i, 4) == zelvotest::hexBytes("AB AB AB AB")) codes += " " + std::to_string(u16At(data, i + 4));
    EXPECT_TRUE(groupNamed()) << "the name block of group 3 (the upload of everything covers every group):" << codes;
    setDeviceReady(false);
    CFpgaToArmFrame0a::setClockForTesting(nullptr);
    CDeviceSimulator::resetInstanceForTesting();
}

namespace {

zelvotest::Bytes hostRegistration(uint8_t flags) {
    zelvotest::Bytes f = zelvotest::hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00");
    f.push_back(flags);
    return f;
}

// 001100 from a host: the device name in a 64-byte field, no answer asked.
zelvotest::Bytes setDeviceName(const std::string& name, uint16_t serial) {
    zelvotest::Bytes f = zelvotest::hexBytes("11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    f[12] = static_cast<uint8_t>(serial);
    f[13] = static_cast<uint8_t>(serial >> 8);
    f.insert(f.end(), name.begin(), name.end());
    f.resize(16 + 64, 0);
    f[3] = static_cast<uint8_t>(f.size());
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f[11] = static_cast<uint8_t>((sum & 0x7f) | 0x80);
    return f;
}

// Asked after a command on the same link: its 47-byte answer shows the
// command before it was handled.
using zelvotest::kNetworkStateRequest;

// The frames of the next report on `host` that answers a host's command
// (serial not 0): the device's own reports before it, such as the start-up
// progress, are passed over. Empty when none comes.
std::vector<zelvotest::Bytes> nextHostReport(zelvotest::TcpHostClient& host,
                                             std::chrono::milliseconds timeout = 60s) {
    std::vector<zelvotest::Bytes> frames;
    for (;;) {
        zelvotest::Bytes frame = host.receive(32, timeout);
        if (frame.size() < 32 || u16At(frame, 0) != 0x00F8 || u16At(frame, 3) < 32) return {};
        const zelvotest::Bytes rest = host.receive(u16At(frame, 3) - 32u, timeout);
        frame.insert(frame.end(), rest.begin(), rest.end());
        if (frame.size() != u16At(frame, 3)) return {};
        const bool closing = frame[12] == 1;
        const bool fromHost = u16At(frame, 13) != 0;
        frames.push_back(std::move(frame));
        if (!closing) continue;
        if (fromHost) return frames;
        frames.clear();
    }
}

bool holdsUploadFrame(const zelvotest::Bytes& bytes) {
    for (size_t i = 0; i + 3 <= bytes.size(); ++i)
        if (bytes[i] == 0xF8 && bytes[i + 1] == 0x00 && bytes[i + 2] == 0x01) return true;
    return false;
}

}  // namespace

// A host's change goes to every connection registered for uploads, as one
// report naming the host's serial, and to no other connection or UDP host.
TEST(ActiveUploadOverTcp, AHostsNameChangeReachesTheRegisteredConnectionsOnly) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    // No power-on load: it would report into the connections too.
    const auto frozen = std::chrono::steady_clock::now();
    CFpgaToArmFrame0a::setClockForTesting([frozen] { return frozen; });
    getThreadManager()->startThreads();
    setDeviceReady(true);
    zelvotest::MainLoopThread loop;
    zelvotest::TcpHostClient r(loop.tcpPort()), b(loop.tcpPort()), noUploads(loop.tcpPort()),
        currentObjectOnly(loop.tcpPort());
    ASSERT_TRUE(r.connected() && b.connected() && noUploads.connected() && currentObjectOnly.connected());
    const std::pair<zelvotest::TcpHostClient*, uint8_t> registrations[] = {
        {&r, 0x01}, {&noUploads, 0x00}, {&currentObjectOnly, 0x02}};
    for (auto [host, flags] : registrations) {
        ASSERT_TRUE(host->send(hostRegistration(flags)));
        ASSERT_TRUE(host->send(kNetworkStateRequest));
        const zelvotest::Bytes answer = host->receive(47);
        ASSERT_EQ(answer.size(), 47u);
        ASSERT_EQ(answer[0], 0xEA);
    }
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), hostRegistration(0x01)));
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), kNetworkStateRequest));
    ASSERT_EQ(udp.receive(60s).size(), 47u);

    ASSERT_TRUE(b.send(setDeviceName("Hall-A", 0x0002)));
    const std::vector<zelvotest::Bytes> report = nextHostReport(r);
    ASSERT_EQ(report.size(), 2u);
    const zelvotest::Bytes& block = report[0];
    const zelvotest::Bytes& closing = report[1];
    ASSERT_EQ(block.size(), 332u);
    ASSERT_EQ(closing.size(), 32u);
    EXPECT_TRUE(checksumHolds(block));
    EXPECT_TRUE(checksumHolds(closing));
    EXPECT_EQ(slice(block, 0, 7), zelvotest::hexBytes("F8 00 01 4C 01 00 00"));
    EXPECT_EQ(slice(block, 8, 2), zelvotest::hexBytes("FF 00"));
    EXPECT_EQ(slice(block, 12, 12), zelvotest::hexBytes("00 02 00 00 4C 01 00 00 01 00 00 00"));
    EXPECT_EQ(slice(block, 24, 8), zelvotest::Bytes(8, 0));
    EXPECT_EQ(slice(block, 32, 8), zelvotest::hexBytes("AB AB AB AB 60 00 2C 01"));
    EXPECT_EQ(std::string(block.begin() + 138, block.begin() + 144), "Hall-A");
    EXPECT_EQ(slice(closing, 0, 7), zelvotest::hexBytes("F8 00 01 20 00 00 00"));
    EXPECT_EQ(slice(closing, 8, 2), zelvotest::hexBytes("FF 00"));
    EXPECT_EQ(u16At(closing, 10), u16At(block, 10)) << "one counter value per report";
    EXPECT_EQ(slice(closing, 12, 12), zelvotest::hexBytes("01 02 00 00 20 00 00 00 01 00 00 00"));
    EXPECT_EQ(slice(closing, 24, 8), zelvotest::Bytes(8, 0));

    // The same name again changes nothing: the next report R gets is the one
    // of the name after it.
    ASSERT_TRUE(b.send(setDeviceName("Hall-A", 0x0003)));
    ASSERT_TRUE(b.send(setDeviceName("Hall-B", 0x0004)));
    const std::vector<zelvotest::Bytes> next = nextHostReport(r);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(u16At(next[0], 13), 0x0004);
    EXPECT_EQ(std::string(next[0].begin() + 138, next[0].begin() + 144), "Hall-B");
    EXPECT_TRUE(nextHostReport(r, 200ms).empty());

    EXPECT_TRUE(b.receiveFor(50ms).empty()) << "the sender is not registered";
    EXPECT_TRUE(noUploads.receiveFor(50ms).empty()) << "flags 00";
    EXPECT_TRUE(currentObjectOnly.receiveFor(50ms).empty()) << "flags 02";
    EXPECT_FALSE(holdsUploadFrame(udp.receive(50ms))) << "a UDP host";

    // The loop's start-up job must not report into the tests that follow.
    EXPECT_TRUE(zelvotest::waitUntil([] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->getStartupProgress() == 10000;
    }));
    setDeviceReady(false);
    CFpgaToArmFrame0a::setClockForTesting(nullptr);
    CDeviceSimulator::resetInstanceForTesting();
}

// A registered host that stops reading for a while (as a host whose window
// is busy does) while the device changes faster than any host reads: what
// it is owed waits for it, coalesced, and it is not closed for output its
// reports alone left unsent. Once it reads again, a report queued later
// reaches it and its own command is answered.
TEST(ActiveUploadOverTcp, AHostThatPausesItsReadsIsKeptItsReportsNotClosed) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    const auto frozen = std::chrono::steady_clock::now();
    CFpgaToArmFrame0a::setClockForTesting([frozen] { return frozen; });
    CThreadManager* threads = getThreadManager();
    threads->startThreads();
    CActiveUploadDataThread* upload = threads->getActiveUploadThread();
    ASSERT_NE(upload, nullptr);
    setDeviceReady(true);
    zelvotest::MainLoopThread loop;
    zelvotest::TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.send(hostRegistration(0x01)));
    ASSERT_TRUE(host.send(kNetworkStateRequest));
    ASSERT_EQ(host.receive(47).size(), 47u);
    zelvotest::LogCapture log;

    // Several times what the output bound, the kernel's buffers of both ends
    // and a collapsed queue hold together: reports of distinct requests (a
    // serial each), queued in parts the queue takes whole.
    constexpr size_t kReports = 48000;
    constexpr size_t kPart = CActiveUploadDataThread::kMaxQueuedRequests / 2;
    for (size_t sent = 0; sent < kReports; sent += kPart) {
        for (size_t i = sent; i < sent + kPart && i < kReports; ++i)
            upload->uploadProtocolBlocks({0x61}, static_cast<uint16_t>(1 + i % 0x7000));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return upload->queuedRequests() == 0; }, 120s));
    }
    EXPECT_GT(upload->keptRequests(), 0u) << "the host read nothing: its reports wait";
    EXPECT_FALSE(log.contains("of output unsent, beyond the limit")) << log.text();
    // While it stays full the thread blocks, once the frames it handed on
    // were written: nothing wakes it for a while (a look at the host's
    // output every few tens of milliseconds would).
    EXPECT_TRUE(goesQuiet("CActiveUploadDa")) << "the thread kept waking while the host was full";

    // It reads again: its own request is answered behind what it was owed,
    // and a report queued now comes after the last of those.
    zelvotest::exchange(host, kNetworkStateRequest, 120s);
    ASSERT_TRUE(host.connected()) << "closed for the reports it had not read";
    // Its output drained: that alone wakes the thread, which sends what it kept.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return upload->keptRequests() == 0; }))
        << "the thread was not told that the host's output drained";
    upload->uploadProtocolBlocks({0x61}, 0x7777);
    uint16_t serial = 0;
    for (size_t reports = 0; serial != 0x7777 && reports <= kReports; ++reports) {
        const std::vector<zelvotest::Bytes> report = nextHostReport(host, 60s);
        ASSERT_FALSE(report.empty()) << "after " << reports << " reports";
        serial = u16At(report[0], 13);
    }
    EXPECT_EQ(serial, 0x7777);
    EXPECT_EQ(upload->keptRequests(), 0u);

    setDeviceReady(false);
    CFpgaToArmFrame0a::setClockForTesting(nullptr);
    CDeviceSimulator::resetInstanceForTesting();
}
