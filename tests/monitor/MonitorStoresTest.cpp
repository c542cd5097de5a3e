// The two monitoring stores and the storage manager's bus requests: the
// selection modes of the receiving-card table, the index query, what a
// request fills and what it leaves, and the order of announce and store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataHandingManager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"

using MonitorMessage::tagMonitorDeviceInfo;
using MonitorMessage::tagMonitorRecvInfo;

namespace {

// The index is written as its unsigned 32-bit pattern, so a recvIndex of -1 is held as 4294967295;
// the signed range queries below rely on it being read back as -1.
SRcvCardEntry entry(int32_t boardId, int32_t boardType, int32_t interfaceId, int32_t recvIndex, int32_t model) {
    SRcvCardEntry e;
    e.portMark.boardId = boardId;
    e.portMark.boardType = boardType;
    e.portMark.interfaceId = interfaceId;
    e.card.write(RcvCard_recvIndex, static_cast<uint32_t>(recvIndex));
    e.card.write(RcvCard_model, model);
    return e;
}

// The models of a list, which name the entries below.
std::vector<int32_t> models(const std::vector<SRcvCardEntry>& list) {
    // Keeps the list's order, so comparing the result checks the sequence of the entries as well
    // as which ones are there.
    std::vector<int32_t> out;
    for (const auto& e : list) out.push_back(e.card.model());
    return out;
}

// gtest builds a new fixture for each test, so each one starts with a new manager and stores that
// hold nothing yet. The accessors dereference the manager's pointers unchecked and therefore need
// both stores to exist once it is constructed.
class MonitorStoresTest : public ::testing::Test {
protected:
    MonitorDataStorageManager& storage() { return *monitor.getStorageManager(); }
    MonitorRecvInfoStore& cards() { return *storage().getRecvInfoStore(); }

    MonitorManager monitor;
};

TEST_F(MonitorStoresTest, EmptyUntilTheFirstSampleAndTable) {
    SDeviceInfoSample sample;
    // The sample is dirtied first, so the checks prove that get() overwrites the temperature and
    // drops the old disk entry instead of merging into what the caller passed.
    sample.temperature = 7;
    sample.diskUsage["/x"] = 1;
    storage().getDeviceInfoStore()->get(sample);
    EXPECT_EQ(sample.temperature, 0);
    EXPECT_TRUE(sample.diskUsage.empty());
    EXPECT_TRUE(sample.diskCapacity.empty());
    std::vector<SRcvCardEntry> out;
    cards().queryRecvInfos(SRecvInfoQuery{}, out);
    EXPECT_TRUE(out.empty());
    std::vector<SRecvIndexInfo> indexes;
    cards().queryRecvIndexes(SRecvInfoQuery{}, indexes);
    EXPECT_TRUE(indexes.empty());
}

TEST_F(MonitorStoresTest, SelectionModesReplaceOrAppend) {
    // Models name the entries: 1-3 on board 1 type 5 interface 0 (indexes 0, 1, -1),
    // 4 on its interface 1, 5 on board 2, 6 on board 1 of type 6.
    cards().set({entry(1, 5, 0, 0, 1), entry(1, 5, 0, 1, 2), entry(1, 5, 0, -1, 3), entry(1, 5, 1, 0, 4),
                 entry(2, 5, 0, 0, 5), entry(1, 6, 0, 0, 6)});
    // The query's values are mode, board id, board type, interface id, first index and last index.
    // The 7s and 9s match no entry: a mode that wrongly looked at a field it should ignore would
    // lose its expected rows.
    struct Case {
        const char* name;
        SRecvInfoQuery query;
        std::vector<int32_t> result;  // after the entry 99 that the output held
    } cases[] = {
        {"mode 0: the whole table, replacing", {0, 7, 7, 7, 7, 7}, {1, 2, 3, 4, 5, 6}},
        {"mode 1: board id and type", {1, 1, 5, 9, 9, 9}, {99, 1, 2, 3, 4}},
        {"mode 2: and interface", {2, 1, 5, 0, 9, 9}, {99, 1, 2, 3}},
        {"mode 3: and index range", {3, 1, 5, 0, 0, 1}, {99, 1, 2}},
        {"mode 3: signed indexes", {3, 1, 5, 0, -1, 0}, {99, 1, 3}},
        {"mode 3: start after end", {3, 1, 5, 0, 1, 0}, {99}},
        {"mode 4", {4, 1, 5, 0, 0, 1}, {99}},
        {"mode -1", {-1, 1, 5, 0, 0, 1}, {99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entry 99 tells replacing from appending: only mode 0 drops it, while the other modes
        // keep it in front even when they select nothing. With the range -1 to 0, mode 3 adds
        // models 1 and 3 in table order; compared as unsigned, that range would be empty.
        std::vector<SRcvCardEntry> out{entry(0, 0, 0, 0, 99)};
        cards().queryRecvInfos(c.query, out);
        EXPECT_EQ(models(out), c.result);
    }

    // The index query ignores the mode and starts empty.
    std::vector<SRecvIndexInfo> indexes{SRecvIndexInfo{9, 9, 9, 9, 9}};
    // Mode 7 selects nothing in the entry query, yet here the board, type, interface and range
    // still apply. The row of 9s has to vanish, and index 0 comes before -1 because the result
    // follows the table, not the index values.
    cards().queryRecvIndexes(SRecvInfoQuery{7, 1, 5, 0, -1, 0}, indexes);
    ASSERT_EQ(indexes.size(), 2u);
    EXPECT_EQ(indexes[0].recvIndex, 0);
    EXPECT_EQ(indexes[0].model, 1);
    EXPECT_EQ(indexes[1].recvIndex, -1);
    EXPECT_EQ(indexes[1].model, 3);
    EXPECT_EQ(indexes[1].boardId, 1);
    EXPECT_EQ(indexes[1].boardType, 5);
    EXPECT_EQ(indexes[1].interfaceId, 0);
}

TEST_F(MonitorStoresTest, BusRequestsFillWhatTheyAskFor) {
    SDeviceInfoSample sample;
    sample.temperature = 4500;
    sample.memoryUsage = 40.5f;
    sample.memoryTotal = 2000;
    sample.memoryAvailable = 1190;
    sample.cpuUsage = 12.5f;
    sample.diskUsage = {{"/", 50.0}, {"/data", 10.0}};
    sample.diskCapacity = {{"/", 1024}, {"/data", 8192}};
    storage().storeDeviceInfo(sample);

    // The plain figures only: the caller's disk maps and note stay.
    tagMonitorDeviceInfo info;
    info.diskUsage = {{"/mine", 1.0}};
    info.note = "kept";
    // The request object also carries the answer: the handler fills it in place before send()
    // returns, so the checks can follow without waiting.
    SelfMessager::send(getMessageTopic(EMessageTopic_MonitorInfoDevice), info);
    EXPECT_EQ(info.temperature, 4500);
    EXPECT_FLOAT_EQ(info.memoryUsage, 40.5f);
    EXPECT_EQ(info.memoryTotal, 2000);
    EXPECT_EQ(info.memoryAvailable, 1190);
    EXPECT_FLOAT_EQ(info.cpuUsage, 12.5f);
    // Neither "/" nor "/data" from the stored sample may show up here, as this request leaves both
    // disk maps alone.
    EXPECT_EQ(info.diskUsage, (std::map<std::string, double>{{"/mine", 1.0}}));
    EXPECT_TRUE(info.diskCapacity.empty());
    EXPECT_EQ(info.note, "kept");

    // The stored cards follow what the request already held.
    cards().set({entry(1, 5, 0, 0, 1), entry(1, 5, 0, 1, 2)});
    tagMonitorRecvInfo recv;
    recv.recvInfos.push_back(entry(0, 0, 0, 0, 99));
    SelfMessager::send(getMessageTopic(EMessageTopic_MonitorInfoGetRecvInfo), recv);
    EXPECT_EQ(models(recv.recvInfos), (std::vector<int32_t>{99, 1, 2}));
}

// A reader keeps the table it took while a new pass replaces the stored one;
// neither a shared request nor a selection copies the stored cards.
TEST_F(MonitorStoresTest, ReadersShareTheStoredTableInsteadOfCopyingIt) {
    cards().set({entry(1, 5, 0, 0, 1), entry(1, 5, 1, 0, 2), entry(2, 5, 0, 0, 3)});
    tagMonitorRecvInfo recv;
    // With this flag set, the answer is a handle to the stored table in `table`, and `recvInfos`
    // stays empty.
    recv.shared = true;
    SelfMessager::send(getMessageTopic(EMessageTopic_MonitorInfoGetRecvInfo), recv);
    ASSERT_NE(recv.table, nullptr);
    // Compares addresses, since a copy with equal contents would pass a comparison by value.
    EXPECT_EQ(recv.table.get(), cards().snapshot().get()) << "the stored table itself";
    EXPECT_TRUE(recv.recvInfos.empty());

    // set() puts a new table in place and does not edit the old one, which lives on through the
    // handle in the request.
    cards().set({entry(1, 5, 0, 0, 4)});
    EXPECT_EQ(models(*recv.table), (std::vector<int32_t>{1, 2, 3})) << "the reader's table stays whole";
    EXPECT_EQ(models(*cards().snapshot()), std::vector<int32_t>{4});

    cards().set({entry(1, 5, 0, 0, 1), entry(1, 5, 1, 0, 2), entry(2, 5, 0, 0, 3)});
    // This handle must outlive the checks below: `stored` and the visited pointers refer to
    // entries inside the table it holds.
    const MonitorRecvInfoStore::Table table = cards().snapshot();
    const std::vector<SRcvCardEntry>& stored = *table;
    // Collects addresses, so a visitor that was given copies of the entries would fail the
    // comparison.
    std::vector<const SRcvCardEntry*> visited;
    SRecvInfoQuery board;
    board.mode = 1;
    board.boardId = 1;
    board.boardType = 5;
    // Mode 1 ignores the interface, so the cards on interfaces 0 and 1 of board 1 are both
    // visited, and the one on board 2 is not.
    cards().forEachRecvInfo(board, [&](const SRcvCardEntry& e) { visited.push_back(&e); });
    EXPECT_EQ(visited, (std::vector<const SRcvCardEntry*>{&stored[0], &stored[1]}));
    visited.clear();
    cards().forEachRecvInfo(SRecvInfoQuery{}, [&](const SRcvCardEntry& e) { visited.push_back(&e); });
    EXPECT_EQ(visited.size(), 3u);
    // The board fields still match two cards; the unknown mode alone makes the selection empty.
    board.mode = 9;
    visited.clear();
    cards().forEachRecvInfo(board, [&](const SRcvCardEntry& e) { visited.push_back(&e); });
    EXPECT_TRUE(visited.empty());
}

// The announcement goes out on the capture thread before the sample is
// stored, and carries the disk maps.
TEST_F(MonitorStoresTest, ADeviceSampleIsAnnouncedThenStored) {
    SDeviceInfoSample sample;
    sample.temperature = 4500;
    sample.diskCapacity = {{"/", 1024}, {"/data", 8192}};
    sample.diskUsage = {{"/", 50.0}, {"/data", 10.0}};
    const std::string topic = getMessageTopic(EMessageTopic_MonitorInfoDeviceActivePush);
    // Its address marks this subscription, and unsubscribing passes the same values with no
    // callback.
    int owner = 0;
    // Starts at -1, which the store never yields here: a 0 afterwards proves both that the
    // callback ran and that the store was still empty at that moment.
    int storedWhenAnnounced = -1;
    tagMonitorDeviceInfo announced;
    SelfMessager::subscribe<tagMonitorDeviceInfo>(topic, {1, 1, &owner, [&](tagMonitorDeviceInfo& info) {
                                                              SDeviceInfoSample now;
                                                              storage().getDeviceInfoStore()->get(now);
                                                              storedWhenAnnounced = now.temperature;
                                                              // Copied because the checks come after the
                                                              // announcement, when the referenced message may be
                                                              // gone.
                                                              announced = info;
                                                          }});
    // Announces and stores on the calling thread, so both are done when it returns and no wait is
    // needed.
    monitor.getHandingManager()->handleDeviceInfo(sample);
    // The callback refers to locals of this test, so it has to be removed before they go out of
    // scope.
    SelfMessager::unsubscribe<tagMonitorDeviceInfo>(topic, {1, 1, &owner, nullptr});
    EXPECT_EQ(storedWhenAnnounced, 0);
    EXPECT_EQ(announced.temperature, 4500);
    EXPECT_EQ(announced.diskCapacity, sample.diskCapacity);
    EXPECT_EQ(announced.diskUsage, sample.diskUsage);
    EXPECT_TRUE(announced.note.empty());
    SDeviceInfoSample stored;
    storage().getDeviceInfoStore()->get(stored);
    EXPECT_EQ(stored.temperature, 4500);
    EXPECT_EQ(stored.diskCapacity, sample.diskCapacity);
}

}  // namespace
