/*
 * Checks that CStoreBasicParam writes the live device record to a JSON document and reads it back
 * without losing, inventing or half-applying a setting. The usual path is to fill the record
 * through CBasicData, save it, load a document and compare dumps or read live values. The
 * simulator is a shared singleton that the mapper reaches by itself, so a test that resets it must
 * fetch helper again before calling live(). Comparing dump text works because keys come out in
 * byte order, which makes equal records equal strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "device/CBasicData.h"
#include "params/store/CStoreBasicParam.h"
#include "tests/params/store/StoreFixture.h"

using namespace storetest;

namespace {

Json saved(bool keepNetwork = false) {
    Json document;
    CStoreBasicParam(keepNetwork).saveParam(document);
    return document;
}

// Converts in the process's time zone, on which the -0500 expected by the start-time test depends.
struct tm localOf(uint64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    return local;
}

}  // namespace

class StoreBasicParam : public StoreTest {
protected:
    // Goes through helper at each call instead of keeping a reference, so it follows the new
    // instance once a test has assigned helper again.
    CBasicData& live() { return helper->getProcessorParam(); }

    // A record that differs from the defaults in every section.
    void fillRecord() {
        CBasicData& d = live();
        tagSNetworkParam net = d.getNetworkParam();
        net.ip[3] = 77;
        net.port = 5000;
        net.dhcp = 1;
        d.setNetworkParam(net);
        uint8_t name[64] = "Hall A";
        d.setDeviceName(name);
        d.setDeviceMode(1);
        d.setFiberMode(0);
        tagSInputBindInfo bind{};
        bind.id = 3;
        std::memcpy(bind.name, "bind", 4);
        bind.w = 3840;
        bind.row = 2;
        bind.ports.push_back({16, 0x18, 0x22, 1, 2, {}, 1920, 1080, 1920, 1080});
        d.setInputBindList({bind});
        tagSInputGroupInfo group{};
        group.id = 2;
        group.members.push_back({17, 0x11, 0, 0x22, 3});
        d.setInputGroupList({group});
        // The time is packed into one number with the hour in the low byte: 2 + 30 * 256 + 5 *
        // 65536 = 335362. Shifts bind tighter than the bitwise or, so no brackets are needed.
        d.setDataBackupParam(1, 3, 2 | 30 << 8 | 5 << 16);
        d.setDataBackupStartTime(1709296200);
        tagSIpcInfo cam{};
        cam.id = 9;
        std::memcpy(cam.url, "rtsp://cam", 10);
        d.getIpcListData().addIpcInfo(cam);
        d.setInputHotBackupGlobalEnable(1);
        d.setInputHotBackupInfo(2, {2, 1, {17, 0x11, 1, 0x22, 0}, {17, 0x11, 1, 0x22, 1}});
        d.setAudioSource(1, {16, 0x18, 0, 0x22, 2});
        d.setAudioVolume(40, 60);
        d.setDualDeviceBackup(1);
        d.setNetportGroupEnable(1);
        tagSNetportGroupInfo g{};
        g.bright = 5000;
        std::memcpy(g.name, "left", 4);
        d.setNetportGroupInfo(4, g);
    }
};

TEST_F(StoreBasicParam, NewRecordIsCompactWithKeysInByteOrder) {
    const std::string text = saved().dump();
    // The address travels as one number with ip[3] in the highest byte: 167880896 is 0x0A01A8C0,
    // whose top byte is 10. The fragment also pins the key order and the absence of spaces.
    EXPECT_NE(text.find(R"("network":{"nw_bdhcp":0,"nw_gateway":16885952,"nw_ipAddr":167880896,"nw_mask":16777215,"nw_port":9999})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("basic":{"basic_deviceName":")" + paddedText("Processor", 64) + "\"}"), std::string::npos);
    EXPECT_EQ(paddedText("Processor", 64).size(), 192u);
    // Capitals first: "IpcListInfo" before "audioInfo", "netportGroup" before "network".
    EXPECT_EQ(text.rfind(R"({"IpcListInfo":null,"audioInfo":)", 0), 0u) << text.substr(0, 60);
    EXPECT_LT(text.find("\"netportGroup\""), text.find("\"network\""));
    EXPECT_NE(text.find(R"("input_bind":null)"), std::string::npos) << "an empty list leaves its key null";
    EXPECT_NE(text.find(R"("intput_group":null)"), std::string::npos);
    EXPECT_EQ(saved()["netportGroup"]["netportGroupInfo"].size(), 6u);
    EXPECT_EQ(saved()["inputHotBackupInfoArr"]["inputHotBackupInfo"].size(), 2u);
    EXPECT_TRUE(saved()["audioInfo"]["audioInfoInputBoardType"].is_number_integer());
}

TEST_F(StoreBasicParam, KeepNetworkLeavesTheNetworkOutOfSaveAndLoad) {
    EXPECT_FALSE(saved(true).contains("network"));
    Json document = saved(false);
    document["network"] = Json::array({1, 2});  // would fail if it were read
    // A changed name in another section shows that the load did run, so the network is not
    // unchanged merely because nothing was loaded.
    document["basic"]["basic_deviceName"] = paddedText("Kept", 64);
    tagSNetworkParam before = live().getNetworkParam();
    ASSERT_TRUE(CStoreBasicParam(true).loadParam(document));
    tagSNetworkParam after = live().getNetworkParam();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(live().getDeviceName()), "Kept");
}

TEST_F(StoreBasicParam, EmptyDocumentLoadsEveryDefault) {
    fillRecord();
    Json empty = Json::object();
    ASSERT_TRUE(CStoreBasicParam(false).loadParam(empty));
    const std::string loaded = saved().dump();
    // The loaded record has to be dumped before this reset, since saved() then reads the new
    // instance, which supplies the defaults to compare with.
    CDeviceSimulator::resetInstanceForTesting();
    EXPECT_EQ(loaded, saved().dump()) << "every setting of the document back at its default";
    Json null;
    EXPECT_FALSE(CStoreBasicParam(false).loadParam(null));
}

TEST_F(StoreBasicParam, SavedRecordLoadsBackWhole) {
    fillRecord();
    Json document = saved();
    const std::string text = document.dump();
    // Without a fresh instance the filled values would still be live, and a load that did nothing
    // would pass.
    CDeviceSimulator::resetInstanceForTesting();
    helper = CDeviceSimulatorHelper::getInstance();
    ASSERT_TRUE(CStoreBasicParam(false).loadParam(document));
    EXPECT_EQ(saved().dump(), text);
    EXPECT_EQ(+live().getNetworkParam().port, 5000);
    ASSERT_EQ(live().getInputBindList().size(), 1u);
    EXPECT_EQ(+live().getInputBindList()[0].ports[0].signalWidth, 1920u);
    EXPECT_EQ(live().getInputHotBackupInfo().pairs[1].mainVideo.boardIdx, 1);
    EXPECT_EQ(+live().getNetportGroupParam().groups[4].bright, 5000);
}

// The pairs come back as they were listed: added ones, and without the
// deleted defaults. A record without the list (older saves with no pair)
// keeps the default pairs.
TEST_F(StoreBasicParam, HotBackupPairsComeBackAsListed) {
    auto reload = [this](Json document) {
        CDeviceSimulator::resetInstanceForTesting();
        helper = CDeviceSimulatorHelper::getInstance();
        EXPECT_TRUE(CStoreBasicParam(false).loadParam(document));
    };
    auto ids = [this] {
        std::vector<int> out;
        for (const auto& pair : live().getInputHotBackupInfo().pairs) out.push_back(pair.id);
        return out;
    };
    // Deleting pair 1 leaves {2}; the first addition takes id 1 and goes to the end, the second
    // takes 3, which gives the order 2, 1, 3. Sorting by id on save or load would break the
    // expectation below.
    ASSERT_EQ(live().deleteInputHotBackup(1), 1);
    uint8_t id = 0;
    ASSERT_TRUE(live().addInputHotBackup(id));
    ASSERT_TRUE(live().addInputHotBackup(id));
    ASSERT_EQ(id, 3);
    live().setInputHotBackupInfo(3, {3, 1, {16, 0x18, 0, 0x41, 5}, {16, 0x18, 0, 0x40, 4}});
    Json document = saved();
    const std::string text = document.dump();
    reload(document);
    EXPECT_EQ(ids(), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(live().getInputHotBackupInfo().pairs[2].mainVideo.videoIdx, 5);
    EXPECT_EQ(saved().dump(), text);

    for (int pair : {1, 2, 3}) live().deleteInputHotBackup(static_cast<uint8_t>(pair));
    document = saved();
    EXPECT_TRUE(document["inputHotBackupInfoArr"]["inputHotBackupInfo"].empty());
    reload(document);
    EXPECT_TRUE(ids().empty()) << "no pair, none after the load";

    // Removes the list but keeps its section. An absent list means the defaults, whereas the empty
    // list loaded just before means no pairs.
    document["inputHotBackupInfoArr"].erase("inputHotBackupInfo");
    reload(document);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2})) << "no list: the defaults";

    // The record holds five pairs: a sixth is never made.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(live().addInputHotBackup(id));
    EXPECT_FALSE(live().addInputHotBackup(id));
    EXPECT_EQ(ids().size(), CBasicData::kMaxInputHotBackupPairs);
}

TEST_F(StoreBasicParam, MalformedDocumentLeavesTheLiveRecordUnchanged) {
    fillRecord();
    const std::string before = saved().dump();
    // Each case is a document the loader has to refuse by throwing. The first puts a valid name
    // next to the bad port, so a load that applied sections while still reading could leave the
    // new name behind.
    const struct {
        const char* what;
        Json document;
        // The JSON library's error id: 302 for a value of the wrong type, 305 for a string key
        // used on something that is not an object.
        int error;
    } cases[] = {
        {"string port", {{"basic", {{"basic_deviceName", "41 "}}}, {"network", {{"nw_port", "abc"}}}}, 302},
        {"array section", {{"misc", Json::array({1})}}, 305},
        {"boolean board type", {{"audioInfo", {{"audioInfoInputBoardType", true}}}}, 302},
        {"number as name", {{"basic", {{"basic_deviceName", 7}}}}, 302},
    };
    for (const auto& c : cases) {
        Json document = c.document;
        EXPECT_EQ(typeErrorId([&] { CStoreBasicParam(false).loadParam(document); }), c.error) << c.what;
        EXPECT_EQ(saved().dump(), before) << c.what;
    }
}

TEST_F(StoreBasicParam, SectionsReadTheirListsAsStored) {
    const auto load = [](Json document) { return CStoreBasicParam(false).loadParam(document); };

    // The second entry has no id, so reading stops after the first and the valid id 3 is not
    // reached.
    ASSERT_TRUE(load({{"input_bind", {{{"bind_id", 1}}, {{"bind_name", "41 "}}, {{"bind_id", 3}}}}}));
    ASSERT_EQ(live().getInputBindList().size(), 1u) << "an entry without its id ends the list";
    ASSERT_TRUE(load({{"intput_group", {{{"group_name", "41 "}}, {{"group_id", 3}}}}}));
    EXPECT_TRUE(live().getInputGroupList().empty());

    ASSERT_TRUE(load({{"func_switch", {{"dual_device_backup", true}}}}));
    EXPECT_EQ(live().getDualDeviceBackup() & 1, 1);
    ASSERT_TRUE(load({{"func_switch", {{"dual_device_backup", 2}}}}));
    EXPECT_EQ(live().getDualDeviceBackup() & 1, 0) << "only bit 0 counts";
    // An older build stored whatever byte a host sent: any non-zero one disabled.
    for (int stored : {0, 1, 2, 255}) {
        ASSERT_TRUE(load({{"func_switch", {{"output_ports_disabled", stored}}}}));
        EXPECT_EQ(+live().getOutputPortsDisabled(), stored != 0) << stored;
    }

    // Eight entries are offered to six groups: entry 5 fills the last group with 100 + 5 = 105,
    // and the remaining two have no place to go. Entry 1 is emptied to test an entry without its
    // member.
    Json groups = Json::array();
    for (int i = 0; i < 8; ++i) groups.push_back({{"netportGroupInfo_bright", 100 + i}});
    groups[1] = Json::object();
    ASSERT_TRUE(load({{"netportGroup", {{"netportGroupInfo", groups}}}}));
    EXPECT_EQ(+live().getNetportGroupParam().groups[0].bright, 100);
    EXPECT_EQ(+live().getNetportGroupParam().groups[1].bright, 0) << "a missing brightness gives 0";
    EXPECT_EQ(+live().getNetportGroupParam().groups[5].bright, 105);

    Json pairs = Json::array();
    // Entries 0 to 4 carry id 9, entries 5 and 6 id 1. One pair 9 must remain; a pair 1 would mean
    // that reading went past the fifth entry.
    for (int i = 0; i < 7; ++i) pairs.push_back({{"ihbInfo_backupId", i < 5 ? 9 : 1}, {"ihbInfo_enable", 1}});
    ASSERT_TRUE(load({{"inputHotBackupInfoArr", {{"inputHotBackupInfo", pairs}}}}));
    ASSERT_EQ(live().getInputHotBackupInfo().pairs.size(), 1u) << "only five entries are read, an id once";
    EXPECT_EQ(live().getInputHotBackupInfo().pairs[0].id, 9);

    LogCapture log;
    // These braces build a bare object, which is logged and skipped without failing the load; one
    // more pair in the next load makes it an array of one object.
    ASSERT_TRUE(load({{"IpcListInfo", {{"IpcInfoVector", {{"IpcInfoID", 4}}}}}}));
    EXPECT_TRUE(log.contains("ipc vector is not array!"));
    ASSERT_TRUE(load({{"IpcListInfo", {{"IpcListInfoLastID", 12}, {"IpcInfoVector", {{{"IpcInfoID", 4}}}}}}}));
    uint16_t lastId = 0;
    std::vector<tagSIpcInfo> cams;
    live().getIpcListData().getIpcListData(lastId, cams);
    EXPECT_EQ(lastId, 12);
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(+cams[0].id, 4);

    ASSERT_TRUE(load({{"network", {{"nw_ipAddr", 167880896}}}}));
    EXPECT_EQ(live().getNetworkParam().ip[3], 10);
    EXPECT_EQ(+live().getNetworkParam().port, 0) << "an absent member of a read section gives 0";
}

TEST_F(StoreBasicParam, BackupStartTimeIsLocalTimeWithoutItsOffset) {
    const auto load = [](const char* start) {
        Json document = {
            {"backUp_data",
             {{"backUp_power", 1}, {"backUp_frequency", 1}, {"backUp_timeHour", 2}, {"backUp_startTime", start}}}};
        return CStoreBasicParam(false).loadParam(document);
    };
    // The offset is ignored and 08:30 is taken as local clock time. If it were applied, the moment
    // would be 00:30 UTC, which in the test's zone of -0500 is 19:30 on 29 February.
    ASSERT_TRUE(load("2024-03-01T08:30:00+0800"));
    struct tm local = localOf(live().getDataBackupStartTime());
    EXPECT_EQ(local.tm_year + 1900, 2024);
    EXPECT_EQ(local.tm_mon + 1, 3);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 8);
    EXPECT_EQ(local.tm_min, 30);
    EXPECT_EQ(live().getDataBackupTime(), 2u);
    EXPECT_EQ(saved()["backUp_data"]["backUp_startTime"], "2024-03-01T08:30:00-0500");

    ASSERT_TRUE(load("2024-03-01"));
    local = localOf(live().getDataBackupStartTime());
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 0);

    // Earlier loads set the power to 1, so reading 0 afterwards shows that a section without a
    // start time neither keeps the live value nor applies its other members.
    Json noStart = {{"backUp_data", {{"backUp_power", 1}, {"backUp_frequency", 1}}}};
    ASSERT_TRUE(CStoreBasicParam(false).loadParam(noStart));
    EXPECT_EQ(live().getDataBackupPower(), 0) << "the section is skipped whole";
}
