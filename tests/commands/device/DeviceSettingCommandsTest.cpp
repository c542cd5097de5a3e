// The processor-wide settings as a host sends them over TCP: input hot
// backup, working modes, the preview display, net-port groups, input groups
// and bindings, the device EDID and the codes that do nothing. What the model
// keeps, which blocks are queued and what a registered host receives, and the
// FPGA parameter types pushed for which output groups (recorded).
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/BoardType.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelCallRecorder.h"

using namespace devicetest;
using zelvotest::hexBytes;

namespace {

// Video ids in the requests and blocks below use these values: 10 00 18 00 22 01 reads as slot 16
// (two bytes, low byte first), board type 0x18, a zero byte, port type 0x22 and index 1.
constexpr uint16_t kInputSlot = 16;
constexpr uint8_t kInputBoardType = 0x18;
// A slot number, not a board type, though it has the same value as kInputBoardType.
constexpr uint16_t kNetSlot = 0x18;
constexpr uint16_t kFiberSlot = 0x19;

// A range that runs past the end gives an empty result, so a comparison with expected bytes fails
// instead of reading outside the block.
Bytes slice(const Bytes& b, size_t at, size_t n) {
    if (at + n > b.size()) return {};
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}
// Low byte first: 50 00 reads as 80. Gives 0 when the second byte would lie outside the block.
uint16_t u16At(const Bytes& b, size_t at) { return at + 1 < b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0; }

// The host's block read of `code` (whole device blocks name nothing else).
Bytes blockRead(uint16_t code) {
    // A complete frame of 24 bytes, with its length 0x18 in byte 3. The last two bytes are a
    // placeholder that the code overwrites, low byte first.
    Bytes r = hexBytes("01 00 00 18 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 60 00");
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    return r;
}

// The block read of `code` for the listed binding or group ids.
Bytes blockRead(uint16_t code, std::initializer_list<uint8_t> ids) {
    // Extends the plain read to 38 bytes, puts the number of ids at byte 34 and appends each id as
    // two bytes. The length in byte 3 must then be set again: one id gives 40 bytes. Only that one
    // byte is written, so more than 108 ids would not fit.
    Bytes r = blockRead(code);
    r.resize(16 + 22, 0);
    r[16 + 18] = static_cast<uint8_t>(ids.size());
    for (uint8_t id : ids) {
        r.push_back(id);
        r.push_back(0);
    }
    r[3] = static_cast<uint8_t>(r.size());
    return r;
}

// A command whose header asks for the immediate answer.
Bytes answeredCommand(uint32_t code, const Bytes& payload, uint16_t serial) {
    // The code splits into main type and sub-command: 0x006311 becomes 0x63 and 0x11. The serial
    // matters because the answer repeats it.
    hostframes::Header h;
    h.mainType = static_cast<uint16_t>(code >> 8);
    h.subCmd = static_cast<uint8_t>(code);
    h.flags = 0x04;
    h.serial = serial;
    return hostframes::frame(h, payload);
}

// Records the FPGA pushes as "push <types> -> <groups>" (hex) instead of
// making frames; everything else goes on as the service has it.
class SettingPushRecorder : public ModelServicesImpl {
public:
    // The set iterates in ascending order, so the recorded type list does not depend on the order
    // in which the handler collected the types. The groups keep the order given, and the last
    // argument is not recorded.
    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pushes.push_back("push " + zelvotest::hexList({types.begin(), types.end()}) + " -> " +
                           zelvotest::hexList({groups.begin(), groups.end()}));
    }
    // Hands over the list and leaves it empty, so each call shows only the pushes since the one
    // before. It shares the mutex with pushFpgaParams, which may run on another thread.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_pushes, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_pushes;
};

// Each test starts from default processor parameters with output groups 0 and 1. It sends a
// command through the loop, then compares three results: the pushes caught by the recorder, the
// upload requests read by queued(), and the model itself, read under the model lock.
class DeviceSettingCommands : public DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        CDeviceSimulator::resetInstanceForTesting();
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            // The defaults matter to the expectations below: they include hot-backup pairs 1 and
            // 2, working mode 0 and fiber mode 1.
            helper().getProcessorParam().setDefaultParam(false, false, false);
            helper().addOutputGroup(0, 1, 0);
            helper().addOutputGroup(1, 1, 1);
            helper().setDeviceParamReady(true);
        }
        // Installed only after the model is filled, so pushes made during the setup cannot show up
        // in a test's first pushes() call.
        m_previous = setModelServices(&m_pushes);
    }
    void TearDown() override {
        // The services hold the address of a member of this fixture, so the previous object must
        // be back in place before the fixture is destroyed.
        setModelServices(m_previous);
        CDeviceSimulator::resetInstanceForTesting();
        DeviceLoop::TearDown();
    }

    // These accessors return the live model and take no lock. A test that reads or changes it
    // through them holds the model lock itself.
    static CDeviceSimulatorHelper& helper() { return *CDeviceSimulatorHelper::getInstance(); }
    static CBasicData& basic() { return helper().getProcessorParam(); }
    static CDeviceSimulator& sim() { return *CDeviceSimulator::getInstance(); }

    std::vector<std::string> pushes() { return m_pushes.take(); }

    // The requests queued, each as "<code>" or "batch <n>", with " in <slot>",
    // " out <slot>", " pv <slot>" or " g<group>" for the board or group named.
    std::vector<std::string> queued() {
        // The tests count on a call returning only what was queued since the previous call; some
        // call it just to empty the queue before the step they want to observe.
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            char line[64];
            // The first board key with a nonzero slot decides the text, since slot 0 marks an
            // unused key. Group 0 is a valid group, so the group case needs its own flag and
            // cannot go by the index. Codes and slots are printed in hex, batch numbers and groups
            // in decimal.
            if (!r.isProtocolBlock)
                std::snprintf(line, sizeof line, "batch %d", r.batchDataBlock);
            else if (r.inputBoardKey.slot)
                std::snprintf(line, sizeof line, "%x in %x", r.aProtocolBlock, r.inputBoardKey.slot);
            else if (r.ledOutputBoardKey.slot)
                std::snprintf(line, sizeof line, "%x out %x", r.aProtocolBlock, r.ledOutputBoardKey.slot);
            else if (r.previewOrMainBoardKey.slot)
                std::snprintf(line, sizeof line, "%x pv %x", r.aProtocolBlock, r.previewOrMainBoardKey.slot);
            else if (r.oneOutputGroup)
                std::snprintf(line, sizeof line, "%x g%u", r.aProtocolBlock, r.outputGroupIdx);
            else
                std::snprintf(line, sizeof line, "%x", r.aProtocolBlock);
            out.push_back(line);
        }
        return out;
    }

    // The block of a block read (after the answer's 8-byte frame header).
    Bytes readBlock(uint16_t code) {
        // An ASSERT cannot be used in a function that returns a value, so a short answer is
        // recorded as a failure and the caller still gets whatever follows the header, possibly
        // nothing.
        const Bytes answer = exchange(blockRead(code));
        EXPECT_GE(answer.size(), 16u) << std::hex << code;
        return answer.size() > 8 ? Bytes(answer.begin() + 8, answer.end()) : Bytes{};
    }

    // An input board at slot 16 with ports of the given types.
    static CInputBoardSimulator* addInputBoard(std::initializer_list<uint8_t> portTypes) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The downcast is unchecked, so the board type and board set passed here have to remain
        // those of an input board.
        auto* board = static_cast<CInputBoardSimulator*>(sim().createSubBoard(
            kInputSlot, kInputSlot, kInputBoardType, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
        board->setDisabled(0);
        uint8_t idx = 0;
        for (uint8_t type : portTypes) {
            // The position in the list serves as both indexes: {0x22, 0x25} gives port 0 of type
            // 0x22 and port 1 of type 0x25.
            board->addInputPort(type, idx, idx);
            ++idx;
        }
        return board;
    }

    static CVideoOutputPortSimulator* previewPort(uint8_t idx = 0) {
        // Some tests call this while they already hold the model lock, so it relies on that lock
        // being re-entrant within one thread.
        zelvo::ModelLock lock(zelvo::modelMutex());
        return sim().getPreviewBoard(true)->getOutputPort(idx);
    }

private:
    SettingPushRecorder m_pushes;
    IModelServices* m_previous = nullptr;
};

// The tail of a recorded push that names both groups made in SetUp. It has to change together with
// the groups there and with the recorder's text format.
const char* kAllGroups = " -> 0,1";

}  // namespace

// ---- input hot backup ----

TEST_F(DeviceSettingCommands, AnAddedPairTakesTheNextIdAndIsUploadedPushedAndReadBack) {
    // Registered before the command is sent, so that the upload the command causes has a host to
    // go to.
    UploadRecipient recipient(loop.tcpPort());
    zelvotest::LogCapture log;
    // Byte 0 of an add is the enable flag, the master id starts at byte 4 and the backup id at
    // byte 10. No immediate answer is asked for, so the exchange returns nothing.
    EXPECT_TRUE(exchange(command(0x006a01, hexBytes("01 00 00 00 10 00 18 00 22 00 10 00 18 00 22 01"), 0x0DAE))
                    .empty());
    const Bytes block = recipient.uploadedBlock(0x8b);
    ASSERT_EQ(block.size(), 80u);
    // A 32-byte head and 16 bytes for each pair: 32 + 3 x 16 = 80. The new pair is therefore the
    // 16 bytes at 64, where byte 0 is now its id and byte 1 its enable flag.
    EXPECT_EQ(u16At(block, 6), 80);
    EXPECT_EQ(u16At(block, 12), 3);
    EXPECT_EQ(slice(block, 64, 16), hexBytes("03 01 00 00 10 00 18 00 22 00 10 00 18 00 22 01"));
    EXPECT_EQ(readBlock(0x8b), block);
    EXPECT_EQ(pushes(), (std::vector<std::string>{std::string("push 32,40") + kAllGroups}));
    EXPECT_TRUE(log.contains("CHostToArmFrame006a01::SAddInputHotBackupInfo backupId=3, enableHotBackup=1"));
    EXPECT_TRUE(log.contains("masterVideo: slot=16, board=24, index=0"));
    EXPECT_TRUE(log.contains("backupVideo: slot=16, board=24, index=1"));

    // Pair 1 deleted: the next add takes id 1 again, after pairs 2 and 3;
    // byte 1 of an add is not its enable.
    exchange(command(0x006a05, hexBytes("01 00 00 00 00 00 00 00")));
    exchange(command(0x006a01, padded(hexBytes("00 01"), 16)));
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Three pairs, one deleted and one added leave three. The new one stands last although its id
    // is the lowest, so the list is in order of adding, not of id.
    const auto pairs = basic().getInputHotBackupInfo().pairs;
    ASSERT_EQ(pairs.size(), 3u);
    // The unary plus turns the byte into an int, so a failure prints a number instead of a
    // character.
    EXPECT_EQ(+pairs[2].id, 1);
    EXPECT_EQ(+pairs[2].enable, 0);
}

TEST_F(DeviceSettingCommands, HotBackupSettersActOnlyOnAChangeOfAPairThatExists) {
    // An absent id: refused, nothing uploaded or pushed.
    exchange(command(0x006a05, hexBytes("09 00 00 00 00 00 00 00")));
    exchange(command(0x006a02, padded(hexBytes("09 01"), 8)));
    exchange(command(0x006a04, hexBytes("09 01 00 00 10 00 18 00 22 00 10 00 18 00 22 01")));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());

    // The global flag set twice: saved, uploaded and pushed once.
    exchange(command(0x006a03, padded(hexBytes("00"), 8)));
    // Whether or not switching the flag off was a change, its traces are dropped here. What
    // follows starts from a known 0, and only the first of the two commands that set 1 changes
    // anything.
    queued();
    pushes();
    for (int i = 0; i < 2; ++i) exchange(command(0x006a03, padded(hexBytes("01"), 8)));
    // Both enable switches, the global one and that of a pair, push types 44 and 45 as well;
    // adding a pair pushes only 32 and 40.
    const std::string sw = std::string("push 32,40,44,45") + kAllGroups;
    EXPECT_EQ(queued(), (std::vector<std::string>{"8b"}));
    EXPECT_EQ(pushes(), (std::vector<std::string>{sw}));

    // A new pair, then set to what it holds: nothing; its switch: once.
    exchange(command(0x006a01, hexBytes("01 00 00 00 10 00 18 00 20 02 10 00 18 00 20 03")));
    // Read inside a lambda so that the lock is released before the next exchange, whose command
    // needs the model.
    const uint8_t id = [this] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return basic().getInputHotBackupInfo().pairs.back().id;
    }();
    EXPECT_EQ(queued(), (std::vector<std::string>{"8b"}));
    EXPECT_EQ(pushes(), (std::vector<std::string>{std::string("push 32,40") + kAllGroups}));
    // A full set starts with id and enable flag, unlike an add, which starts with the enable flag.
    // The 00 is a placeholder for the id just read; the rest equals the stored pair, enable 1
    // included.
    Bytes same = hexBytes("00 01 00 00 10 00 18 00 20 02 10 00 18 00 20 03");
    same[0] = id;
    exchange(command(0x006a04, same));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());
    // Id, then the new enable value. The pair was added enabled, so the first round changes it and
    // the second does not.
    for (int i = 0; i < 2; ++i) exchange(command(0x006a02, padded({id, 0}, 8)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"8b"}));
    EXPECT_EQ(pushes(), (std::vector<std::string>{sw}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(+basic().getInputHotBackupInfo().pairs.back().enable, 0);
    EXPECT_EQ(+basic().getInputHotBackupInfo().globalEnable, 1);
}

TEST_F(DeviceSettingCommands, PairsFourAndFiveAndTheGlobalFlagReportTheMosaicBoards) {
    addInputBoard({0x22, 0x25});
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The id comes back through the reference. With pairs 1 and 2 present the loop adds 3, 4
        // and 5. The ASSERT also ends the loop if an add fails, as id might then never reach 5.
        uint8_t id = 0;
        while (id < 5) ASSERT_TRUE(basic().addInputHotBackup(id));
    }
    // The changed hot-backup block comes first, then the input board in slot 0x10 and two blocks
    // of the preview board in slot 0xc0. Pair 3 below queues only the first of these.
    const std::vector<std::string> walked{"8b", "f in 10", "9c pv c0", "3cb pv c0"};
    exchange(command(0x006a02, padded(hexBytes("04 01"), 8)));
    EXPECT_EQ(queued(), walked);
    exchange(command(0x006a02, padded(hexBytes("03 01"), 8)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"8b"}));
    exchange(command(0x006a03, padded(hexBytes("01"), 8)));
    // Drops what switching the flag on queued, so that the last check sees only the uploads of
    // switching it off.
    queued();
    exchange(command(0x006a03, padded(hexBytes("00"), 8)));
    EXPECT_EQ(queued(), walked);
}

// ---- working modes ----

TEST_F(DeviceSettingCommands, WorkingModeTransitionsPushSaveUploadAndSwitchMonitoring) {
    // The rows are a chain, each starting from the mode the row before left, so they cannot be
    // reordered or removed singly. Entering mode 1 logs the enter preparation and leaving it the
    // exit one; both queue batch 5, while changes between 0 and 2 queue just block 67. Monitoring
    // is switched off only for mode 2. The last row sets mode 2 again and must do nothing.
    struct Step {
        uint8_t mode;
        const char* preparation;  // log line, or null
        const char* types;        // null: nothing pushed
        const char* upload;
        int monitoring;  // switch flag sent to monitoring; -1: none
    } steps[] = {
        {1, "enterBypassModePretreated", "0,3,7,c,f,17,28,32,40,48", "batch 5", 1},
        {0, "exitBypassModePretreated", "7,c,17,28,40,48", "batch 5", 1},
        {2, nullptr, "c,17,48", "67", 0},
        {0, nullptr, "c,17,48", "67", 1},
        {1, "enterBypassModePretreated", "0,3,7,c,f,17,28,32,40,48", "batch 5", 1},
        {2, "exitBypassModePretreated", "7,c,17,28,40,48", "batch 5", 0},
        {2, nullptr, nullptr, nullptr, -1},
    };
    // Matches the default mode; the first step proves it, because the handler logs the last mode
    // it found.
    uint8_t last = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(last) + " -> " + std::to_string(s.mode));
        // A new capture for each step, so the counts and the absence checks below concern this one
        // command.
        zelvotest::LogCapture log;
        exchange(command(0x006801, {s.mode}));
        EXPECT_TRUE(log.contains("CHostToArmFrame006801::setDeviceWorkingMode last=" + std::to_string(last) +
                                 ", mode=" + std::to_string(s.mode)));
        // This text is the common end of both preparation names, so it also catches a preparation
        // where none is expected. The check inside the if tells which of the two ran.
        EXPECT_EQ(log.contains("BypassModePretreated"), s.preparation != nullptr);
        if (s.preparation) {
            EXPECT_TRUE(log.contains(s.preparation));
        }
        EXPECT_EQ(pushes(), s.types ? std::vector<std::string>{std::string("push ") + s.types + kAllGroups}
                                    : std::vector<std::string>{});
        EXPECT_EQ(queued(), s.upload ? std::vector<std::string>{s.upload} : std::vector<std::string>{});
        EXPECT_EQ(log.count("monitorSwitchFun"), s.monitoring < 0 ? 0u : 1u);
        if (s.monitoring >= 0) {
            const std::string flag = std::to_string(s.monitoring);
            EXPECT_TRUE(log.contains("monitorSwitchFun switch flag: " + flag + " enableCaptureRecv: " + flag +
                                     " enableCaptureDevice: " + flag + " enableCaputreBoard: 0"));
        }
        last = s.mode;
    }
    UploadRecipient recipient(loop.tcpPort());
    // The table ends in mode 2, so going to 0 first makes the following 2 a real change that is
    // uploaded.
    exchange(command(0x006801, {0}));
    exchange(command(0x006801, {2}));
    Bytes misc = recipient.uploadedBlock(0x67);
    // The host may get one block for each change or a single one with the final mode. A second
    // block is awaited only if the first still shows mode 0 in byte 47; otherwise the wait would
    // be for a block that need not come.
    if (misc.size() > 47 && misc[47] == 0) misc = recipient.uploadedBlock(0x67);  // mode 0 first
    ASSERT_GT(misc.size(), 47u);
    EXPECT_EQ(misc[47], 2);
}

TEST_F(DeviceSettingCommands, FiberModeReportsTheFiberBoardsOnlyWhenItChanges) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // This board is here as a contrast: the expected uploads name slot 0x19 alone, so the
        // net-port board in 0x18 must not be reported.
        sim().createSubBoard(kNetSlot, kNetSlot, Board_RJ45x20Netport, 0, EBoardSet_VideoOutputBoard, 1, 0, 0)
            ->setDisabled(0);
        sim().createSubBoard(kFiberSlot, kFiberSlot, Board_FIBERx6_2x1GOUT, 0, EBoardSet_VideoOutputBoard, 1, 0, 0)
            ->setDisabled(0);
    }
    zelvotest::LogCapture log(spdlog::level::info);
    exchange(command(0x006802, {1}));  // the default
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());
    EXPECT_FALSE(log.contains("CHostToArmFrame006802"));

    exchange(command(0x006802, {0}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"67", "a0 out 19", "a1 out 19"}));
    // Nothing follows the arrow because this push is made with an empty group list, unlike those
    // ending in kAllGroups.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"push d -> "}));
    // Byte 48 of the block follows the working mode in byte 47.
    EXPECT_EQ(readBlock(0x67)[48], 0);
}

// ---- preview display ----

TEST_F(DeviceSettingCommands, PreviewDisplayOfAMissingGroupAnswersInvalid) {
    // Byte 8 is the show switch, byte 10 selects a single input (0) or a group (1), and byte 18 is
    // the group. Here that is 0x7F, while only groups 0 and 1 exist.
    const Bytes payload = hexBytes("C0 00 C0 00 00 00 00 00 01 00 01 00 00 00 00 00 00 00 7F 00 00 00 00 00");
    zelvotest::LogCapture log;
    const Bytes answer = exchange(answeredCommand(0x006311, payload, 0x1EBF));
    ASSERT_EQ(answer.size(), 36u);
    // Byte 3 is the total length, 0x24 = 36, which includes the 8-byte header.
    EXPECT_EQ(slice(answer, 0, 7), hexBytes("EF 00 00 24 00 00 00"));
    // The answer repeats the request's serial 0x1EBF, main type 0x63 and sub-command 0x11, each
    // low byte first. The closing 0A 00 is the result that tells the host its request was refused.
    EXPECT_EQ(slice(answer, 8, 14), hexBytes("BF 1E 63 00 11 00 00 00 00 00 00 00 0A 00"));
    EXPECT_EQ(slice(answer, 22, 14), Bytes(14, 0));
    // The checksum covers header and body except its own byte 7. It is the 8-bit sum with the top
    // bit set, so a sum of 0x35 is sent as 0xB5.
    uint8_t sum = 0;
    for (size_t i = 0; i < answer.size(); ++i)
        if (i != 7) sum = uint8_t(sum + answer[i]);
    EXPECT_EQ(answer[7], sum | 0x80);
    EXPECT_TRUE(log.contains("can't find output group !"));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(previewPort()->getPreviewDisplayInfo(), 0u);
}

TEST_F(DeviceSettingCommands, PreviewDisplayRefusesAnotherBoardOrPort) {
    zelvotest::LogCapture log;
    // Each request differs from a valid one in one place: first byte 2, which names the board (C1
    // instead of C0), then byte 5, which names the port (9 instead of 0). The two log lines show
    // which lookup stopped it.
    exchange(command(0x006311, padded(hexBytes("C0 00 C1 00 00 00 00 00 01 00 00 00 10 00 18 00 22 01"), 24)));
    EXPECT_TRUE(log.contains("can't find preview board !"));
    exchange(command(0x006311, padded(hexBytes("C0 00 C0 00 00 09 00 00 01 00 00 00 10 00 18 00 22 01"), 24)));
    EXPECT_TRUE(log.contains("can't find preview port simulator !"));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());
}

TEST_F(DeviceSettingCommands, PreviewDisplayOfOneInputOrAGroupIsPushedAndSavedWhenItChanges) {
    zelvotest::LogCapture log;
    // With byte 10 at 0 the input to show is the video id in bytes 12 to 17: slot 16, board type
    // 0x18, type 0x22, index 1.
    const Bytes single = padded(hexBytes("C0 00 C0 00 00 00 00 00 01 00 00 00 10 00 18 00 22 01"), 24);
    exchange(command(0x006311, single));
    EXPECT_TRUE(log.contains("CHostToArmFrame006311:1969 bOneShowSwitch:1 showType:0"));
    EXPECT_EQ(pushes(), (std::vector<std::string>{"push 43 -> "}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"9c pv c0", "3cb pv c0"}));
    exchange(command(0x006311, single));
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(queued().empty());

    // Group 0 shows on a single canvas: the preview shows the PGM input.
    exchange(command(0x006311, padded(hexBytes("C0 00 C0 00 00 00 00 00 01 00 01 00 00 00 00 00 00 00 00 00"), 24)));
    EXPECT_TRUE(log.contains("CHostToArmFrame006311 groupIdx:0 bLoadPreset:0 presetId:0"));
    EXPECT_EQ(pushes(), (std::vector<std::string>{"push 43 -> "}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"9c pv c0", "3cb pv c0"}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    // The group request carried zeros where a video id would be, and the earlier single input was
    // type 0x22, index 1. Type 0x40 and index 4 can therefore only come from resolving the group's
    // own input.
    const tagSPreviewDisplayInfo shown = previewPort()->getPreviewDisplayRecord();
    EXPECT_EQ(+shown.displayType, 1);
    EXPECT_EQ(+shown.singleVideoSlot, 16);
    EXPECT_EQ(+shown.singleVideoBoardType, 0x18);
    EXPECT_EQ(+shown.singleVideoVideoType, 0x40);
    EXPECT_EQ(+shown.singleVideoVideoIdx, 4);
}

TEST_F(DeviceSettingCommands, APresetLoadAskedByThePreviewRunsAsABackgroundJob) {
    zelvotest::LogCapture log;
    // Group 1 (canvas type 1) replaces group 0 as the preview's group and asks for preset 3.
    exchange(command(0x006311, padded(hexBytes("C0 00 C0 00 00 00 00 00 01 00 01 00 00 00 00 00 00 00 01 01 03 00"), 24)));
    // Group 1 holds no preset 3: the job ends early and reports the load as failed.
    ASSERT_TRUE(log.waitFor("CLoadPresetSceneEvent: preset=3 is resourceNull"));
    // Bytes 18 to 20 of the request are the group, the load flag and the preset: 01 01 03.
    EXPECT_TRUE(log.contains("load preset start"));
    // The log line alone does not prove that the job has ended, so the busy flag is polled. The
    // lock is taken anew for each poll, which lets the job reach the model in between.
    EXPECT_TRUE(zelvotest::waitUntil([] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !helper().isWorkBusy(DeviceWork_PresetLoad);
    }));
    EXPECT_TRUE(waitForUpload(0x8a));
    EXPECT_EQ(pushes(), (std::vector<std::string>{})) << "a load that ends early pushes nothing";
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(previewPort()->getPreviewLoadPresetInfo(), 0x0100u) << "group 1, not loading";
}

// ---- net-port groups ----

TEST_F(DeviceSettingCommands, NetportGroupsSwitchNameFillAndDimTheirPorts) {
    // Used again after the locked block; the simulator keeps the board until TearDown resets it.
    // Each later access takes the lock again.
    CNetportBoardSimulator* board = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        board = static_cast<CNetportBoardSimulator*>(
            sim().createSubBoard(kNetSlot, kNetSlot, Board_RJ45x20Netport, 0, EBoardSet_VideoOutputBoard, 1, 0, 0));
        board->setDisabled(0);
        // Four ports with video indexes 0 to 3, which are the numbers that the group contents
        // refer to.
        for (uint8_t i = 0; i < 4; ++i) board->addNetport(0x82, i, 0, i);
    }
    UploadRecipient recipient(loop.tcpPort());
    exchange(command(0x005700, {1}));
    const Bytes enabled = recipient.uploadedBlock(0x69);
    ASSERT_EQ(enabled.size(), 464u);
    // D0 01 is the length 464, 48 00 the entry size 72 and 06 00 the number of groups: 32 + 6 x 72
    // = 464. The last byte, 14, is the group switch just turned on.
    EXPECT_EQ(slice(enabled, 6, 9), hexBytes("D0 01 48 00 00 00 06 00 01"));
    exchange(command(0x005700, {1}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"69"}));

    // Group 0 holds net port 1 and then gets 5000; the entry of group 7 ends the list.
    Bytes contents = hexBytes("01 00 00 00 02");
    // One entry, for group 0, whose port mask 02 has bit 1 set and so selects net port 1.
    contents.resize(206, 0);
    exchange(command(0x005900, contents));
    // Two entries of group and brightness: group 0 gets 88 13 = 5000, group 7 would get B8 0B =
    // 3000. Only six groups exist, so the list stops at the second entry, but the first still
    // takes effect.
    exchange(command(0x005a00, padded(hexBytes("02 00 00 00 88 13 07 00 B8 0B"), 26)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"69", "69"}));
    const Bytes groups = readBlock(0x69);
    // Group g starts at 32 + 72 x g with its brightness, and its port mask lies 40 bytes further
    // on. Group 1 was not named and keeps 10 27 = 10000.
    EXPECT_EQ(slice(groups, 32, 2), hexBytes("88 13"));
    EXPECT_EQ(slice(groups, 32 + 72, 2), hexBytes("10 27"));
    EXPECT_EQ(groups[32 + 40], 0x02);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The brightness of a group reaches only its member ports: port 1 is dimmed, port 0 stays
        // at 10000.
        EXPECT_EQ(board->getNetportByVideoIdx(1)->getBright(), 5000);
        EXPECT_EQ(board->getNetportByVideoIdx(0)->getBright(), 10000);
    }

    // A name, then the same name again; seven entries are refused.
    zelvotest::LogCapture log;
    Bytes names = hexBytes("01 00 03 00 4C 65 66 74");
    // A count of one, then group 3 and its name "Left", filled up with zeros.
    names.resize(206, 0);
    exchange(command(0x005800, names));
    exchange(command(0x005800, names));
    EXPECT_TRUE(log.contains("groupIdx=3,str=Left"));
    // Only the count changes. Seven is more than the six groups, so the whole request is refused,
    // and the one upload expected below belongs to the first naming.
    names[0] = 7;
    exchange(command(0x005800, names));
    EXPECT_TRUE(log.contains("over netport group cnt, max cnt 6, current cnt=7"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"69"}));
    zelvo::ModelLock lock(zelvo::modelMutex());
    const auto param = basic().getNetportGroupParam();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(param.groups[3].name)), "Left");
    EXPECT_EQ(+param.groups[0].bright, 5000);
}

// ---- input groups and bindings ----

TEST_F(DeviceSettingCommands, AnAddedInputGroupIsUploadedWithItsMember) {
    UploadRecipient recipient(loop.tcpPort());
    Bytes add = hexBytes("00 01 00 00 00 00 00 00 47 31");
    // The head is 40 bytes: the member count in byte 1 and the name from byte 8. The 6-byte
    // members follow it.
    add.resize(40, 0);
    const Bytes member = hexBytes("10 00 18 00 22 00");
    add.insert(add.end(), member.begin(), member.end());
    exchange(command(0x005f01, add));
    const Bytes ids = recipient.uploadedBlock(0x83);
    // A 16-byte head with the count in byte 12, then one byte for each id.
    ASSERT_EQ(ids.size(), 17u);
    EXPECT_EQ(ids[12], 1);
    EXPECT_EQ(ids[16], 1);
    const Bytes groups = recipient.uploadedBlock(0x7b);
    // 32 bytes of head, 40 of group and 6 of member make 78. The stored group has the request's
    // layout, but byte 0 now holds the assigned id 1.
    ASSERT_EQ(groups.size(), 78u);
    EXPECT_EQ(slice(groups, 32, 10), hexBytes("01 01 00 00 00 00 00 00 47 31"));
    EXPECT_EQ(slice(groups, 72, 6), member);
}

TEST_F(DeviceSettingCommands, InputGroupMembersAreTheEntriesTheRequestCounts) {
    exchange(command(0x005f01, padded({}, 40)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"83", "7b"})) << "an empty name and no members";

    // Three members claimed, one carried: refused. Then one, twice, and one
    // of a group that does not exist.
    exchange(command(0x005f03, hexBytes("01 03 00 00 00 00 00 00 11 00 19 02 20 05")));
    EXPECT_TRUE(queued().empty());
    exchange(command(0x005f03, hexBytes("01 01 00 00 00 00 00 00 11 00 19 02 20 05")));
    exchange(command(0x005f03, hexBytes("01 01 00 00 00 00 00 00 11 00 19 02 20 05")));
    exchange(command(0x005f03, hexBytes("07 01 00 00 00 00 00 00 11 00 19 02 20 05")));
    // One upload for four requests: the short one is refused, the first valid one adds the member,
    // the repeat finds it already there and group 7 does not exist.
    EXPECT_EQ(queued(), (std::vector<std::string>{"7b"}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSInputGroupInfo group{};
        ASSERT_TRUE(basic().getInputGroup(1, group));
        ASSERT_EQ(group.members.size(), 1u);
        // 11 00 19 02 20 05 split into its fields, the slot taking two bytes. The fourth byte is
        // kept too, although it is zero in the other ids here.
        EXPECT_EQ(group.members[0], (tagSVideoId{0x11, 0x19, 2, 0x20, 5}));
    }

    Bytes rename = hexBytes("01 00 00 00 47 32");
    rename.resize(36, 0);
    exchange(command(0x005f04, rename));
    exchange(command(0x005f04, rename));
    // Group 2 does not exist, so its removal queues nothing. The two uploads below come from the
    // first rename (7b) and from the removal of group 1 (83).
    exchange(command(0x005f02, padded({2}, 4)));
    exchange(command(0x005f02, padded({1}, 4)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"7b", "83"}));
}

TEST_F(DeviceSettingCommands, InputBindingsStorePortsAsTheyComeAndReuseFreedIds) {
    // Three ports claimed, two carried: refused. Two ports, bytes 6-7 of each included.
    Bytes add(58, 0);
    // The head takes 58 bytes, with the port count in byte 0 and the name from byte 1; ports of 24
    // bytes each follow. The count claims one port more than is appended below.
    add[0] = 3;
    add[1] = 'B';
    add[38] = 0x00, add[39] = 0x0F;  // bind_w 3840
    add[54] = 1;                       // one row
    add[56] = 2;                       // two columns
    // AA BB are the bytes 6 and 7 that serve to show what is kept; 80 07 and 38 04 are 1920 and
    // 1080.
    const Bytes port = hexBytes("10 00 18 22 00 07 AA BB 80 07 00 00 38 04 00 00 80 07 00 00 38 04 00 00");
    for (int i = 0; i < 2; ++i) add.insert(add.end(), port.begin(), port.end());
    exchange(command(0x006601, add));
    EXPECT_TRUE(queued().empty());
    add[0] = 2;
    exchange(command(0x006601, add));
    EXPECT_EQ(queued(), (std::vector<std::string>{"82", "7a"}));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSInputBindInfo bind{};
        // The refused request used up no id, so the first accepted binding is number 1.
        ASSERT_TRUE(basic().getInputBind(1, bind));
        EXPECT_EQ(+bind.name[0], 'B');
        EXPECT_EQ(+bind.w, 3840u);
        EXPECT_EQ(+bind.row, 1);
        EXPECT_EQ(+bind.column, 2);
        ASSERT_EQ(bind.ports.size(), 2u);
        // Compared as raw bytes, since the point is that the model keeps even the two bytes that
        // no report shows.
        const auto* stored = reinterpret_cast<const uint8_t*>(&bind.ports[1]);
        EXPECT_EQ(Bytes(stored, stored + 24), port);
    }
    const Bytes answer = exchange(blockRead(0x7a, {1}));
    const Bytes block = answer.size() > 8 ? Bytes(answer.begin() + 8, answer.end()) : Bytes{};
    // Head 32, binding 60 and two ports of 24 each. The first port therefore starts at 92 and its
    // bytes 6 and 7 at 98.
    ASSERT_EQ(block.size(), 32u + 60 + 48);
    EXPECT_EQ(slice(block, 92 + 6, 2), hexBytes("00 00")) << "the unused port bytes are not reported";

    exchange(command(0x006603, padded(hexBytes("05 00"), 27)));
    exchange(command(0x006604, padded(hexBytes("05 43"), 33)));
    EXPECT_TRUE(queued().empty()) << "no binding 5";
    exchange(command(0x006603, padded(hexBytes("01 00"), 27)));
    exchange(command(0x006604, padded(hexBytes("01 43"), 33)));
    exchange(command(0x006604, padded(hexBytes("01 43"), 33)));
    // Three commands but two uploads: the second 6604 repeats the name that is already set.
    EXPECT_EQ(queued(), (std::vector<std::string>{"7a", "7a"}));

    exchange(command(0x006601, padded({}, 58)));
    exchange(command(0x006601, padded({}, 58)));
    exchange(command(0x006602, {1}));
    exchange(command(0x006601, padded({}, 58)));
    // The two adds take ids 2 and 3 and queue 82 and 7a each. Removing binding 1 queues only the
    // id list, and the last add takes the freed id 1.
    EXPECT_EQ(queued(), (std::vector<std::string>{"82", "7a", "82", "7a", "82", "82", "7a"}));
    // The ids stand in the order of adding, so the reused 1 comes last. The length 0x13 is 16 + 3.
    EXPECT_EQ(readBlock(0x82), hexBytes("AB AB AB AB 82 00 13 00 00 00 00 00 03 00 00 00 02 03 01"));
}

// ---- device EDID and the codes that do nothing ----

TEST_F(DeviceSettingCommands, TheDeviceEdidIsPushedSavedAndUploadedWhenItChanges) {
    UploadRecipient recipient(loop.tcpPort());
    Bytes payload(269, 0);
    const Bytes mode = hexBytes("70 17 80 07 38 04 00 00 5A 5A");  // 60 Hz 1920 x 1080, bytes 11-12 set
    // The mode record fills bytes 3 to 12 and the EDID data starts at 13. 70 17 is 6000, the
    // refresh rate in hundredths of a hertz.
    std::copy(mode.begin(), mode.end(), payload.begin() + 3);
    payload[13] = 0xAA;
    payload[14] = 0xBB;
    exchange(command(0x006500, payload));
    const Bytes block = recipient.uploadedBlock(0x6b);
    ASSERT_EQ(block.size(), 302u);
    // The 5A 5A sent at the end of the mode is reported as zeros, while the EDID bytes right
    // behind it arrive unchanged.
    EXPECT_EQ(slice(block, 36, 10), hexBytes("70 17 80 07 38 04 00 00 00 00"));
    EXPECT_EQ(slice(block, 46, 2), hexBytes("AA BB"));
    EXPECT_EQ(pushes(), (std::vector<std::string>{"push 15 -> 0,1"}));
    // Empties the queue of the first upload, so that the check after the repeat sees only what the
    // repeat causes.
    queued();
    exchange(command(0x006500, payload));
    EXPECT_TRUE(pushes().empty()) << "the same EDID again";
    EXPECT_TRUE(queued().empty());
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSOGEDIDInfo stored = basic().getDeviceEdid();
    // The two bytes are not kept in the model either; the OR is nonzero if one of them is.
    EXPECT_EQ(stored.carried[0] | stored.carried[1], 0);
}

TEST_F(DeviceSettingCommands, TheKeyedRecordAndTheEmptyCodesChangeNothing) {
    zelvotest::LogCapture log;
    for (uint32_t code : {0x006200u, 0x005c00u, 0x005d00u, 0x005e00u, 0x006000u, 0x006100u, 0x006701u, 0x006706u,
                          0x008000u, 0x008101u, 0x00810cu, 0x008140u, 0x008405u, 0x008407u}) {
        EXPECT_TRUE(exchange(command(code, hexBytes("01 02 03 04 05 06 07 08 09 0A"))).empty()) << std::hex << code;
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());
    // An unknown code would also leave the model unchanged, so this check shows that a frame was
    // created for each code and simply had no effect.
    EXPECT_FALSE(log.contains("Failed to create frame"));
}
