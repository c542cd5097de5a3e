/*
 * Follows a host command frame through the common command base: length check, checksum,
 * decryption, addressing, readiness, then handler, answer and forwarded copy. A RecordingCommand
 * counts its handler calls and keeps what it would send, while a fake model supplies the cascade,
 * upgrade and ready states. Tests call either setData(), to look at the decisions alone, or run(),
 * to see the frames that result. `calls` and `sent` add up over several runs on one command, so
 * some tests clear `sent` in between.
 */
#include <gtest/gtest.h>

#include "protocol/CAES.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/LogCapture.h"
#include "tests/protocol/RecordingCommand.h"
#include "tests/support/TestSupport.h"

using namespace hostframes;

namespace {

// The probe: main type 0x0402, sub-command 5, local target, answer wanted,
// host serial 0x1234.
const std::vector<uint8_t> kProbe = {0x02, 0x04, 0x05, 0x10, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x04, 0x00, 0xE5, 0x34, 0x12, 0x00, 0x00};

// The answer is always 36 bytes, as byte 3 (0x24) says. Bytes 8-9 return the host serial, bytes
// 10-12 the main type and sub-command, and the rest from byte 24 is room for data. Byte 7 is the
// check byte: the other bytes add up to 359, which is 0x67 in eight bits, and with the top bit set
// that gives 0xE7.
std::vector<uint8_t> probeAnswer() {
    std::vector<uint8_t> a = {0xEF, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0xE7, 0x34, 0x12, 0x02, 0x04,
                              0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00};
    a.resize(36, 0);
    return a;
}

// Every test starts with a new model and a new command, so states and counts begin from scratch.
// The command's name matches the probe's main type 0x0402 and sub-command 5.
class HostCommandFrame : public testing::Test {
protected:
    zelvotest::TempRoot root;
    FakeHostFrameModel model;
    RecordingCommand command{"CHostToArmFrame040205"};
};

}  // namespace

TEST_F(HostCommandFrame, AnswersTheProbeWithTheExactImmediateAnswer) {
    EXPECT_EQ(frame(Header{}), kProbe);  // the builder writes what a host writes
    auto request = wrap(kProbe, FrameChannelType_HTA_LAN, 0x77);
    // Descriptor and peer are set to distinct values so the checks below can tell that the answer
    // took over the link of the request.
    request->descriptor = 5;
    command.run(request);
    ASSERT_EQ(command.sent.size(), 1u);
    const auto& answer = command.sent[0];
    EXPECT_EQ(bytesOf(answer), probeAnswer());
    EXPECT_EQ(answer->debug, "host_answer_immediately");
    EXPECT_EQ(answer->channelType, FrameChannelType_HTA_LAN);
    EXPECT_EQ(answer->descriptor, 5);
    EXPECT_EQ(answer->peerAs<uint64_t>(), 0x77u);
    EXPECT_EQ(answer->id.size(), 36u);
}

TEST_F(HostCommandFrame, AnswerCarriesAtMostTwelveDataBytesAndOnlyWhenAsked) {
    command.setData(wrap(kProbe));
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    // The result code 0x10005 does not fit its two bytes, so 05 00 is left of it. Of the 20 data
    // bytes, 12 fit between byte 24 and the fixed end at 36.
    auto answer = bytesOf(command.host_answer_immediately(0x10005, 0xFFFF, data, sizeof data));
    ASSERT_EQ(answer.size(), 36u);
    EXPECT_EQ(answer[20], 0x05);  // low 16 bits of the result code
    EXPECT_EQ(answer[21], 0x00);
    EXPECT_EQ(answer[22], 0xFF);
    EXPECT_EQ(answer[23], 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 24, answer.end()),
              std::vector<uint8_t>(data, data + 12));
    // The check byte is computed while byte 7 itself is zero, so it has to be cleared before the
    // sum is repeated.
    auto zeroed = answer;
    zeroed[7] = 0;
    EXPECT_EQ(answer[7], byteSum(zeroed) | 0x80);

    Header noAnswer;
    // Without flag 0x04 the host asks for no answer. The handler still runs, and what it returns
    // itself is still sent.
    noAnswer.flags = 0;
    command.further = {wrap({1, 2, 3})};
    command.run(wrap(frame(noAnswer)));
    EXPECT_EQ(command.calls, 1);
    ASSERT_EQ(command.sent.size(), 1u) << "only the handler's other result";
    EXPECT_EQ(bytesOf(command.sent[0]), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(HostCommandFrame, AddressingDecidesLocalForwardOrBoth) {
    struct Case {
        const char* what;
        Header h;
        int32_t channel;
        bool local, forward;
    };
    // Plain addressing: the frame is for this device when position and target are equal, or when
    // the target is 0xFFFF for all.
    auto h16 = [](uint16_t position, uint16_t target) {
        Header h;
        h.position = position;
        h.target = target;
        return h;
    };
    // Flag 0x01 switches to a bitmap, in which the bit numbered by the position tells whether this
    // device is meant. Such a frame can name several devices, so it is passed on whether or not
    // the own bit is set.
    auto h48 = [](uint16_t position, std::vector<int> bits) {
        Header h;
        h.flags |= 0x01;
        h.position = position;
        h.bitmapPositions = std::move(bits);
        return h;
    };
    // This frame counts as local although its position and target differ. In little-endian order
    // the two fields begin with the bytes 55 EE CC.
    Header direct;
    direct.mainType = 0x00EB;
    direct.subCmd = 0;
    direct.position = 0xEE55;
    direct.target = 0x00CC;
    direct.checksum = false;
    // Position 300 comes with bit 44 set, which is 300 % 256: an index cut to eight bits would
    // find that bit and wrongly handle the frame here. A frame that arrived on the cascade line is
    // not forwarded again, and one from the front panel for another device is neither handled nor
    // forwarded.
    const Case cases[] = {
        {"all devices", h16(0, 0xFFFF), FrameChannelType_HTA_LAN, true, true},
        {"this device", h16(3, 3), FrameChannelType_HTA_LAN, true, false},
        {"another device", h16(1, 2), FrameChannelType_HTA_LAN, false, true},
        {"bitmap bit set", h48(9, {9}), FrameChannelType_HTA_LAN, true, true},
        {"bitmap bit clear", h48(9, {8, 10}), FrameChannelType_HTA_LAN, false, true},
        {"position past the bitmap", h48(300, {300 % 256}), FrameChannelType_HTA_LAN, false, true},
        {"direct 55 EE CC", direct, FrameChannelType_HTA_LAN, true, false},
        {"from the cascade line to all", h16(0, 0xFFFF), FrameChannelType_MMCTA_UART, true, false},
        {"from the front panel elsewhere", h16(1, 2), FrameChannelType_FMTA_UART, false, false},
    };
    for (const auto& c : cases) {
        model.requesterWrites = 0;
        command.setData(wrap(frame(c.h), c.channel));
        EXPECT_TRUE(command.isValid()) << c.what;
        EXPECT_EQ(command.isLocal(), c.local) << c.what;
        EXPECT_EQ(command.isForward(), c.forward) << c.what;
        // The requester is recorded once per forwarded frame and left alone otherwise, so a purely
        // local command does not overwrite the last record.
        EXPECT_EQ(model.requesterWrites, c.forward ? 1 : 0) << c.what;
    }
}

TEST_F(HostCommandFrame, ForwardedCopyGoesAfterTheAnswerAndBeforeOtherResults) {
    model.cascadeUp = true;
    Header all;
    all.target = 0xFFFF;
    const auto request = frame(all);
    // The extra result gets a content of its own, 0xAB, so its place after the answer and the
    // forwarded copy can be seen.
    command.further = {wrap({0xAB})};
    auto w = wrap(request, FrameChannelType_HTA_LAN, 0x42);
    w->descriptor = 9;
    command.run(w);
    ASSERT_EQ(command.sent.size(), 3u);
    EXPECT_EQ(bytesOf(command.sent[0])[0], 0xEF);
    // The copy carries the request's bytes unchanged. Only the channel differs; descriptor and
    // peer still name the host that asked.
    EXPECT_EQ(bytesOf(command.sent[1]), request);
    EXPECT_EQ(command.sent[1]->channelType, FrameChannelType_ATMMC_UART);
    EXPECT_EQ(command.sent[1]->descriptor, 9);
    EXPECT_EQ(command.sent[1]->peerAs<uint64_t>(), 0x42u);
    EXPECT_EQ(bytesOf(command.sent[2]), (std::vector<uint8_t>{0xAB}));
    // The record must keep the channel the request came in on, not the UART channel of the copy.
    EXPECT_EQ(model.lastRequesterChannel, FrameChannelType_HTA_LAN);
}

TEST_F(HostCommandFrame, WithoutACascadeLinkAForwardOnlyFrameLogsAndSendsNothing) {
    zelvotest::LogCapture log;
    Header elsewhere;
    // Position 1 and target 2 make the frame one for another device, so with the link down there
    // is nothing left to do but log.
    elsewhere.position = 1;
    elsewhere.target = 2;
    command.run(wrap(frame(elsewhere)));
    EXPECT_TRUE(command.sent.empty());
    EXPECT_EQ(command.calls, 0);
    EXPECT_TRUE(log.contains("NotLocalProcess No cascading devices."));
}

TEST_F(HostCommandFrame, ChecksumByteDecidesValidity) {
    {
        zelvotest::LogCapture log;
        auto bad = kProbe;
        // The top bit only marks a checksum as present, the value is in the lower seven bits. The
        // probe's other bytes add up to 101 (0x65), sent as 0xE5, so 0xE6 reads as 102 and fails
        // by one.
        bad[11] = 0xE6;
        command.run(wrap(bad));
        EXPECT_EQ(command.calls, 0);
        EXPECT_TRUE(log.contains(
            "updateValidationSuccess: mainType = 0x0402, subCmdNum = 0x05, rcvChecksum = 102, calcChecksum = 101"));
    }
    {
        zelvotest::LogCapture log;
        auto unflagged = kProbe;
        // With the top bit clear the frame carries no checksum. Main type 0x0402 may not omit it,
        // so the command is dropped, but without the mismatch message.
        unflagged[11] = 0x00;
        command.run(wrap(unflagged));
        EXPECT_EQ(command.calls, 0);
        EXPECT_FALSE(log.contains("updateValidationSuccess"));
    }

    // Only these main types may come without a checksum.
    for (uint16_t type : {0x9999, 0x0001, 0x0082, 0x00EB, 0x0402, 0x0083, 0x0100}) {
        Header h;
        h.mainType = type;
        h.checksum = false;
        command.setData(wrap(frame(h)));
        const bool exempt = type == 0x9999 || type == 0x0001 || type == 0x0082 || type == 0x00EB;
        EXPECT_EQ(command.isValid(), exempt) << std::hex << type;
    }
}

TEST_F(HostCommandFrame, SettingCommandsAreRefusedDuringAFirmwareUpgrade) {
    model.upgrading = true;
    model.cascadeUp = true;
    struct Case {
        uint16_t mainType;
        // A command still passes during an upgrade if the low byte of its main type is 1 (0x0401,
        // 0x0b01) or the high byte is 0 (0x0016, 0x00ff). The other two are refused.
        bool handled;
    } cases[] = {{0x0402, false}, {0x1002, false}, {0x0401, true}, {0x0b01, true}, {0x0016, true}, {0x00ff, true}};
    for (const auto& c : cases) {
        Header h;
        h.mainType = c.mainType;
        h.flags = 0x04;
        zelvotest::LogCapture log;
        command.setData(wrap(frame(h)));
        EXPECT_EQ(command.isLocal(), c.handled) << std::hex << c.mainType;
        EXPECT_EQ(log.contains("updateLocalProcess device is upgrading, can't set param!"), !c.handled)
            << std::hex << c.mainType;
    }

    // A forward decision stands while the local handling is refused; the
    // host that asked is told busy.
    Header all;
    all.target = 0xFFFF;
    command.run(wrap(frame(all)));
    EXPECT_EQ(command.calls, 0);
    ASSERT_EQ(command.sent.size(), 2u);
    // Here the forwarded copy goes out before the busy answer, the reverse of a command that is
    // handled normally, where the answer comes first.
    EXPECT_EQ(command.sent[0]->channelType, FrameChannelType_ATMMC_UART);
    EXPECT_EQ(bytesOf(command.sent[1])[20], HostAnswer_Busy);
    // Not asked: only the forward goes.
    command.sent.clear();
    all.flags = 0;
    command.run(wrap(frame(all)));
    EXPECT_EQ(command.calls, 0);
    ASSERT_EQ(command.sent.size(), 1u);
    EXPECT_EQ(command.sent[0]->channelType, FrameChannelType_ATMMC_UART);
}

TEST_F(HostCommandFrame, CommandsThatNeedTheLoadedModelAreAnsweredBusyUntilTheDeviceIsReady) {
    model.ready = false;
    // The cascade link is up throughout, so the second part can show that forwarding does not wait
    // for this device.
    model.cascadeUp = true;
    command.needsModel = true;
    {
        zelvotest::LogCapture log;
        command.run(wrap(kProbe));
        EXPECT_EQ(command.calls, 0);
        ASSERT_EQ(command.sent.size(), 1u);
        // The busy answer differs from the normal one in the result code at byte 20 and the value
        // at byte 22. The check byte is then cleared and computed again, since it covers both.
        auto busy = probeAnswer();
        busy[20] = HostAnswer_Busy;
        busy[22] = 0;
        busy[7] = 0;
        busy[7] = byteSum(busy) | 0x80;
        EXPECT_EQ(bytesOf(command.sent[0]), busy);
        EXPECT_TRUE(log.contains("CHostToArmFrame040205: the device is not ready, its power-on load has not applied"));
    }
    // Not asked for an answer: nothing goes back, nothing runs; a forward to
    // the cascaded devices still goes (their readiness is their own).
    command.sent.clear();
    Header all;
    all.target = 0xFFFF;
    all.flags = 0;
    command.run(wrap(frame(all)));
    EXPECT_EQ(command.calls, 0);
    ASSERT_EQ(command.sent.size(), 1u);
    EXPECT_EQ(command.sent[0]->channelType, FrameChannelType_ATMMC_UART);

    // A command that needs nothing of the load runs; so does every one once ready.
    command.sent.clear();
    command.needsModel = false;
    command.run(wrap(kProbe));
    EXPECT_EQ(command.calls, 1);
    command.needsModel = true;
    model.ready = true;
    command.run(wrap(kProbe));
    // The count includes the run without the model requirement, so one more call was added once
    // the device was ready.
    EXPECT_EQ(command.calls, 2);
    ASSERT_EQ(command.sent.size(), 2u);
    EXPECT_EQ(bytesOf(command.sent[1]), probeAnswer());
}

TEST_F(HostCommandFrame, LengthFieldMustMatchTheBytesReceived) {
    auto longer = kProbe;
    longer.push_back(0);  // a datagram with a byte more than its length field
    auto shorter = kProbe;
    shorter[3] = 0x20;  // claims 32 bytes
    // The probe states 16 bytes. One version arrives with 17, the other claims 32, so both a
    // surplus and a shortfall must be refused, each with its own log entry.
    for (const auto& bytes : {longer, shorter}) {
        zelvotest::LogCapture log;
        command.run(wrap(bytes));
        EXPECT_TRUE(log.contains("setData: mainType = 0x0402")) << bytes.size();
    }
    // These checks cover both frames: neither reached the handler, brought an answer or touched
    // the requester record.
    EXPECT_EQ(command.calls, 0);
    EXPECT_TRUE(command.sent.empty());
    EXPECT_EQ(model.requesterWrites, 0);
}

TEST_F(HostCommandFrame, ShortHeartbeatReadsMissingHeaderBytesAsZero) {
    // 99 99 00 08 00 00 00 00: no checksum byte, no serial; handled here.
    RecordingCommand heartbeat("CHostToArmFrame999900");
    // The length byte 0x08 matches the eight bytes sent, so the frame is accepted. The flags at
    // byte 9 are missing and read as 0, which means no answer. Position and target both read as 0,
    // so they are equal and the frame is handled here. Main type 0x9999 needs no checksum.
    heartbeat.run(wrap({0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(heartbeat.calls, 1);
    EXPECT_TRUE(heartbeat.sent.empty()) << "no answer was asked for";
}

TEST_F(HostCommandFrame, PayloadCopiesStopAtTheFrameEnd) {
    Header h;
    command.setData(wrap(frame(h, {1, 2, 3, 4, 5})));
    // The arguments are length, then offset into the payload. The result has the requested length
    // in every case: 6 bytes from offset 2 give 3, 4, 5 and three zeros, and an offset past the
    // end gives zeros only.
    EXPECT_EQ(command.copyPayload(3, 1), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_EQ(command.copyPayload(6, 2), (std::vector<uint8_t>{3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(command.copyPayload(4, 9), (std::vector<uint8_t>{0, 0, 0, 0}));
    // The third argument limits how many bytes are copied, while the first still sets the size of
    // the buffer, so the other three bytes stay zero.
    auto limited = command.copyPayloadToBuffer(5, 0, 2);
    EXPECT_EQ(std::vector<uint8_t>(limited.get(), limited.get() + 5), (std::vector<uint8_t>{1, 2, 0, 0, 0}));
    // Offset 7 lies beyond the five payload bytes. Neither that nor the limit of 100 may lead to a
    // read past the frame.
    auto past = command.copyPayloadToBuffer(4, 7, 100);
    EXPECT_EQ(std::vector<uint8_t>(past.get(), past.get() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

namespace {

// Repeats the digits 0 to 9, a pattern that is easy to search for in the log.
std::vector<uint8_t> secretBytes(size_t n) {
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>('0' + i % 10);
    return s;
}

}  // namespace

TEST_F(HostCommandFrame, ProtectedPayloadsAreDecryptedAndChecked) {
    std::vector<uint8_t> account(32, 'u');
    auto secret = secretBytes(16);
    {
        // 0x0013: the first 32 payload bytes stay as sent, the rest is decrypted.
        zelvotest::LogCapture log;
        command.run(wrap(protectedFrame(0x0013, account, secret)));
        ASSERT_EQ(command.calls, 1);
        std::vector<uint8_t> expected = account;
        // The last byte of the secret part gives way to a check byte, the eight-bit sum of the
        // bytes before it. For the digits "012345678901234" the sum is 775, so the byte is 0x07.
        expected.insert(expected.end(), secret.begin(), secret.end() - 1);
        expected.push_back(byteSum(std::vector<uint8_t>(secret.begin(), secret.end() - 1)));
        EXPECT_EQ(command.payloadSeen, expected);
        EXPECT_TRUE(log.contains("DealAESCmd crcSum = "));
        // Nothing of the secret reaches the log.
        for (const auto& line : log.texts()) EXPECT_EQ(line.find("0123456789"), std::string::npos) << line;
    }
    // 0x0012 and 0x0016 are encrypted over the whole payload, 0x0013 and 0x0014 only after 32
    // clear bytes. Sent plain, 0x0012 and 0x0013 are still accepted, while 0x0016 and 0x0014 are
    // not. The encrypted part must be whole 16-byte blocks, so 20 bytes fail, as does an 0x0014
    // payload that ends within its clear part.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"0x0012 whole payload", protectedFrame(0x0012, {}, secretBytes(32)), true},
        {"0x0016 whole payload", protectedFrame(0x0016, {}, secretBytes(16)), true},
        {"0x0014 after 32 clear bytes", protectedFrame(0x0014, account, secretBytes(16)), true},
        {"0x0012 plain", protectedFrame(0x0012, {}, secretBytes(16), false), true},
        {"0x0013 plain", protectedFrame(0x0013, account, secretBytes(16), false), true},
        {"0x0016 plain", protectedFrame(0x0016, {}, secretBytes(16), false), false},
        {"0x0014 plain", protectedFrame(0x0014, account, secretBytes(16), false), false},
        {"wrong check byte", protectedFrame(0x0016, {}, secretBytes(16), true, false), false},
        {"encrypted range not whole blocks", protectedFrame(0x0016, {}, secretBytes(20)), false},
        {"0x0014 shorter than its clear part", protectedFrame(0x0014, std::vector<uint8_t>(10, 'u'), {0}), false},
        {"0x0016 with no payload", frame(Header{0x0016, 0, 0, 0, 0x0C}), false},
    };
    for (const auto& c : cases) {
        // Decryption and its checks take place in setData(), so the verdict is there without
        // running the handler.
        command.setData(wrap(c.bytes));
        EXPECT_EQ(command.isValid(), c.valid) << c.what;
    }
}

TEST_F(HostCommandFrame, ForwardedProtectedFrameStaysEncrypted) {
    model.cascadeUp = true;
    auto request = protectedFrame(0x0016, {}, secretBytes(16));
    // Sets the target field to 0xFFFF, so the frame is both handled here and forwarded.
    request[7] = request[8] = 0xFF;
    // The header changed after the frame was built, so its checksum has to be computed again or
    // the frame would be refused.
    seal(request);
    command.run(wrap(request));
    ASSERT_EQ(command.sent.size(), 2u);  // answer, forwarded copy
    // The local handling works on decrypted data, but the copy must match the request as received;
    // the next device expects 0x0016 encrypted and would refuse it plain.
    EXPECT_EQ(bytesOf(command.sent[1]), request);
}
