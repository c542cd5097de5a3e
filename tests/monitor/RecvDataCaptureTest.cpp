// Receiving-card capture over a scripted library: when the devices are
// searched, the port table, the progress after each port, the table handed to
// the store, a stop in the middle of a port, and the card records as plain
// bytes through many capture, query and destroy cycles.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LogRateLimit.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "monitor/RecvDataCaptureThread.h"
#include "tests/monitor/ScriptedRcvCardLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using zelvotest::ScriptedRcvCardLibrary;
using Progress = MonitorMessage::tagMonitorRecvDetectProgress;

namespace {

constexpr const char* kPassEnd = "RecvDataCaptureThread portcount:";
constexpr const char* kEmptyTable = "RecvDataCaptureThread getDeviceAllOutPort portcount:0";
const std::vector<std::string> kFullSearch = {
    "VekSetIsUseLoopbackIP 1", "VekSearchAllDeviceWithObject 16", "VekGetDeviceCounts",
    "VekProcessorVDetectBoardCountInfo 0", "VekProcessorVDetectAllOutputPortInfo 0"};

class RecvCaptureTest : public ::testing::Test {
protected:
    MonitorDataCaptureManager* capture() { return monitor.getCaptureManager(); }
    MonitorRecvInfoStore* store() { return monitor.getStorageManager()->getRecvInfoStore(); }

    std::vector<SRcvCardEntry> stored() {
        std::vector<SRcvCardEntry> cards;
        store()->queryRecvInfos(SRecvInfoQuery{}, cards);
        return cards;
    }

    // One pass of a new receiving-card thread, which is then destroyed:
    // `created` runs once the thread exists, before it starts; the pass is
    // over when the log has one more `endLine`.
    // A pass's lines go through the per-cause log limit, and passes here come
    // faster than one a second: each pass starts with the causes forgotten,
    // or its end line would be held back until the next pass, 10 s later.
    template <class F>
    void runPass(const std::string& endLine, F&& created) {
        zelvo::LogRateLimit::forgetAll();
        const size_t before = log.count(endLine);
        capture()->enableCaptureRecv(true);
        created();
        capture()->enable(true);
        ASSERT_TRUE(log.waitFor(endLine, before + 1));
        capture()->enableCaptureRecv(false);
    }
    void runPass(const std::string& endLine = kPassEnd) {
        runPass(endLine, [] {});
    }

    zelvotest::TempRoot root;
    ScriptedRcvCardLibrary library;
    zelvotest::LogCapture log{spdlog::level::info};
    MonitorManager monitor;
};

TEST_F(RecvCaptureTest, DevicesAreSearchedOnTheFirstPassAndAfterBoardChangesSwitchOffsAndMisses) {
    library.setPorts({ScriptedRcvCardLibrary::port(1, 5, 0, 1)});
    const std::string boardTopic = getMessageTopic(EMessageTopic_MonitorBoardChange);
    auto boardChange = [&](uint8_t flag) {
        MonitorMessage::tagMonitorBoardChange change{flag, 0, 0};
        SelfMessager::send(boardTopic, change);
    };
    const std::vector<std::string> missSearch(kFullSearch.begin(), kFullSearch.begin() + 3);
    struct Step {
        const char* name;
        std::function<void()> beforeCreate;
        std::function<void()> created;
        int32_t devices;
        const char* endLine;
        std::vector<std::string> search;
    } steps[] = {
        {"first pass of the process", [] { RecvDataCaptureThread::setDetectBoardAgain(true); }, [] {}, 1, kPassEnd,
         kFullSearch},
        {"a later pass", [] {}, [] {}, 1, kPassEnd, {}},
        {"board change without the thread", [&] { boardChange(1); }, [] {}, 1, kPassEnd, {}},
        {"board change with its flag clear", [] {}, [&] { boardChange(0); }, 1, kPassEnd, {}},
        {"board change", [] {}, [&] { boardChange(1); }, 1, kPassEnd, kFullSearch},
        {"switch-off", [] {}, [&] { capture()->resetDetectBoardAgainFlag(); }, 1, kPassEnd, kFullSearch},
        {"no device found", [] { RecvDataCaptureThread::setDetectBoardAgain(true); }, [] {}, 0,
         "getDeviceAllOutPort VekGetDeviceCounts:0", missSearch},
        {"after a search that found none", [] {}, [] {}, 1, kPassEnd, kFullSearch},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        library.setDeviceCount(s.devices);
        s.beforeCreate();
        library.clearCalls();
        runPass(s.endLine, s.created);
        EXPECT_EQ(ScriptedRcvCardLibrary::searchCalls(library.calls()), s.search);
        // A pass without a device leaves the table of the one before.
        EXPECT_EQ(stored().size(), 1u);
    }
}

TEST_F(RecvCaptureTest, PortTableFromTheCustomListOrEveryPort) {
    library.setPortKey(1, 0, 2);
    library.setPortKey(1, 1, 5);
    struct Case {
        const char* name;
        std::vector<SCustomRecvInfo> custom;
        int32_t portCount;
        std::map<int32_t, int32_t> table;
        const char* error = nullptr;
    } cases[] = {
        {"every port", {}, 4, {{0, 128}, {1, 128}, {2, 128}, {3, 128}}},
        {"no port", {}, 0, {}},
        {"negative port count", {}, -1, {}},
        {"custom ports", {{1, 1, 7}, {1, 0, 3}}, 8, {{2, 3}, {5, 7}}},
        {"one port twice: the later count", {{1, 0, 3}, {1, 0, 9}}, 8, {{2, 9}}},
        {"an unknown key is skipped", {{9, 4, 3}, {1, 1, 2}}, 8, {{5, 2}},
         "VekProcessorVGetAbsPortIndexByPortMark error:-7 portMark boardId:9 interfaceId:4"},
        {"no key known: every port", {{9, 4, 3}}, 2, {{0, 128}, {1, 128}}},
    };
    RecvDataCaptureThread::setDetectBoardAgain(false);
    RecvDataCaptureThread thread(nullptr);
    // The count is said at the first table and when it changes, not at every
    // pass (a device without ports would say 0 every 10 s for good).
    const std::string countLine = "RecvDataCaptureThread getDeviceAllOutPort portcount:";
    size_t previous = SIZE_MAX;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        library.setPortCount(c.portCount);
        thread.setCustomCaptureRecvInfo(c.custom);
        std::map<int32_t, int32_t> table{{99, 1}};
        thread.getDeviceAllOutPort(table);
        EXPECT_EQ(table, c.table);
        const bool changed = c.table.size() != previous;
        previous = c.table.size();
        EXPECT_EQ(log.find(countLine).size(), changed ? 1u : 0u);
        if (changed) EXPECT_TRUE(log.contains(countLine + std::to_string(c.table.size())));
        if (c.error) {
            EXPECT_EQ(log.find(c.error, spdlog::level::err).size(), 1u);
        }
    }
}

// Three ports, the second's mark unreadable, the third without an answering
// card: two progress records, and the table of the first port's cards.
TEST_F(RecvCaptureTest, ProgressAfterEachReadablePortThenTheTable) {
    ScriptedRcvCardLibrary::Port unreadable = ScriptedRcvCardLibrary::port(1, 5, 1, 4);
    unreadable.markResult = -4;
    library.setPorts({ScriptedRcvCardLibrary::port(1, 5, 0, 2, 11), unreadable, ScriptedRcvCardLibrary::port(2, 5, 0, 0)});
    RecvDataCaptureThread::setDetectBoardAgain(false);
    std::vector<Progress> progress;
    const std::string topic = getMessageTopic(EMessageTopic_MonitorInfoRecvDetectProgress);
    int owner = 0;
    SelfMessager::subscribe<Progress>(topic, {1, 1, &owner, [&](Progress& p) { progress.push_back(p); }});
    runPass();
    SelfMessager::unsubscribe<Progress>(topic, {1, 1, &owner, nullptr});

    ASSERT_EQ(progress.size(), 2u);
    struct Expected {
        int32_t ordinal, through, detected;
        size_t cards;
        int32_t boardId;
    } expected[] = {{1, 128, 2, 2, 1}, {2, 256, 2, 0, 2}};
    for (size_t i = 0; i < progress.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(progress[i].portCount, 3);
        EXPECT_EQ(progress[i].totalRecvCount, 384);
        EXPECT_EQ(progress[i].portOrdinal, expected[i].ordinal);
        EXPECT_EQ(progress[i].recvCountThroughPort, expected[i].through);
        EXPECT_EQ(progress[i].detectedRecvCount, expected[i].detected);
        EXPECT_EQ(progress[i].cards.size(), expected[i].cards);
        EXPECT_EQ(progress[i].portMark.boardId, expected[i].boardId);
        EXPECT_TRUE(progress[i].text.empty());
    }
    EXPECT_EQ(log.find("VekProcessorVGetPortMarkByAbsPortIndex error:-4 portIndex:1", spdlog::level::err).size(), 1u);
    EXPECT_TRUE(log.contains("RecvDataCaptureThread portcount:3 recvCount:2"));
    // The first card that does not answer ends its port.
    const auto calls = library.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VekReceiverDetectOneFast 0 2"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VekReceiverDetectOneFast 0 3"), 0);
    const auto cards = stored();
    ASSERT_EQ(cards.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cards[i].card.recvIndex(), i);
        EXPECT_EQ(cards[i].card.model(), 11);
        EXPECT_EQ(cards[i].portMark.boardId, 1);
        EXPECT_EQ(cards[i].portMark.interfaceId, 0);
    }
}

// Memory stays bounded whatever count a custom entry asks for.
TEST_F(RecvCaptureTest, APortYieldsAtMost128Cards) {
    RecvDataCaptureThread::setDetectBoardAgain(false);
    library.setPorts({ScriptedRcvCardLibrary::port(1, 5, 0, 200)});
    library.setPortKey(1, 0, 0);
    runPass(kPassEnd, [&] { capture()->MonitorInfoSetCustomRecvInfo({{1, 0, 500}}); });
    EXPECT_TRUE(log.contains("RecvDataCaptureThread portcount:1 recvCount:128"));
    EXPECT_EQ(stored().size(), 128u);
}

TEST_F(RecvCaptureTest, AStopWhileProbingEndsThePassAndKeepsTheStoredTable) {
    RecvDataCaptureThread::setDetectBoardAgain(false);
    library.setPorts({ScriptedRcvCardLibrary::port(1, 5, 0, 3, 1)});
    runPass();
    ASSERT_EQ(stored().size(), 3u);

    library.setPorts({ScriptedRcvCardLibrary::port(1, 5, 0, 6, 2)});
    library.holdCard(0, 2);
    library.clearCalls();
    const size_t passesBefore = log.count(kPassEnd);
    // A thread of the capture manager's, outside its table, so the test can
    // watch its running flag while the stop waits for the held card.
    RecvDataCaptureThread thread(capture());
    thread.startThread();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return library.isHolding(); }));
    zelvotest::JoiningThread stopper([&] { thread.stopThread(); }, [&] { library.release(); });
    ASSERT_TRUE(zelvotest::waitUntil([&] { return !thread.isRunning(); }));
    library.release();
    stopper.join();

    const auto calls = library.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VekReceiverDetectOneFast 0 3"), 0) << "probed after the stop";
    EXPECT_EQ(log.count(kPassEnd), passesBefore);
    const auto cards = stored();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].card.model(), 1);
}

// The card records are byte copies: the library's buffer pointer is not
// carried, every other byte is. Many passes, queries and thread objects
// later nothing was freed twice or leaked (AddressSanitizer).
TEST_F(RecvCaptureTest, CardRecordsAreKeptAsPlainBytesThroughManyCycles) {
    RecvDataCaptureThread::setDetectBoardAgain(false);
    ScriptedRcvCardLibrary::Port port = ScriptedRcvCardLibrary::port(1, 5, 0, 1, 3);
    SRcvCardInfo& record = port.cards[0];
    for (size_t i = 0; i < SRcvCardInfo::kSize; ++i) record.bytes[i] = uint8_t(i * 7 + 1);
    record.write(RcvCard_recvIndex, uint32_t(0));
    auto heap = std::make_unique<uint8_t[]>(16);
    record.write(RcvCard_bufferPointer, reinterpret_cast<uint64_t>(heap.get()));
    library.setPorts({port});
    runPass();
    const auto cards = stored();
    ASSERT_EQ(cards.size(), 1u);
    SRcvCardInfo expected = record;
    expected.write(RcvCard_bufferPointer, uint64_t(0));
    EXPECT_EQ(cards[0].card.bytes, expected.bytes);

    // The cycles' own lines would only slow them down.
    struct QuietLog {
        spdlog::level::level_enum level = spdlog::get_level();
        QuietLog() { spdlog::set_level(spdlog::level::warn); }
        ~QuietLog() { spdlog::set_level(level); }
    } quiet;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SCOPED_TRACE(cycle);
        library.setPorts({ScriptedRcvCardLibrary::port(1, 5, 0, cycle % 5, cycle),
                          ScriptedRcvCardLibrary::port(1, 5, 1, 2, cycle)});
        capture()->enableCaptureRecv(true);
        capture()->enable(true);
        const SRecvInfoQuery secondPort{4, 1, 5, 1, 0, 1};
        ASSERT_TRUE(zelvotest::waitUntil([&] {
            std::vector<SRecvIndexInfo> found;
            store()->queryRecvIndexes(secondPort, found);
            return found.size() == 2 && found[0].model == cycle && found[1].model == cycle;
        }));
        std::vector<SRcvCardEntry> all;
        std::vector<SRcvCardEntry> onBoard;
        store()->queryRecvInfos(SRecvInfoQuery{}, all);
        store()->queryRecvInfos(SRecvInfoQuery{1, 1, 5, 0, 0, 0}, onBoard);
        ASSERT_EQ(all.size(), size_t(cycle % 5 + 2));
        ASSERT_EQ(onBoard.size(), all.size());
        capture()->enableCaptureRecv(false);
    }
}

}  // namespace
