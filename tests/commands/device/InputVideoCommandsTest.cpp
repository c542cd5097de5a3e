// Input video naming and the colour and picture commands as a host sends them
// over TCP: what the model keeps, which frame the FPGA gets, which block is
// queued for the hosts, and what a block read then returns.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "platform/EmulatedFpga.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using zelvotest::hexBytes;

namespace {

constexpr uint16_t kSlot = 16;
constexpr uint8_t kBoardType = 0x18;
constexpr uint8_t kPortType = 0x22;

// Commands of the frames an input's colour and picture changes send to the FPGA.
constexpr uint8_t kBrightFrame = 0x80;
constexpr uint8_t kPictureFrame = 0x8C;
constexpr uint8_t kBalanceFrame = 0x2E;
constexpr size_t kLanHeader = 32;  // before the payload of a raw Ethernet frame

// The input addressed by the default chassis: slot 16, board type 0x18, port 0.
const Bytes kAddress = hexBytes("10 00 18 00 22 00");

Bytes withAddress(const Bytes& value, const Bytes& address = kAddress) {
    Bytes payload = address;
    payload.insert(payload.end(), value.begin(), value.end());
    return payload;
}

// The block read of `code` for the board at slot 16, type 0x18.
Bytes blockRead(uint16_t code) {
    Bytes r = hexBytes("01 00 00 2A 00 00 00 00 00 00 00 00 2D 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
                       "00 00 00 00 01 00 00 00 10 00 18 00");
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    return r;
}

// A host connection registered for active uploads (peer 255, uploads on).
class Recipient {
public:
    explicit Recipient(int port) : m_tcp(port) {
        EXPECT_TRUE(m_tcp.send(hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 01")));
        // Its answer to a later request shows that the registration was handled.
        EXPECT_TRUE(m_tcp.send(kNetworkStateRequest));
        const Bytes answer = m_tcp.receive(47, std::chrono::seconds(30));
        EXPECT_TRUE(answer.size() == 47 && answer[0] == 0xEA);
    }

    // The next uploaded block with `code` (whole in one frame) and the frame's
    // host serial; empty when none comes.
    Bytes uploadedBlock(uint16_t code, uint16_t& serial) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const Bytes header = m_tcp.receive(32, std::chrono::seconds(5));
            if (header.size() < 32 || header[0] != 0xF8) return {};
            const size_t length = header[3] | header[4] << 8;
            const Bytes data = length > 32 ? m_tcp.receive(length - 32, std::chrono::seconds(5)) : Bytes{};
            if (data.size() >= 8 && data[0] == 0xAB && data[4] == uint8_t(code) && data[5] == code >> 8) {
                serial = static_cast<uint16_t>(header[13] | header[14] << 8);
                return data;
            }
        }
        return {};
    }

private:
    zelvotest::TcpHostClient m_tcp;
};

class InputVideoCommands : public DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        auto* board = sim->getInputBoard(kSlot, kBoardType, false);
        if (!board)
            board = static_cast<CInputBoardSimulator*>(
                sim->createSubBoard(kSlot, kSlot, kBoardType, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
        ASSERT_NE(board, nullptr);
        board->setDisabled(0);
        CInputPortSimulator* port = board->getInputPort(0);
        if (!port) port = board->addInputPort(kPortType, 0, 0);
        port->getVideoSource()->initDefaultParam(kPortType);
        m_wasReady = CDeviceSimulatorHelper::getInstance()->isDeviceParamReady();
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(m_wasReady);
        }
        DeviceLoop::TearDown();
    }

    static CVideoSource& video() {
        return *CDeviceSimulator::getInstance()->getInputPort(kSlot, kBoardType, 0, false)->getVideoSource();
    }

    // The one record of a block read of `code`, `size` bytes.
    Bytes readRecord(uint16_t code, size_t size) {
        const Bytes answer = exchange(blockRead(code));
        EXPECT_EQ(answer.size(), 8 + 32 + size) << std::hex << code;
        if (answer.size() != 8 + 32 + size) return {};
        EXPECT_EQ(answer[8 + 12], 1) << "one record";
        return Bytes(answer.begin() + 40, answer.end());
    }

    // The input colour and picture frames the FPGA took since the last call
    // (payloads), once `expected` of them arrived and the links went quiet.
    static std::vector<Bytes> inputFrames(size_t expected) {
        auto& fpga = platform::EmulatedFpga::instance();
        const auto collect = [&fpga] {
            std::vector<Bytes> out;
            for (const auto& f : fpga.frames()) {
                if (f.link != platform::EmulatedFpga::Link::Lan || f.bytes.size() <= kLanHeader + 16) continue;
                const uint8_t cmd = f.bytes[kLanHeader + 16];
                if (cmd == kBrightFrame || cmd == kPictureFrame || cmd == kBalanceFrame)
                    out.emplace_back(f.bytes.begin() + kLanHeader, f.bytes.end());
            }
            return out;
        };
        // Other frames (receiving-card detection) keep coming: only these go quiet.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (collect().size() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<Bytes> out = collect();
        for (size_t seen = SIZE_MAX; out.size() != seen && std::chrono::steady_clock::now() < deadline;) {
            seen = out.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            out = collect();
        }
        fpga.clearRecord();
        return out;
    }
    static std::vector<uint8_t> commandsOf(const std::vector<Bytes>& frames) {
        std::vector<uint8_t> out;
        for (const Bytes& f : frames) out.push_back(f[16]);
        return out;
    }

    // The requests queued for the hosts, each as "<slot>/<board type>: <code> #<serial>".
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            char line[64];
            std::snprintf(line, sizeof line, "%u/%x: %x #%04x", r.inputBoardKey.slot, r.inputBoardKey.boardType,
                          r.aProtocolBlock, r.hostSerial);
            out.push_back(line);
        }
        return out;
    }

private:
    bool m_wasReady = false;
};

}  // namespace

TEST_F(InputVideoCommands, ANameIsStoredQueuedWithTheSerialAndReadBackByteForByte) {
    Recipient recipient(loop.tcpPort());
    Bytes frame = hexBytes("01 04 00 56 00 00 00 00 00 00 00 F2 0B 00 00 00 10 00 18 00 22 00 43 61 6D 31");
    frame.resize(86, 0);
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(frame).empty()) << "no answer of its own";
    EXPECT_EQ(log.count("CHostToArmFrame040100:SSetVibVideoName slot=0x10, boardType=0x18, boardIdx=0x00, "
                        "videoType=0x22, videoIdx=0x00, name=Cam1"),
              1u);
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 1 #000b"});

    Bytes record = hexBytes("10 00 18 00 22 00 00 00 43 61 6D 31");
    record.resize(72, 0);
    uint16_t serial = 0;
    const Bytes uploaded = recipient.uploadedBlock(0x01, serial);
    ASSERT_EQ(uploaded.size(), 32u + 72u);
    EXPECT_EQ(Bytes(uploaded.begin() + 32, uploaded.end()), record);
    EXPECT_EQ(serial, 0x000b);
    EXPECT_EQ(readRecord(0x01, 72), record);

    EXPECT_TRUE(exchange(frame).empty());
    EXPECT_TRUE(queued().empty()) << "the same name again changes nothing";

    // Board type 0xFF names the board at the slot; another slot names nothing.
    Bytes anyType(64, 'x');
    EXPECT_TRUE(exchange(command(0x040100, withAddress(anyType, hexBytes("10 00 FF 00 22 00")), 0x0c)).empty());
    EXPECT_EQ(queued(), std::vector<std::string>{"16/ff: 1 #000c"});
    record.resize(8);
    record.insert(record.end(), anyType.begin(), anyType.end());
    EXPECT_EQ(readRecord(0x01, 72), record) << "64 bytes without a terminator are kept whole";

    for (const char* address : {"11 00 18 00 22 00", "10 00 18 00 22 01", "10 00 19 00 22 00"}) {
        EXPECT_TRUE(exchange(command(0x040100, withAddress(Bytes(64, 'y'), hexBytes(address)))).empty());
        EXPECT_TRUE(queued().empty()) << address;
    }
    EXPECT_EQ(readRecord(0x01, 72), record);
}

TEST_F(InputVideoCommands, ColourAndPictureValuesAreClampedStoredPushedAndQueued) {
    using Read = std::function<int32_t(CVideoSource&)>;
    const Read hue = [](CVideoSource& v) { return v.getPictureAdjust().hue; };
    const Read saturation = [](CVideoSource& v) { return int32_t{v.getPictureAdjust().saturation}; };
    const Read compensation = [](CVideoSource& v) { return int32_t{int16_t(v.getPictureAdjust().brightCompensation)}; };
    const Read contrast = [](CVideoSource& v) { return int32_t{v.getPictureAdjust().contrast}; };
    const Read bright = [](CVideoSource& v) { return int32_t{v.getVideoBright()}; };
    const Read colorTemp = [](CVideoSource& v) { return int32_t{v.getColorTemp().colorTemp}; };
    const Read enable = [](CVideoSource& v) { return int32_t{v.getColorTemp().enable}; };
    const Read green = [](CVideoSource& v) { return int32_t{v.getColorTemp().g}; };
    const Read balance = [](CVideoSource& v) { return int32_t(v.getBalance()); };

    struct Case {
        uint32_t code;
        const char* value;         // payload bytes after the address
        Read stored;
        int32_t expected;
        const char* clampLine;     // error line, or null for none
        uint8_t frame;             // the frame the FPGA gets, 0 when nothing changed
        uint16_t block;
    } cases[] = {
        {0x044600, "00 80", hue, -30720, "localProcess: hue excceed limit hue=-32768", kPictureFrame, 7},
        {0x044600, "00 78", hue, 30720, nullptr, kPictureFrame, 7},
        {0x044600, "01 78", hue, 30720, "localProcess: hue excceed limit hue=30721", kPictureFrame, 7},
        {0x044700, "FF FF", saturation, 19920, "localProcess: saturation excceed limit saturation=65535",
         kPictureFrame, 7},
        {0x044700, "00 00", saturation, 0, nullptr, kPictureFrame, 7},
        {0x044800, "1F 00", compensation, 30,
         "localProcess: brightCompensation excceed limit brightCompensation=31", kPictureFrame, 7},
        {0x044800, "E1 FF", compensation, -30,
         "localProcess: brightCompensation excceed limit brightCompensation=-31", kPictureFrame, 7},
        {0x044900, "FF FF", contrast, 0, "localProcess: contrast excceed limit contrast=-1", kPictureFrame,
         7},
        {0x044900, "20 4E", contrast, 19920, "localProcess: contrast excceed limit contrast=20000",
         kPictureFrame, 7},
        {0x044000, "00 00", bright, 0, nullptr, kBrightFrame, 7},
        {0x044000, "", bright, 0, nullptr, kBrightFrame, 7},  // a payload that ends after the address
        {0x044100, "01", enable, 1, nullptr, kBrightFrame, 7},
        {0x044200, "64 19", colorTemp, 6500, nullptr, 0, 0},  // the default
        {0x044400, "10 27", green, 10000, nullptr, 0, 0},     // the default
        {0x044400, "88 13", green, 5000, nullptr, kBrightFrame, 7},
        {0x044a00, "08 03 03", balance, 0x030308, nullptr, 0, 0},  // bst, de, cov as stored
        {0x044a00, "08 03 04", balance, 0x040308, nullptr, kBalanceFrame, 8},
    };
    uint16_t serial = 0x0500;
    inputFrames(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.value);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            video().initDefaultParam(kPortType);
        }
        zelvotest::LogCapture log;
        EXPECT_TRUE(exchange(command(c.code, withAddress(hexBytes(c.value)), ++serial)).empty());
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            EXPECT_EQ(c.stored(video()), c.expected);
        }
        EXPECT_EQ(log.find("excceed limit", spdlog::level::err).size(), c.clampLine ? 1u : 0u);
        if (c.clampLine) {
            EXPECT_TRUE(log.contains(c.clampLine));
        }
        const std::vector<Bytes> frames = inputFrames(c.frame ? 1 : 0);
        EXPECT_EQ(commandsOf(frames), c.frame ? std::vector<uint8_t>{c.frame} : std::vector<uint8_t>{});
        if (c.frame == kBalanceFrame && frames.size() == 1) {
            // bst, de, cov of the board's port 0
            EXPECT_EQ(Bytes(frames[0].begin() + 21, frames[0].begin() + 24), hexBytes(c.value));
        }
        if (c.frame == kPictureFrame && frames.size() == 1) {
            EXPECT_EQ(Bytes(frames[0].begin() + 17, frames[0].begin() + 19), hexBytes("01 00")) << "input port 0";
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "16/18: %x #%04x", c.block, serial);
        EXPECT_EQ(queued(), c.frame ? std::vector<std::string>{expected} : std::vector<std::string>{});
    }
}

TEST_F(InputVideoCommands, TheHostReadsTheClampedValuesAndTheEmptyBlocks) {
    zelvotest::LogCapture log;
    inputFrames(0);
    const Bytes hue = hexBytes("46 04 00 18 00 00 00 00 00 00 00 B8 0C 00 00 00 10 00 18 00 22 00 00 80");
    EXPECT_TRUE(exchange(hue).empty());
    EXPECT_EQ(log.count("localProcess: hue excceed limit hue=-32768"), 1u);
    EXPECT_EQ(commandsOf(inputFrames(1)), std::vector<uint8_t>{kPictureFrame});
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 7 #000c"});
    Bytes record = readRecord(0x07, 32);
    ASSERT_EQ(record.size(), 32u);
    EXPECT_EQ(Bytes(record.begin() + 21, record.begin() + 23), hexBytes("00 88"));

    EXPECT_TRUE(exchange(hue).empty());
    EXPECT_EQ(log.count("localProcess: hue excceed limit hue=-32768"), 2u) << "logged again";
    EXPECT_TRUE(inputFrames(0).empty()) << "but nothing changed";
    EXPECT_TRUE(queued().empty());

    EXPECT_TRUE(exchange(command(0x044700, withAddress(hexBytes("FF FF")))).empty());
    record = readRecord(0x07, 32);
    ASSERT_EQ(record.size(), 32u);
    EXPECT_EQ(Bytes(record.begin() + 23, record.begin() + 25), hexBytes("D0 4D"));

    const Bytes subtitle = exchange(blockRead(0x05));
    ASSERT_EQ(subtitle.size(), 8u + 32u);
    EXPECT_EQ(Bytes(subtitle.begin() + 8, subtitle.begin() + 22),
              hexBytes("AB AB AB AB 05 00 20 00 A1 00 00 00 00 00"));
}

TEST_F(InputVideoCommands, TheRegisteredCodesWithoutAHandlerDoNothing) {
    zelvotest::LogCapture log;
    for (uint32_t code : {0x040500u, 0x044b01u, 0x044f00u}) {
        EXPECT_TRUE(exchange(command(code, withAddress(hexBytes("FF FF FF")))).empty());
        char name[32];
        std::snprintf(name, sizeof name, "CHostToArmFrame%06x:", code);
        EXPECT_FALSE(log.contains(name)) << name;
    }
    EXPECT_TRUE(queued().empty());
}
