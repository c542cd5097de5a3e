/*
 * Checks the device's parameter record through its setters and getters: defaults, id lists, status
 * bits, per-host file progress, process states and the replacing of the whole record by a reset or
 * a load. Many setters answer 1 when they stored a change and 0 when the value was already there
 * or was refused, and the tests often call twice to tell these apart. The add functions hand out
 * the lowest free id, which later calls use to reach the entry. File progress runs through
 * tickets: a job begins for a host's link, and its ticket is what lets it write that host's
 * record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "device/CBasicData.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {
// A host's link as a TCP request carries it: its connection in the peer.
tagSRequesterLink linkOf(uint64_t connection) {
    // The number goes into the first eight bytes of peer and the rest of the link keeps its
    // initial values, so two links stand for the same host exactly when their numbers are equal.
    tagSRequesterLink link;
    std::memcpy(link.peer, &connection, sizeof connection);
    return link;
}
}  // namespace

class BasicDataTest : public ChassisTest {
protected:
    // The framework builds a new fixture object for each test, so each test starts from a default
    // record and nothing carries over.
    CBasicData data;
};

TEST_F(BasicDataTest, DefaultsOfANewRecord) {
    const uint8_t capability[25] = {0xAD, 0x7F, 0x88, 0x29, 0xF1, 0x90, 0x71, 0x80, 0x12, 0x9B, 0x5C, 0x9E, 0x20,
                                    0x05, 0x03, 0x24, 0x80, 0x01, 0x04, 0x82, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(data.getCapabilityFlags().data(), capability, 25), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.getDeviceName()), "Processor");
    const tagSNetworkParam net = data.getNetworkParam();
    // The unary plus turns the field into an int value. The check then takes no reference to the
    // field itself, and a failure prints a number instead of a character.
    EXPECT_EQ(+net.dhcp, 0);
    EXPECT_EQ(+net.ip[0] << 24 | net.ip[1] << 16 | net.ip[2] << 8 | net.ip[3], 0xC0A8010A);
    EXPECT_EQ(+net.mask[3], 0);
    EXPECT_EQ(+net.gateway[3], 1);
    EXPECT_EQ(+net.port, 9999);
    // 16 is bit 4, one of the three bits under the mask 0x70 that setUsbStatus changes in a later
    // test.
    EXPECT_EQ(data.getStatusFlags(), 16);
    EXPECT_EQ(data.getFanSpeed(), 20);
    EXPECT_EQ(data.getActiveOutputBoardKind(), 1);
    EXPECT_EQ(data.getMiscParam(), 0x01000000u) << "fiber mode 1 in byte 3";
    // Only the low three bits are compared, so this test fixes nothing about the rest of the word.
    EXPECT_EQ(data.getFeatureWord() & 7, 6);
    EXPECT_EQ(data.getLayoutControl(), 0x0300u);
    EXPECT_EQ(+data.getAudioInfo().sourceType, 255);
    EXPECT_EQ(+data.getNetportGroupParam().groups[5].bright, 10000);
    EXPECT_EQ(+data.getDeviceEdid().freq, 6000);
    EXPECT_EQ(data.getFixedBlock()[4], 0x06);
    EXPECT_EQ(data.getFixedBlock()[24], 0xFA);
    EXPECT_EQ(data.getFixedBlock()[44], 0x01);

    const tagSInputHotBackupList hb = data.getInputHotBackupInfo();
    EXPECT_EQ(+hb.globalEnable, 0);
    // Must stop the test on failure, because the lines below index both pairs.
    ASSERT_EQ(hb.pairs.size(), 2u);
    EXPECT_EQ(+hb.pairs[0].id, 1);
    EXPECT_EQ(+hb.pairs[0].enable, 0);
    EXPECT_EQ(hb.pairs[0].mainVideo, (tagSVideoId{16, 0x18, 0, 0x22, 0}));
    EXPECT_EQ(hb.pairs[0].backupVideo, (tagSVideoId{16, 0x18, 0, 0x22, 1}));
    EXPECT_EQ(hb.pairs[1].mainVideo, (tagSVideoId{16, 0x18, 0, 0x20, 2}));
    EXPECT_EQ(hb.pairs[1].backupVideo, (tagSVideoId{16, 0x18, 0, 0x20, 3}));
}

TEST_F(BasicDataTest, DefaultParamKeepsWhatTheResetKeeps) {
    // The setters take the whole structure, so the test reads it, changes single fields and writes
    // it back. The other fields keep their defaults.
    tagSNetworkParam net = data.getNetworkParam();
    net.ip[3] = 77;
    net.dhcp = 1;
    data.setNetworkParam(net);
    tagSOGEDIDInfo edid = data.getDeviceEdid();
    edid.width = 800;
    data.setDeviceEdid(edid);
    uint8_t name[64] = {'x'};
    data.setDeviceName(name);
    data.setFanSpeed(50);
    uint8_t id = 0;
    data.addInputGroup(id);

    // With the first two flags true, the network settings and the EDID outlast the reset, while
    // the name and the group list do not. With both false, below, they return to their defaults as
    // well.
    data.setDefaultParam(true, true, false);
    EXPECT_EQ(+data.getNetworkParam().ip[3], 77);
    EXPECT_EQ(+data.getDeviceEdid().width, 800);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.getDeviceName()), "Processor");
    EXPECT_TRUE(data.getInputGroupList().empty());
    EXPECT_EQ(data.getFanSpeed(), 50) << "run-time status is not a parameter";

    data.setDefaultParam(false, false, false);
    // 10 is the 0x0A at the end of the default 0xC0A8010A.
    EXPECT_EQ(+data.getNetworkParam().ip[3], 10);
    EXPECT_EQ(+data.getDeviceEdid().width, 1920);
}

TEST_F(BasicDataTest, LowestFreeIds) {
    // A gap is filled before the list grows: {1, 2, 4} yields 3, {2, 3} yields 1, and {1, 2, 3}
    // has no gap and yields 4.
    struct Case {
        std::vector<uint8_t> taken;
        bool ok;
        uint8_t id;
    } cases[] = {{{}, true, 1}, {{1, 2, 4}, true, 3}, {{2, 3}, true, 1}, {{1, 2, 3}, true, 4}};
    for (const Case& c : cases) {
        CBasicData d;
        uint8_t id = 0;
        for (uint8_t t : c.taken) {
            // Build exactly the taken ids: add up to t, then drop the others.
            while (true) {
                // Every add takes the lowest free id and returns it through the reference, so
                // adding until t comes back leaves no gap below t. The taken ids must be listed in
                // ascending order, since the loop waits for an add that returns exactly t.
                d.addInputGroup(id);
                if (id == t) break;
            }
        }
        // For {1, 2, 4} the loop above also created 3, and this removes it again. Deleting an id
        // that is not in the list changes nothing here.
        for (uint8_t i = 1; i < 255; ++i)
            if (std::find(c.taken.begin(), c.taken.end(), i) == c.taken.end()) d.deleteInputGroup(i);
        EXPECT_EQ(d.addInputGroup(id), c.ok);
        EXPECT_EQ(id, c.id);
        // The list keeps the order of adding and is not sorted by id: for {1, 2, 4} the new 3
        // stands behind 4.
        EXPECT_EQ(+d.getInputGroupList().back().id, c.id) << "appended at the end";
    }
}

TEST_F(BasicDataTest, IdListsFullAt255) {
    uint8_t id = 0;
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(data.addInputBind(id));
    EXPECT_EQ(id, 255);
    EXPECT_FALSE(data.addInputBind(id));
    // A failed add still writes the reference, here with 1, which belongs to an existing entry.
    // Callers must therefore go by the return value and not by the id.
    EXPECT_EQ(id, 1);
    EXPECT_EQ(data.getInputBindList().size(), 255u);

    // The hot-backup list starts with ids 1 and 2 and holds five pairs, as
    // the parameter document does.
    ASSERT_TRUE(data.addInputHotBackup(id));
    EXPECT_EQ(id, 3);
    // Ids 1 and 2 exist from the start and 3 was just added, so these two adds bring 4 and 5 and
    // fill the five places.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(data.addInputHotBackup(id));
    EXPECT_FALSE(data.addInputHotBackup(id));
    EXPECT_EQ(data.getInputHotBackupInfo().pairs.size(), CBasicData::kMaxInputHotBackupPairs);
}

TEST_F(BasicDataTest, ListEntriesById) {
    uint8_t id = 0;
    data.addInputGroup(id);
    // The 'z' at index 5 lies behind the terminating zero. It must not be stored, so the name read
    // back has 0 there.
    uint8_t name[32] = {'h', 'a', 'l', 'l', 0, 'z'};
    EXPECT_EQ(data.setInputGroupName(id, name), 1);
    EXPECT_EQ(data.setInputGroupName(99, name), 0);
    tagSInputGroupInfo g;
    ASSERT_EQ(data.getInputGroup(id, g), 1);
    EXPECT_EQ(+g.name[5], 0) << "stored up to its NUL";
    tagSInputGroupInfo members{};
    members.members.push_back({16, 0x18, 0, 0x22, 1});
    EXPECT_EQ(data.setInputGroupMembers(id, members), 1);
    // The result 0 covers two cases, an entry that already holds these members and, in the next
    // line, an id that does not exist. A caller cannot tell them apart by it.
    EXPECT_EQ(data.setInputGroupMembers(id, members), 0) << "the same members again";
    EXPECT_EQ(data.setInputGroupMembers(99, members), 0);

    // Overwrites id with that of the new bind entry, so the group's id is gone from here on.
    data.addInputBind(id);
    tagSInputBindInfo bind{};
    bind.w = 3840;
    bind.ports.resize(2);
    EXPECT_EQ(data.setInputBindInfo(id, bind), 1);
    tagSInputBindInfo out;
    data.getInputBind(id, out);
    EXPECT_EQ(+out.w, 3840u);
    EXPECT_EQ(out.ports.size(), 2u);
    uint8_t count = 0;
    std::vector<uint8_t> ids;
    data.getInputBindIds(count, ids);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(data.deleteInputBind(id), 1);
    EXPECT_EQ(data.deleteInputBind(id), 0);

    // Pairs 1 and 2 are part of a new record, so no add is needed before this call. There is no
    // pair 9.
    EXPECT_EQ(data.setInputHotBackupEnable(2, 1), 1);
    EXPECT_EQ(data.setInputHotBackupEnable(9, 1), 0);
    EXPECT_EQ(data.deleteInputHotBackup(1), 1);
    // Removing pair 1 does not renumber the others: the remaining pair keeps its id 2 and moves to
    // the front.
    EXPECT_EQ(+data.getInputHotBackupInfo().pairs.front().id, 2);
}

TEST_F(BasicDataTest, NetportGroupWalks) {
    auto entry = [](uint16_t index, const char* text) {
        // The entry is zeroed first and strncpy pads the text with zeros up to 32 bytes, so no
        // stray bytes get into it. A text of 32 characters would be left without a terminator.
        tagSNetportGroupTextEntry e{};
        e.index = index;
        std::strncpy(reinterpret_cast<char*>(e.text), text, 32);
        return e;
    };
    std::vector<tagSNetportGroupTextEntry> none, seven(7, entry(0, "x"));
    EXPECT_EQ(data.setNetportGroupNames(none), 0);
    // Seven entries are refused as a list. Each one names group 0 with the text \"x\", so the
    // empty name checked next shows that not even the first was applied.
    EXPECT_EQ(data.setNetportGroupNames(seven), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.getNetportGroupParam().groups[0].name), "");

    // Group 2 is valid, 9 is out of range and 3 is valid again. The entries before the bad index
    // stay applied, so the call still reports 1.
    std::vector<tagSNetportGroupTextEntry> walk = {entry(2, "left"), entry(9, "bad"), entry(3, "after")};
    EXPECT_EQ(data.setNetportGroupNames(walk), 1);
    const auto groups = data.getNetportGroupParam();
    EXPECT_STREQ(reinterpret_cast<const char*>(groups.groups[2].name), "left");
    EXPECT_STREQ(reinterpret_cast<const char*>(groups.groups[3].name), "") << "the walk stops at index 9";
    // The same walk again sets group 2 to the name it already has and stops at 9 as before, so
    // nothing changes.
    EXPECT_EQ(data.setNetportGroupNames(walk), 0);

    std::vector<tagSNetportGroupBrightEntry> bright = {{1, 5000}};
    EXPECT_EQ(data.setNetportGroupBrightness(bright), 1);
    EXPECT_EQ(data.setNetportGroupBrightness(bright), 0);
    EXPECT_EQ(+data.getNetportGroupParam().groups[1].bright, 5000);
}

TEST_F(BasicDataTest, DeviceNameComparedAsStored) {
    // The name takes seven characters and its zero stands at index 7, so the 'j' at index 8 is the
    // first byte that must not be kept.
    uint8_t name[64] = {'R', 'e', 'n', 'a', 'm', 'e', 'd', 0, 'j', 'u', 'n', 'k'};
    EXPECT_EQ(data.setDeviceName(name), 1);
    EXPECT_EQ(data.getDeviceName()[8], 0) << "cleanly padded";
    EXPECT_EQ(data.setDeviceName(name), 0) << "the bytes after the zero are not kept, so not compared";
    // Fills all 64 bytes without a terminator. The repeated call must find the name equal, so the
    // comparison has to work on the field's length and not rely on a zero.
    uint8_t full[64];
    std::memset(full, 'A', 64);
    EXPECT_EQ(data.setDeviceName(full), 1);
    EXPECT_EQ(data.setDeviceName(full), 0);
}

TEST_F(BasicDataTest, StatusWordBits) {
    // Under the mask 0x70 the word starts at 0x10. (0, 1) makes it 0x40, (0, 0) brings back 0x10
    // and (1, 0) makes it 0x30, so bit 5 comes from the first argument, and bits 4 and 6 swap with
    // the second.
    EXPECT_EQ(data.setUsbStatus(0, 1), 1);
    EXPECT_EQ(data.getStatusFlags() & 0x70, 0x40) << "bit 6 set, bit 4 cleared";
    EXPECT_EQ(data.setUsbStatus(0, 1), 0);
    EXPECT_EQ(data.setUsbStatus(0, 0), 1);
    EXPECT_EQ(data.getStatusFlags() & 0x70, 0x10);
    EXPECT_EQ(data.setUsbStatus(1, 0), 1);
    EXPECT_EQ(data.getStatusFlags() & 0x70, 0x30);
    data.setUDiskInserted(1);
    data.setFrontPanelInfoReady(1);
    EXPECT_TRUE(data.isUDiskInserted());
    // 0x1800 is bits 11 and 12 together, one for the U disk and one for the front panel. The check
    // does not say which is which.
    EXPECT_EQ(data.getStatusFlags() & 0x1800, 0x1800);
    data.setUDiskInserted(0);
    EXPECT_FALSE(data.isUDiskInserted());
}

TEST_F(BasicDataTest, FanVsyncAndProgress) {
    // 15 is refused and the speed stays at 20. The call after it also returns 0, but because 20 is
    // already set.
    EXPECT_EQ(data.setFanSpeed(15), 0);
    EXPECT_EQ(data.getFanSpeed(), 20);
    EXPECT_EQ(data.setFanSpeed(20), 0);
    EXPECT_EQ(data.setFanSpeed(45), 1);

    EXPECT_EQ(data.setFpgaVsyncInfo(1, 60.0f), 1);
    // A rate is a change only when it leaves a small tolerance: 60.005 is 0.005 away from the
    // stored 60.0 and is dropped, 60.02 is 0.02 away and is stored.
    EXPECT_EQ(data.setFpgaVsyncInfo(1, 60.005f), 0);
    EXPECT_EQ(data.setFpgaVsyncInfo(1, 60.02f), 1);
    EXPECT_EQ(data.setFpgaVsyncInfo(0, 60.02f), 1) << "a flag change counts";

    const tagSRequesterLink host = linkOf(7);
    // The arguments after the link are the type and the starting results of transfer and
    // processing. 255 stands for a result that is still open.
    const tagSFileProgressTicket job = data.beginFileProgress(host, 3, 255, 255);
    EXPECT_EQ(data.setFileTransferProgress(job, 255, 100), 1);
    EXPECT_EQ(data.setFileTransferProgress(job, 255, 100), 0);
    EXPECT_EQ(+data.getFileProgressInfo(host).type, 3);
    // Drops the records, so the host that had progress 100 reads 0 again.
    data.clearFileProgress();
    EXPECT_EQ(+data.getFileProgressInfo(host).transferProgress, 0);
}

// Each host reads its own job's record, whatever another host's job writes
// since; a host without one reads the record of the job begun last. A job's
// result stays until its own host's next job begins, and a job writes only
// its own record: once its host's next job began, what it writes goes
// nowhere.
TEST_F(BasicDataTest, FileProgressIsEachHostsOwn) {
    const tagSRequesterLink a = linkOf(1), b = linkOf(2), observer = linkOf(3);
    EXPECT_EQ(data.getFileProgressInfo(observer).type, 0) << "no job yet";
    // This job starts with process result 0, so only its transfer is open. It counts as finished
    // as soon as the transfer has a result.
    const tagSFileProgressTicket aExport = data.beginFileProgress(a, 4, 255, 0);
    data.setFileTransferProgress(aExport, 0, 10000);
    const tagSFileProgressTicket bImport = data.beginFileProgress(b, 4, 255, 255);
    data.setFileTransferProgress(bImport, 14, 10000);
    data.setFileProcessProgress(bImport, 14, 10000);
    EXPECT_EQ(data.getFileProgressInfo(a).transferResult, 0) << "the other host's failure is its own";
    EXPECT_EQ(data.getFileProgressInfo(b).transferResult, 14);
    EXPECT_EQ(data.getFileProgressInfo(observer).transferResult, 14) << "the job begun last";
    // A ticket belongs to one job and not to the host. The host's record now belongs to the new
    // job, so the export's ticket finds no record from here on, although the host is the same.
    const tagSFileProgressTicket aUpload = data.beginFileProgress(a, 2, 255, 255);
    EXPECT_EQ(data.getFileProgressInfo(a).transferResult, 255) << "its next job begins";
    EXPECT_EQ(data.getFileProgressInfo(a).type, 2);
    EXPECT_EQ(data.getFileProgressInfo(observer).type, 2);
    EXPECT_EQ(data.setFileTransferProgress(aExport, 14, 10000), 0) << "the earlier job's ticket writes nothing";
    EXPECT_FALSE(data.getFileProgressOf(aExport));
    EXPECT_EQ(data.getFileProgressInfo(a).transferResult, 255);
    EXPECT_EQ(data.setFileTransferProgress(aUpload, 255, 600), 1);
}

// At most kFileProgressHosts records are kept. A finished one gives way to a
// new job, the one begun longest ago first; one whose job runs never does:
// with every place running, a new host's job gets no ticket and nothing
// changes. A refusal writes only its host's own finished record or a free
// place.
TEST_F(BasicDataTest, FileProgressPlacesOfJobsUnderWayNeverGiveWay) {
    const tagSRequesterLink a = linkOf(1), b = linkOf(2), late = linkOf(3);
    const tagSFileProgressInfo kRefused{4, 14, 10000, 0, 0};
    const tagSFileProgressTicket aImport = data.beginFileProgress(a, 4, 255, 255);
    // Both jobs start with transfer result 255. With process result 0 the export is finished by
    // the next line alone, while the import above stays open until both its results are in.
    const tagSFileProgressTicket bExport = data.beginFileProgress(b, 4, 255, 0);
    data.setFileTransferProgress(bExport, 0, 10000);
    std::vector<tagSFileProgressTicket> others;
    // Hosts a and b already hold two places, so i starts at 2 and the loop takes exactly the rest.
    // None of these jobs gets a result, so they all count as running.
    for (uint64_t i = 2; i < CBasicData::kFileProgressHosts; ++i)
        others.push_back(data.beginFileProgress(linkOf(100 + i), 4, 255, 0));
    // The last ticket is valid only if a place was left for it. The limit must be above 2, or
    // there would be no last element to look at.
    ASSERT_TRUE(others.back());

    // b's finished record is the only one that may go: a refusal takes no
    // finished place of another host's.
    EXPECT_TRUE(data.canBeginFileProgress(late));
    // This host has no record yet and no place is free, so the refusal is not written anywhere.
    // The call has to leave b's result alone, although an accepted job could take that place.
    data.endRefusedFileProgress(late, kRefused);
    EXPECT_EQ(data.getFileProgressInfo(b).transferResult, 0) << "b's result stays";
    EXPECT_EQ(data.getFileProgressInfo(b).transferProgress, 10000);
    // An accepted job takes it.
    const tagSFileProgressTicket lateJob = data.beginFileProgress(late, 0, 255, 255);
    ASSERT_TRUE(lateJob);
    EXPECT_FALSE(data.getFileProgressOf(bExport)) << "the finished record gave way";

    // Now every place runs: nothing gives way.
    const tagSRequesterLink newcomer = linkOf(999);
    EXPECT_FALSE(data.canBeginFileProgress(newcomer));
    EXPECT_FALSE(data.beginFileProgress(newcomer, 4, 255, 0)) << "no place: refused";
    // Every place is taken by a running job now, so this refusal is dropped as well.
    data.endRefusedFileProgress(newcomer, kRefused);
    EXPECT_EQ(data.getFileProgressInfo(a).transferResult, 255) << "a's import still reads running";
    EXPECT_EQ(data.setFileTransferProgress(aImport, 0, 10000), 1) << "its job still writes its own record";
    // With the transfer result already 0, this second result finishes the import. That is why the
    // refusal further down may overwrite the host's record.
    data.setFileProcessProgress(aImport, 0, 10000);
    EXPECT_EQ(data.getFileProgressInfo(a).processResult, 0);
    for (const tagSFileProgressTicket& other : others) EXPECT_TRUE(data.getFileProgressOf(other));

    // A host's own finished record takes its refusal; its running one does not.
    data.endRefusedFileProgress(a, kRefused);
    EXPECT_EQ(data.getFileProgressInfo(a).transferResult, 14);
    EXPECT_EQ(data.getFileProgressInfo(a).type, 4);
    // The job of this host still has both results at 255, so the refusal is dropped and the type
    // stays 0 instead of becoming the refusal's 4.
    data.endRefusedFileProgress(late, kRefused);
    EXPECT_EQ(data.getFileProgressInfo(late).transferResult, 255) << "its job under way keeps its record";
    EXPECT_EQ(data.getFileProgressInfo(late).type, 0);
}

TEST_F(BasicDataTest, ProcessStateMaps) {
    uint32_t state = 0;
    // The getter reports a kind that was never set by returning false, so a state of 0 can be told
    // from no state.
    EXPECT_FALSE(data.getProcessState(DeviceWork_PresetLoad, state));
    data.setProcessState(DeviceWork_PresetLoad, 0x000000FF);
    ASSERT_TRUE(data.getProcessState(DeviceWork_PresetLoad, state));
    EXPECT_EQ(state, 0x000000FFu);
    // A set replaces the whole word instead of merging into it: the 0xFF in the low half is gone,
    // and the high half holds 0x2710 = 10000.
    data.setProcessState(DeviceWork_PresetLoad, 0x27100000);
    data.getProcessState(DeviceWork_PresetLoad, state);
    EXPECT_EQ(state, 0x27100000u);

    uint32_t image = 0;
    EXPECT_FALSE(data.getBgImageProcess(1, image));
    data.setBgImageProcess(1, 42);
    EXPECT_TRUE(data.getBgImageProcess(1, image));
    EXPECT_EQ(image, 42u);
    uint32_t osd = 0;
    uint8_t type = 0;
    data.setOsdProcess(0, 7, 1);
    EXPECT_TRUE(data.getOsdProcess(0, osd, type));
    EXPECT_EQ(osd, 7u);
    EXPECT_EQ(type, 1);
}

TEST_F(BasicDataTest, AssignReplacesParametersButKeepsLiveState) {
    data.setUsbStatus(1, 1);
    // The ticket is used once and not kept. The record stays reachable through the host's link,
    // which is how it is read after the load.
    data.setFileTransferProgress(data.beginFileProgress(linkOf(1), 0, 255, 255), 255, 1234);
    data.getImageLibInfo().setImageLibReady(1);
    SImageLibImageInfo img;
    data.getImageLibInfo().addImageLibImageInfo(5, img);

    CBasicData loaded;
    uint8_t name[64] = {'L', 'o', 'a', 'd', 'e', 'd'};
    loaded.setDeviceName(name);
    loaded.setFanSpeed(60);
    // Process states come over with a load, unlike the status word and the file progress, so this
    // one must turn up in data.
    loaded.setProcessState(16, 0xFF);
    uint8_t id = 0;
    loaded.addInputGroup(id);
    loaded.getIpcListData().addIpcInfo(tagSIpcInfo{});

    // Taken after setUsbStatus, so it differs from the default word that the loaded record
    // carries. Equality after the load shows that the target kept its own.
    const uint16_t statusBefore = data.getStatusFlags();
    data.assign(loaded);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.getDeviceName()), "Loaded");
    // A load takes over the fan speed, whereas setDefaultParam leaves it as it is.
    EXPECT_EQ(data.getFanSpeed(), 60);
    EXPECT_EQ(data.getInputGroupList().size(), 1u);
    EXPECT_EQ(data.getIpcListData().getIpcInfoList().size(), 1u);
    uint32_t state = 0;
    EXPECT_TRUE(data.getProcessState(16, state));
    EXPECT_EQ(data.getStatusFlags(), statusBefore);
    EXPECT_EQ(+data.getFileProgressInfo(linkOf(1)).transferProgress, 1234);
    EXPECT_TRUE(data.getImageLibInfo().isImageLibReady());
    EXPECT_TRUE(data.getImageLibInfo().isImageLibImageExist(5)) << "the live library survives a load";
}

TEST_F(BasicDataTest, BackupScheduleStampsStartTime) {
    services.nowSeconds = 1234567;
    // The time packs three bytes into one word: 3, 30 and 15 give 0x0F1E03.
    EXPECT_EQ(data.setDataBackupParam(1, 7, 3 | 30 << 8 | 15 << 16), 1);
    EXPECT_EQ(data.getDataBackupStartTime(), 1234567u);
    EXPECT_EQ(data.getDataBackupTime(), uint32_t(3 | 30 << 8 | 15 << 16));
    services.nowSeconds = 9999999;
    // The clock has moved on but the schedule is the same, so the call reports no change and the
    // start time keeps its first stamp. Sending the same schedule again does not restart it.
    EXPECT_EQ(data.setDataBackupParam(1, 7, 3 | 30 << 8 | 15 << 16), 0);
    EXPECT_EQ(data.getDataBackupStartTime(), 1234567u);
}

TEST_F(BasicDataTest, SetterContract) {
    tagSVideoId video{16, 0x18, 0, 0x22, 1};
    tagSKeyedParamValue zero{}, value{7, {1, 2, 3}};
    // Each setter runs twice with the same value and must report 1 and then 0. The first value has
    // to differ from the default, or the first call would already return 0: fiber mode and active
    // kind are set to 0 because both start at 1.
    struct Step {
        const char* name;
        std::function<int()> set;
    } steps[] = {
        {"deviceMode", [&] { return data.setDeviceMode(1); }},
        {"fiberMode", [&] { return data.setFiberMode(0); }},
        {"groupEnable", [&] { return data.setNetportGroupEnable(1); }},
        {"audioSource", [&] { return data.setAudioSource(0, video); }},
        {"audioVolume", [&] { return data.setAudioVolume(5, 6); }},
        {"appliedAudio", [&] { return data.setAppliedAudioSource(0, video); }},
        {"autoBright", [&] { return data.setAutoBright(0x3201); }},
        {"outputsDisabled", [&] { return data.setOutputPortsDisabled(1); }},
        {"activeKind", [&] { return data.setActiveOutputBoardKind(0); }},
        {"dualBackup", [&] { return data.setDualDeviceBackup(1); }},
        {"keyed", [&] { return data.setKeyedParam(4, value); }},
    };
    for (auto& s : steps) {
        EXPECT_EQ(s.set(), 1) << s.name;
        EXPECT_EQ(s.set(), 0) << s.name;
    }
    // A missing key compares like an all-zero value, so the call reports no change, yet the entry
    // is created. The result 0 therefore does not mean that nothing was stored.
    EXPECT_EQ(data.setKeyedParam(9, zero), 0) << "a new key whose value is all 0";
    EXPECT_EQ(data.getKeyedParams().count(9), 1u);
}
