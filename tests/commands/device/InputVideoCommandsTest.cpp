// The input video commands as a host sends them
// over TCP: what the model keeps, which frame the FPGA gets, which block is
// queued for the hosts, and what a block read then returns.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/ByteWriter.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "media/CProcessInfoHandle.h"
#include "platform/EmulatedFpga.h"
#include "service/ModelServicesImpl.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModelCallRecorder.h"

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

// Puts the six address bytes in front of a command's value: slot (low byte first), board type,
// board index, video type, port index. The value's first byte is therefore payload byte 6, the
// offset that the cases below use when they patch a payload.
Bytes withAddress(const Bytes& value, const Bytes& address = kAddress) {
    Bytes payload = address;
    payload.insert(payload.end(), value.begin(), value.end());
    return payload;
}

// The block read of `code` for the board at slot 16, type 0x18.
Bytes inputBlockRead(uint16_t code) {
    // A complete 42-byte frame (0x2A in the fourth byte) that ends with the slot and the board
    // type. Only the block code at bytes 22 and 23 varies, low byte first: 0x25 becomes 25 00.
    Bytes r = hexBytes("01 00 00 2A 00 00 00 00 00 00 00 00 2D 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
                       "00 00 00 00 01 00 00 00 10 00 18 00");
    r[22] = static_cast<uint8_t>(code);
    r[23] = static_cast<uint8_t>(code >> 8);
    return r;
}

// Drives commands through the running loop against a model holding one input board with one port.
// Cases look at four results: the stored value, the frames the FPGA took, the queued upload
// requests and the block a host reads.
class InputVideoCommands : public DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        // A board of one port in a fresh model: ports other cases add stay out of the frames counted.
        CDeviceSimulator::resetInstanceForTesting();
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Fetched after the reset, so that the board is put into the fresh model.
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        // static_cast checks nothing at run time, so the board kind passed below has to be one
        // that creates a CInputBoardSimulator.
        auto* board = static_cast<CInputBoardSimulator*>(
            sim->createSubBoard(kSlot, kSlot, kBoardType, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
        // A fatal failure here leaves SetUp at once, and googletest then skips the test body,
        // which would otherwise use a port that does not exist.
        ASSERT_NE(board, nullptr);
        board->setDisabled(0);
        board->addInputPort(kPortType, 0, 0)->getVideoSource()->initDefaultParam(kPortType);
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
    }
    // Undoes SetUp in reverse order: the model goes first, then the loop underneath.
    void TearDown() override {
        CDeviceSimulator::resetInstanceForTesting();
        DeviceLoop::TearDown();
    }

    // Looks the port up anew on each call because each test gets a new model; do not keep the
    // reference across tests. It dereferences without a check, so port 0 must exist, and callers
    // hold the model lock.
    static CVideoSource& video() {
        return *CDeviceSimulator::getInstance()->getInputPort(kSlot, kBoardType, 0, false)->getVideoSource();
    }

    // The record of port 0 in a block read of `code`, `size` bytes (the
    // board may have further ports, each with a record behind it).
    Bytes readRecord(uint16_t code, size_t size) {
        const Bytes answer = exchange(inputBlockRead(code));
        // An answer is 8 bytes of frame header, 32 bytes of block header and then the records. The
        // record count is byte 12 of the block header, and an answer too short to hold it counts
        // as no record. One record of 72 bytes makes 112 bytes in all.
        const size_t records = answer.size() > 8 + 12 ? answer[8 + 12] : 0;
        EXPECT_TRUE(records >= 1 && answer.size() == 8 + 32 + records * size) << std::hex << code;
        // The expectation above does not stop the test, so this return keeps the slices below
        // inside the answer. Callers get an empty result and assert on the size before they index
        // into it.
        if (records < 1 || answer.size() != 8 + 32 + records * size) return {};
        // Byte 5 of a record is the port index, as in the address of a command. The unary plus
        // turns the byte into an int, so a failure prints a number and not a character.
        EXPECT_EQ(+answer[40 + 5], 0) << "port 0 first";
        return Bytes(answer.begin() + 40, answer.begin() + 40 + size);
    }

    // The input colour and picture frames the FPGA took since the last call
    // (payloads), once `expected` of them arrived and the links went quiet.
    static std::vector<Bytes> inputFrames(size_t expected) {
        auto& fpga = platform::EmulatedFpga::instance();
        // Scans the whole record of the FPGA again on each call, so the result can only grow until
        // the record is cleared at the end.
        const auto collect = [&fpga] {
            std::vector<Bytes> out;
            for (const auto& f : fpga.frames()) {
                // The command is byte 16 behind the Ethernet header, byte 48 of the frame. The
                // size test makes sure that this byte exists before it is read here and in
                // commandsOf.
                if (f.link != platform::EmulatedFpga::Link::Lan || f.bytes.size() <= kLanHeader + 16) continue;
                const uint8_t cmd = f.bytes[kLanHeader + 16];
                if (cmd == kBrightFrame || cmd == kPictureFrame || cmd == kBalanceFrame)
                    out.emplace_back(f.bytes.begin() + kLanHeader, f.bytes.end());
            }
            return out;
        };
        // Other frames (receiving-card detection) keep coming: only these go quiet.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Running out of time is not reported here: the function returns what it has, and the
        // caller's comparison of the commands fails. The same 30 seconds cover this loop and the
        // next.
        while (collect().size() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<Bytes> out = collect();
        // Starting from SIZE_MAX forces at least one pass, so even a call that expects no frame
        // waits 150 ms for an unwanted one. The loop ends when the count is the same before and
        // after such a wait, which also catches surplus frames.
        for (size_t seen = SIZE_MAX; out.size() != seen && std::chrono::steady_clock::now() < deadline;) {
            seen = out.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            out = collect();
        }
        // Clearing the record is what makes the next call see new frames only; a case can call
        // inputFrames(0) just to throw away what came before.
        fpga.clearRecord();
        return out;
    }
    // Expects payloads from inputFrames, whose size filter guarantees byte 16.
    static std::vector<uint8_t> commandsOf(const std::vector<Bytes>& frames) {
        std::vector<uint8_t> out;
        for (const Bytes& f : frames) out.push_back(f[16]);
        return out;
    }

    // The requests queued for the hosts, each as "<slot>/<board type>: <code> #<serial>".
    std::vector<std::string> queued() {
        // Cases rely on each call taking the requests away, so a second call shows what was queued
        // in between. In "16/18: 1 #000b" the slot is decimal, while the board type, the block
        // code and the serial are hexadecimal.
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            char line[64];
            std::snprintf(line, sizeof line, "%u/%x: %x #%04x", r.inputBoardKey.slot, r.inputBoardKey.boardType,
                          r.aProtocolBlock, r.hostSerial);
            out.push_back(line);
        }
        return out;
    }

};

}  // namespace

TEST_F(InputVideoCommands, ANameIsStoredQueuedWithTheSerialAndReadBackByteForByte) {
    // Connected before the name is sent, so that it is there when the changed block goes out.
    UploadRecipient recipient(loop.tcpPort());
    Bytes frame = hexBytes("01 04 00 56 00 00 00 00 00 00 00 F2 0B 00 00 00 10 00 18 00 22 00 43 61 6D 31");
    // 86 is 0x56, the fourth byte of the frame: 16 bytes of header, 6 of address and 64 of name.
    // The zeros added here fill the name up behind "Cam1".
    frame.resize(86, 0);
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(frame).empty()) << "no answer of its own";
    EXPECT_EQ(log.count("CHostToArmFrame040100:SSetVibVideoName slot=0x10, boardType=0x18, boardIdx=0x00, "
                        "videoType=0x22, videoIdx=0x00, name=Cam1"),
              1u);
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 1 #000b"});

    // The stored record is the address, two zero bytes and the 64 name bytes, 72 in all. The
    // upload and the later read must both deliver exactly this.
    Bytes record = hexBytes("10 00 18 00 22 00 00 00 43 61 6D 31");
    record.resize(72, 0);
    uint16_t serial = 0;
    const Bytes uploaded = recipient.uploadedBlock(0x01, &serial);
    // An uploaded block comes without the 8-byte frame header that readRecord skips, so its record
    // starts at byte 32.
    ASSERT_EQ(uploaded.size(), 32u + 72u);
    EXPECT_EQ(Bytes(uploaded.begin() + 32, uploaded.end()), record);
    EXPECT_EQ(serial, 0x000b);
    EXPECT_EQ(readRecord(0x01, 72), record);

    EXPECT_TRUE(exchange(frame).empty());
    EXPECT_TRUE(queued().empty()) << "the same name again changes nothing";

    // Board type 0xFF names the board at the slot; another slot names nothing.
    Bytes anyType(64, 'x');
    EXPECT_TRUE(exchange(command(0x040100, withAddress(anyType, hexBytes("10 00 FF 00 22 00")), 0x0c)).empty());
    // The request is queued under the board type as the host sent it, 0xff, not under the type of
    // the board that was found.
    EXPECT_EQ(queued(), std::vector<std::string>{"16/ff: 1 #000c"});
    // Keeps the eight bytes before the name. The record still shows board type 0x18, although the
    // command named 0xFF.
    record.resize(8);
    record.insert(record.end(), anyType.begin(), anyType.end());
    EXPECT_EQ(readRecord(0x01, 72), record) << "64 bytes without a terminator are kept whole";

    // Each address differs from the real one in a single field: slot 17, port index 1, board type
    // 0x19. None of them may reach port 0, which the read after the loop confirms.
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
    // The cast to int16_t brings the sign back: the bytes E1 FF are clamped to -30, which would
    // otherwise read as 65506.
    const Read compensation = [](CVideoSource& v) { return int32_t{int16_t(v.getPictureAdjust().brightCompensation)}; };
    const Read contrast = [](CVideoSource& v) { return int32_t{v.getPictureAdjust().contrast}; };
    const Read bright = [](CVideoSource& v) { return int32_t{v.getVideoBright()}; };
    const Read colorTemp = [](CVideoSource& v) { return int32_t{v.getColorTemp().colorTemp}; };
    const Read enable = [](CVideoSource& v) { return int32_t{v.getColorTemp().enable}; };
    const Read green = [](CVideoSource& v) { return int32_t{v.getColorTemp().g}; };
    const Read balance = [](CVideoSource& v) { return int32_t(v.getBalance()); };

    // One command sent to a port holding its defaults. A value equal to the default or a payload
    // that is refused expects no frame, and then block is not looked at.
    struct Case {
        uint32_t code;
        const char* value;         // payload bytes after the address
        // Reads the field the command is meant to change; the accessors return int32_t so that one
        // comparison serves signed and unsigned fields.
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
        {0x044000, "", bright, 10000, nullptr, 0, 0},  // ends after the address: refused, the default stays
        {0x044100, "01", enable, 1, nullptr, kBrightFrame, 7},
        {0x044200, "64 19", colorTemp, 6500, nullptr, 0, 0},  // the default
        {0x044400, "10 27", green, 10000, nullptr, 0, 0},     // the default
        {0x044400, "88 13", green, 5000, nullptr, kBrightFrame, 7},
        {0x044a00, "08 03 03", balance, 0x030308, nullptr, 0, 0},  // bst, de, cov as stored
        {0x044a00, "08 03 04", balance, 0x040308, nullptr, kBalanceFrame, 8},
    };
    // Raised before each command, so the first one carries 0x0501 and a request left over from one
    // case cannot pass for that of the next.
    uint16_t serial = 0x0500;
    // Throws away frames sent before the table starts; otherwise the first case would count them
    // as its own.
    inputFrames(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.value);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            // Back to the defaults for each case. Without this, 30720 sent right after 30720 would
            // be no change, and the rows that send a default would not match it. The lock is let
            // go again before exchange() waits for the command to be handled.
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
        // The number passed in is only what to wait for. Frames beyond it are returned too, so the
        // comparison below fails on a second frame as well as on a missing one.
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
        // The frame and the upload request go together: a change produces both, and a value
        // already stored produces neither.
        EXPECT_EQ(queued(), c.frame ? std::vector<std::string>{expected} : std::vector<std::string>{});
    }
}

TEST_F(InputVideoCommands, TheHostReadsTheClampedValuesAndTheEmptyBlocks) {
    zelvotest::LogCapture log;
    inputFrames(0);
    // The full frame for hue -32768 (00 80, low byte first) with serial 0x000c, written out by
    // hand so the layout is tested apart from the command() helper.
    const Bytes hue = hexBytes("46 04 00 18 00 00 00 00 00 00 00 B8 0C 00 00 00 10 00 18 00 22 00 00 80");
    EXPECT_TRUE(exchange(hue).empty());
    EXPECT_EQ(log.count("localProcess: hue excceed limit hue=-32768"), 1u);
    EXPECT_EQ(commandsOf(inputFrames(1)), std::vector<uint8_t>{kPictureFrame});
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 7 #000c"});
    Bytes record = readRecord(0x07, 32);
    ASSERT_EQ(record.size(), 32u);
    // The clamped hue -30720 is 0x8800 in 16 bits, read back low byte first as 00 88.
    EXPECT_EQ(Bytes(record.begin() + 21, record.begin() + 23), hexBytes("00 88"));

    // Emptied so that the count of 1 below belongs to the second command alone.
    log.clear();
    // The value is clamped before it is compared with the stored one. The log line therefore comes
    // again, but -30720 meets -30720 and nothing is pushed or queued.
    EXPECT_TRUE(exchange(hue).empty());
    EXPECT_EQ(log.count("localProcess: hue excceed limit hue=-32768"), 1u) << "logged again";
    EXPECT_TRUE(inputFrames(0).empty()) << "but nothing changed";
    EXPECT_TRUE(queued().empty());

    EXPECT_TRUE(exchange(command(0x044700, withAddress(hexBytes("FF FF")))).empty());
    record = readRecord(0x07, 32);
    ASSERT_EQ(record.size(), 32u);
    // 65535 is clamped to 19920, which is 0x4DD0.
    EXPECT_EQ(Bytes(record.begin() + 23, record.begin() + 25), hexBytes("D0 4D"));

    const Bytes subtitle = exchange(inputBlockRead(0x05));
    // This block has no records, so the answer is just the two headers. In the bytes compared
    // below, 05 is the block code, 20 is 32, the length of the whole block here, and the record
    // count at byte 12 is 0.
    ASSERT_EQ(subtitle.size(), 8u + 32u);
    EXPECT_EQ(Bytes(subtitle.begin() + 8, subtitle.begin() + 22),
              hexBytes("AB AB AB AB 05 00 20 00 A1 00 00 00 00 00"));
}

TEST_F(InputVideoCommands, TheRegisteredCodesWithoutAHandlerDoNothing) {
    zelvotest::LogCapture log;
    for (uint32_t code : {0x040500u, 0x044b01u, 0x044f00u}) {
        EXPECT_TRUE(exchange(command(code, withAddress(hexBytes("FF FF FF")))).empty());
        char name[32];
        // The handled commands log their arrival with this prefix, for instance
        // CHostToArmFrame040100:. Its absence shows that no such handler ran for the code.
        std::snprintf(name, sizeof name, "CHostToArmFrame%06x:", code);
        EXPECT_FALSE(log.contains(name)) << name;
    }
    EXPECT_TRUE(queued().empty());
}

// ---- clip, EDID, grey range, multi-clips, mosaic, freeze ----

namespace {

// 0x11 is 17 and 0x25 is 37, the decimal numbers that the comments and case names below use for
// these port types.
constexpr uint8_t kPortType17 = 0x11;
constexpr uint8_t kMosaicType = 0x25;

// The pushes to the FPGA as "push <types> -> <groups>" (hex); uploads go on as the service has them.
class PushRecorder : public zelvotest::ModelCallRecorder<ModelServicesImpl> {
public:
    // This and the following overrides call ModelServicesImpl directly, past the recorder. Upload
    // requests therefore still reach the queue that queued() reads, while the pushes stay with the
    // recorder.
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& codes) override {
        ModelServicesImpl::uploadOutputGroupBlocks(group, codes);
    }
    void uploadOutputGroupDetails(uint8_t group, uint16_t serial, const FrameWrapperPtr& link) override {
        ModelServicesImpl::uploadOutputGroupDetails(group, serial, link);
    }
    void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t serial, const FrameWrapperPtr& link) override {
        ModelServicesImpl::uploadDeviceBlocks(codes, serial, link);
    }
    void uploadInputBoardBlocks(uint32_t key, const std::vector<uint16_t>& codes, uint16_t serial,
                                const FrameWrapperPtr& link) override {
        ModelServicesImpl::uploadInputBoardBlocks(key, codes, serial, link);
    }
};

// Ports 1 (type 17) and 2 (type 37) beside port 0, output groups whose layers
// show a chosen port, and the pushes recorded.
class InputClipCommands : public InputVideoCommands {
protected:
    void SetUp() override {
        InputVideoCommands::SetUp();
        zelvo::ModelLock lock(zelvo::modelMutex());
        auto* board = CDeviceSimulator::getInstance()->getInputBoard(kSlot, kBoardType, false);
        const uint8_t types[] = {kPortType, kPortType17, kMosaicType};
        // Starts at 1 because the base fixture has already added port 0.
        for (uint8_t i = 1; i < 3; ++i) {
            CInputPortSimulator* port = board->getInputPort(i);
            // Adds a port only if the board lacks it, then gives it the defaults of its type in
            // either case.
            if (!port) port = board->addInputPort(types[i], i, i);
            port->getVideoSource()->initDefaultParam(types[i]);
        }
        // The device mode and the layers of the output groups are saved here because the cases
        // change them and TearDown has to put them back.
        m_mode = helper().getProcessorParam().getDeviceMode();
        for (COutputGroup* g : helper().getOutputGroups()) m_layers.emplace_back(g->getGroupIdx(), g->getOGLayers());
        // Installed last, so the recorder sees nothing of the preparation. The previous services
        // are kept for TearDown.
        m_previous = setModelServices(&m_services);
    }
    void TearDown() override {
        // Must come before the fixture is destroyed: m_services is a member, and the model
        // services would otherwise point to an object that is gone.
        setModelServices(m_previous);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            helper().getProcessorParam().setDeviceMode(m_mode);
            for (uint8_t idx : helper().getOutputGroupIndexes()) {
                auto it = std::find_if(m_layers.begin(), m_layers.end(), [idx](auto& e) { return e.first == idx; });
                // A group that was not there in SetUp was added by showPortIn and is deleted; the
                // others get their saved layers back.
                if (it == m_layers.end())
                    helper().deleteOutputGroup(idx);
                else
                    helper().getOutputGroup(idx)->setOGLayers(it->second);
            }
        }
        InputVideoCommands::TearDown();
    }

    static CDeviceSimulatorHelper& helper() { return *CDeviceSimulatorHelper::getInstance(); }
    static CVideoSource& videoOf(uint8_t portIdx) {
        return *CDeviceSimulator::getInstance()->getInputPort(kSlot, kBoardType, portIdx, false)->getVideoSource();
    }

    // Output groups 0 .. count-1 (added when missing) show port `portIdx`; the others show nothing.
    void showPortIn(size_t count, uint8_t portIdx = 0) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (uint8_t i = 0; i < count; ++i)
            if (!helper().getOutputGroup(i)) helper().addOutputGroup(i, 1, 0);
        // Goes through the existing groups, not just the first ones, so that layers left by an
        // earlier case are emptied when fewer groups are wanted. With count 1 group 0 shows the
        // port and groups 1 and up show nothing; with count 0 none does.
        for (COutputGroup* g : helper().getOutputGroups()) {
            tagSOGLayerInfo layer{};
            layer.layerId = 1;
            layer.boardSlot = kSlot;
            layer.boardType = int8_t(kBoardType);
            layer.videoIdx = portIdx;
            layer.flags = 0x08;
            g->setOGLayers(g->getGroupIdx() < count ? std::vector<tagSOGLayerInfo>{layer}
                                                    : std::vector<tagSOGLayerInfo>{});
        }
    }
    void setBypass(bool bypass) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Mode 1 is the bypass and 0 the normal mode here; the mode found in SetUp comes back in
        // TearDown.
        helper().getProcessorParam().setDeviceMode(bypass ? 1 : 0);
    }
    std::vector<std::string> pushes() {
        std::vector<std::string> out;
        // take() hands over the recorded calls, and those that do not begin with "push " are
        // dropped with it. A call whose result is ignored therefore serves to start a case with an
        // empty list.
        for (const std::string& call : m_services.take())
            if (call.rfind("push ", 0) == 0) out.push_back(call);
        return out;
    }
    static std::string allGroups() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // Lists the groups that exist at this moment. Since showPortIn may add some, a case has to
        // ask after it, not before.
        const std::vector<uint8_t> idx = helper().getOutputGroupIndexes();
        return zelvotest::hexList({idx.begin(), idx.end()});
    }

private:
    PushRecorder m_services;
    IModelServices* m_previous = nullptr;
    uint8_t m_mode = 0;
    // Keyed by group index and not by pointer, so that an entry can be matched with the groups
    // found in TearDown.
    std::vector<std::pair<uint8_t, std::vector<tagSOGLayerInfo>>> m_layers;
};

// The default address with another port: byte 4 is the video type and byte 5 the port index. The
// type is what the host claims and need not be that of the port.
Bytes address(uint8_t portIdx, uint8_t videoType) {
    Bytes a = kAddress;
    a[4] = videoType;
    a[5] = portIdx;
    return a;
}

// An 046103 payload: header, then the entries as given (inputCnt may claim more).
Bytes mosaicPayload(uint8_t inputCnt, uint32_t w, uint32_t h, const std::vector<Bytes>& entries,
                    const Bytes& addr = address(2, kMosaicType)) {
    Bytes p = addr;
    // The header is 33 bytes, the six address bytes included, so the first entry starts at byte
    // 33. Bytes not set below stay zero.
    p.resize(33, 0);
    // Written as given and not compared with the number of entries; this lets a case claim three
    // entries and send one.
    p[7] = inputCnt;
    zelvo::putLe32(p, 13, w);
    zelvo::putLe32(p, 17, h);
    p[21] = 2;  // rows
    p[23] = 2;  // columns
    for (const Bytes& e : entries) p.insert(p.end(), e.begin(), e.end());
    return p;
}

}  // namespace

TEST_F(InputClipCommands, TheClipIsSetSwitchedUploadedAndReadBack) {
    UploadRecipient recipient(loop.tcpPort());
    zelvotest::LogCapture log;
    // x, y, width and height as 16-bit values, low byte first: C0 03 is 960 and 1C 02 is 540.
    EXPECT_TRUE(exchange(command(0x040300, withAddress(hexBytes("00 00 00 00 C0 03 1C 02")), 0x21)).empty());
    EXPECT_TRUE(log.contains("CHostToArmFrame040300:SSetVibVideoClip slot=0x10, boardType=0x18, boardIdx=0x00, "
                             "videoType=0x22, videoIdx=0x00, x=0,y=0,width=960,height=540"));
    uint16_t serial = 0;
    const Bytes uploaded = recipient.uploadedBlock(0x03, &serial);
    ASSERT_GE(uploaded.size(), 32u + 20u);
    EXPECT_EQ(serial, 0x21);
    // Byte 6 of the record is the switch, still 0, and the rectangle follows in bytes 7 to 14.
    // Setting a clip does not switch it on.
    const Bytes clipRecord = hexBytes("10 00 18 00 22 00 00 00 00 00 00 C0 03 1C 02");
    EXPECT_EQ(Bytes(uploaded.begin() + 32, uploaded.begin() + 47), clipRecord);
    Bytes record = readRecord(0x03, 20);
    ASSERT_EQ(record.size(), 20u);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 15), clipRecord);
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 3 #0021"});

    EXPECT_TRUE(exchange(command(0x040300, withAddress(hexBytes("00 00 00 00 C0 03 1C 02")))).empty());
    EXPECT_TRUE(queued().empty()) << "the same rectangle, though the switch is off";

    // This command carries only the switch, which is why byte 6 becomes 1 while the rectangle
    // stays the one sent before.
    EXPECT_TRUE(exchange(command(0x040200, withAddress(hexBytes("01")), 0x22)).empty());
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 3 #0022"});
    record = readRecord(0x03, 20);
    ASSERT_EQ(record.size(), 20u);
    EXPECT_EQ(+record[6], 1);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(+video().getAppliedVideoClip().width, 960) << "switching on applies the single clip";
    }
    EXPECT_TRUE(exchange(command(0x040200, withAddress(hexBytes("01")))).empty());
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty()) << "no group shows the port";
}

TEST_F(InputClipCommands, ClipFractionsReferToTheSignalOrElseTheEdid) {
    struct Case {
        const char* what;
        uint16_t signalW, signalH;  // 0: no signal
        uint16_t edidW, edidH;      // 0, 0: the port type's default EDID
        // Worked from the pixels: with a 1280 x 720 signal x is 480 / 1280 = 0.375 and the height
        // 540 / 720 = 0.75. A signal only 300 wide is passed over, and the default EDID gives 480
        // / 1920 = 0.25. An EDID height of 0 yields 0 for y and height instead of a division by
        // zero.
        float fx, fw, fy, fh;       // for x 480, width 960, y 270, height 540
    } cases[] = {
        {"signal", 1280, 720, 0, 0, 0.375f, 0.75f, 0.375f, 0.75f},
        {"signal below 320 x 240", 300, 720, 0, 0, 0.25f, 0.5f, 0.25f, 0.5f},
        {"default EDID", 0, 0, 0, 0, 0.25f, 0.5f, 0.25f, 0.5f},
        {"EDID set", 0, 0, 3840, 2160, 0.125f, 0.25f, 0.125f, 0.25f},
        {"EDID height 0", 0, 0, 1920, 0, 0.25f, 0.5f, 0.f, 0.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            // The same rectangle is sent in each case, and a repeated one changes nothing. Going
            // back to the defaults makes it a change again, so the fractions are worked out anew.
            video().initDefaultParam(kPortType);
            tagSSignalInfo signal{};
            signal.flags = c.signalW ? 1 : 0;
            signal.width = c.signalW;
            signal.height = c.signalH;
            video().setSignalInfo(signal);
            // Either value is enough, so that the row with width 1920 and height 0 is set too; the
            // row with two zeros keeps the default EDID.
            if (c.edidW || c.edidH) {
                tagSOGEDIDInfo edid = video().getVideoEdid();
                edid.width = c.edidW;
                edid.height = c.edidH;
                video().setVideoEdid(edid);
            }
        }
        // E0 01 is 480 and 0E 01 is 270.
        EXPECT_TRUE(exchange(command(0x040300, withAddress(hexBytes("E0 01 0E 01 C0 03 1C 02")))).empty());
        zelvo::ModelLock lock(zelvo::modelMutex());
        const tagSVideoClipInfo clip = video().getVideoClip();
        EXPECT_EQ(+clip.width, 960) << "the pixels are kept";
        EXPECT_FLOAT_EQ(+clip.xPercent, c.fx);
        EXPECT_FLOAT_EQ(+clip.widthPercent, c.fw);
        EXPECT_FLOAT_EQ(+clip.yPercent, c.fy);
        EXPECT_FLOAT_EQ(+clip.heightPercent, c.fh);
        video().setSignalInfo(tagSSignalInfo{});
    }
    // Takes away the upload requests of the cases, which are not what this test checks.
    queued();
}

// A host dragging a clip sends a new rectangle many times a second; each is
// fitted into the signal and set, and the FPGA's status pass between steps
// puts the whole picture back (the clip's switch is off); the lines of all
// three stay a few.
TEST_F(InputClipCommands, ADraggedClipLogsAFewLinesNotOneAStep) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        video().initDefaultParam(kPortType);
        tagSSignalInfo signal{};
        signal.flags = 1;
        signal.width = 1920;
        signal.height = 1080;
        video().setSignalInfo(signal);
    }
    zelvotest::LogCapture log;
    constexpr int kSteps = 20;
    for (int step = 0; step < kSteps; ++step) {
        // The step is the low byte of x, so each command brings a rectangle that differs from the
        // last. At most 19 + 960 = 979 pixels are needed, well inside the 1920 of the signal, so x
        // is applied unchanged.
        EXPECT_TRUE(exchange(command(0x040300, withAddress({uint8_t(step), 0, 0, 0, 0xC0, 0x03, 0x1C, 0x02}))).empty());
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(+video().getAppliedVideoClip().x, step) << "the step was applied";
        helper().dealInputVideoAutoClip();
        EXPECT_EQ(+video().getAppliedVideoClip().x, 0) << "the status pass put the whole picture back";
    }
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(+video().getVideoClip().x, kSteps - 1) << "every step was set";
        video().setSignalInfo(tagSSignalInfo{});
    }
    for (const char* cause : {"calculateClip x", "setVideoClip xPosPrecent", "setVibVideoClipAutoInfo xPosPrecent"}) {
        SCOPED_TRACE(cause);
        // The lower bound proves that the text searched for is still logged at all; without it a
        // reworded line would satisfy the upper bound with a count of 0.
        EXPECT_GE(log.count(cause), 1u);
        EXPECT_LE(log.count(cause), 5u);
    }
    queued();
}

TEST_F(InputClipCommands, PushesFollowTheGroupsTheWorkingModeAndThePortType) {
    const std::string all = "all";
    // The first list in a push is block types, the second the groups. The bypass rows lack type e,
    // a freeze on a port of type 17 or 37 is pushed even with no group showing it, and the grey
    // range is queued for the hosts without a push.
    struct Case {
        const char* what;
        uint32_t code;
        Bytes payload;
        size_t groups;  // groups showing the addressed port
        bool bypass;
        std::string push;  // "" none; "all" stands for every group
        uint16_t block;
    } cases[] = {
        {"clip, no group", 0x040300, withAddress(hexBytes("10 00 00 00 80 07 38 04")), 0, false, "", 3},
        {"clip, one group", 0x040300, withAddress(hexBytes("00 00 00 00 C0 03 38 04")), 1, false,
         "push e,32,40 -> 0", 3},
        {"switch, bypass", 0x040200, withAddress(hexBytes("01")), 1, true, "push 32,40 -> 0", 3},
        {"freeze, unused port", 0x048001, withAddress(hexBytes("01")), 0, false, "", 0x25},
        {"freeze, used port", 0x048001, withAddress(hexBytes("02")), 1, false, "push 41 -> 0", 0x25},
        {"freeze, type 17", 0x048001, withAddress(hexBytes("01"), address(1, kPortType17)), 0, false,
         "push 41 -> ", 0x25},
        {"freeze, type 37", 0x048001, withAddress(hexBytes("01"), address(2, kMosaicType)), 0, false,
         "push 41 -> ", 0x25},
        {"mosaic", 0x046103, mosaicPayload(0, 1920, 1080, {}), 0, false, "push e,3f,40 -> " + all, 0x0f},
        {"mosaic, bypass", 0x046103, mosaicPayload(1, 1920, 1080, {Bytes(24, 0)}), 0, true, "push 3f,40 -> " + all, 0x0f},
        {"grey range", 0x040600, withAddress(hexBytes("01")), 1, false, "", 0x02},
    };
    uint16_t serial = 0x0600;
    // The rows run on one model without a reset, so each payload must differ from what earlier
    // rows stored. Freeze on port 0, for example, goes from 1 to 2, and the mosaic from no entry
    // to one.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Byte 5 of the address is the port index, so the groups show the very port that the
        // command addresses.
        const uint8_t port = c.payload[5];
        showPortIn(c.groups, port);
        setBypass(c.bypass);
        // Discards calls recorded while the case was being prepared.
        pushes();
        EXPECT_TRUE(exchange(command(c.code, c.payload, ++serial)).empty());
        // Filled in only now because showPortIn above may have added groups. A row that expects no
        // push has an empty text, which does not end with the word and stays empty.
        if (c.push.ends_with(all)) c.push.replace(c.push.size() - all.size(), all.size(), allGroups());
        EXPECT_EQ(pushes(), c.push.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.push});
        char expected[32];
        std::snprintf(expected, sizeof expected, "16/18: %x #%04x", c.block, serial);
        const std::vector<std::string> q = queued();
        // Fatal on purpose, since front() on an empty vector is undefined. Only the first request
        // is compared because a mosaic queues further ones behind it.
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.front(), expected);
    }
}

TEST_F(InputClipCommands, DeletingAMultiClipThatIsNotThereChangesNothing) {
    // Two groups show the port, so a push made in spite of the missing clip would have somewhere
    // to go and be seen.
    showPortIn(2);
    pushes();
    uploadsSoFar();
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x040704, withAddress(hexBytes("05")), 0x31)).empty());
    EXPECT_TRUE(log.contains("CHostToArmFrame040704:SDeleteVibVideoMultiClip slot=0x10, boardType=0x18, "
                             "boardIdx=0x00, videoType=0x22, videoIdx=0x00, id=5"));
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(uploadsSoFar().empty()) << "nothing saved or reported";
}

TEST_F(InputClipCommands, MultiClipsStoreNothingYetSoNothingIsReportedAndClipIdsAreRefused) {
    // 41 value bytes behind the address, with the name starting right at byte 6; everything after
    // "Left" is zero.
    Bytes add = withAddress(Bytes(41, 0));
    std::memcpy(add.data() + 6, "Left", 4);
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x040701, add, 0x41)).empty());
    EXPECT_TRUE(exchange(command(0x040702, withAddress(hexBytes("00 01")), 0x42)).empty());
    EXPECT_TRUE(queued().empty());
    // The first two separators are full-width commas that belong to the logged text; with ASCII
    // commas the search would find nothing.
    EXPECT_EQ(log.count("bClip=0，x=0，y=0,width=0,height=0,name=Left"), 1u);

    Bytes name = withAddress(Bytes(33, 0));
    // Here byte 6 is the clip id, so the name begins one byte later than in the add command.
    name[6] = 1;
    std::memcpy(name.data() + 7, "Right", 5);
    const std::pair<Bytes, const char*> refused[] = {
        {command(0x040703, withAddress(hexBytes("01 10 00 20 00 40 00 80 00"))),
         "videoIdx=0x00, x=16，y=32,width=64,height=128"},
        {command(0x040705, name), "videoIdx=0x00, id=1,str=Right"},
    };
    for (const auto& [frame, line] : refused) {
        // A capture of its own for each frame, so the refusal of the first cannot satisfy the
        // check of the second.
        zelvotest::LogCapture each;
        EXPECT_TRUE(exchange(frame).empty());
        EXPECT_TRUE(each.contains(line));
        EXPECT_TRUE(each.contains("the input has no multi-clip 1: refused")) << line;
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());
    const Bytes read = exchange(inputBlockRead(0x0c));
    EXPECT_GE(read.size(), 8u + 32u) << "the multi-clip block still reads";
}

TEST_F(InputClipCommands, MosaicIsStoredOnlyForType37AndResetsTheClip) {
    zelvotest::LogCapture log;
    // The port's own type is 0x22; the request's type is what counts.
    EXPECT_TRUE(exchange(command(0x046103, mosaicPayload(0, 1920, 1080, {}, address(0, kPortType)))).empty());
    EXPECT_EQ(log.find("input port not support Mosaic! slot=16 bType=24 bIdx=0 vType=34 vIdx=0", spdlog::level::err)
                  .size(),
              1u);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(pushes().empty());

    // One 24-byte entry: the six address bytes of the shown input, two spare bytes, then x 1, y 2,
    // width 1920 and height 1080 as 32-bit values, low byte first.
    Bytes entry = hexBytes("10 00 18 00 22 00 FF FF 01 00 00 00 02 00 00 00 80 07 00 00 38 04 00 00");
    // Three claimed, one sent: refused.
    EXPECT_TRUE(exchange(command(0x046103, mosaicPayload(3, 3840, 2160, {entry}), 0x50)).empty());
    EXPECT_TRUE(queued().empty());
    // Now the claimed count and the entries agree. The two zero entries make up the number, which
    // is all that was lacking in the refused payload.
    Bytes payload = mosaicPayload(3, 3840, 2160, {entry, Bytes(24, 0), Bytes(24, 0)});
    zelvotest::LogCapture stored;
    EXPECT_TRUE(exchange(command(0x046103, payload, 0x51)).empty());
    EXPECT_TRUE(stored.contains("CHostToArmFrame046103:SSetVibMosiacConfigHeader inputCnt=3, wMosiac=3840, "
                             "hMosiac=2160, rows=2, columns=2"));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const tagSVideoMosaicInfo m = videoOf(2).getMosaic();
        ASSERT_EQ(m.items.size(), 3u) << "zero entries are stored as sent";
        EXPECT_EQ(m.items[0].video, (tagSVideoId{16, 0x18, 0, 0x22, 0}));
        // FF FF was sent in the spare bytes, but zero is stored.
        EXPECT_EQ(+m.items[0].spare[0], 0);
        EXPECT_EQ(m.items[0].x, 1);
        EXPECT_EQ(m.items[0].y, 2);
        EXPECT_EQ(m.items[0].width, 1920);
        EXPECT_EQ(m.items[2].width, 0);
        // Storing a mosaic replaces the port's clip with the whole mosaic area, 3840 x 2160, so
        // width is the full fraction 1 and x is 0.
        const tagSVideoClipInfo clip = videoOf(2).getVideoClip();
        EXPECT_EQ(+clip.width, 3840);
        EXPECT_EQ(+clip.height, 2160);
        EXPECT_EQ(+clip.widthPercent, 1.f);
        EXPECT_EQ(+clip.xPercent, 0.f);
    }
    // One stored mosaic queues three blocks under the same serial: block f for the input board and
    // two whose board key is 0/0. The order is part of the comparison.
    EXPECT_EQ(queued(), (std::vector<std::string>{"16/18: f #0051", "0/0: 10cb #0051", "0/0: 3cb #0051"}));
    EXPECT_EQ(pushes().size(), 1u);

    EXPECT_TRUE(exchange(command(0x046103, payload)).empty());
    EXPECT_TRUE(queued().empty()) << "the same layout again";
    EXPECT_TRUE(pushes().empty());

    // 255 entries claimed, none sent: refused, the mosaic as it was.
    EXPECT_TRUE(exchange(command(0x046103, mosaicPayload(255, 3840, 2160, {}))).empty());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The three entries from before are still there, so the count is checked against the
        // payload before anything is replaced.
        EXPECT_EQ(videoOf(2).getMosaic().items.size(), 3u);
    }
    EXPECT_TRUE(queued().empty());

    EXPECT_TRUE(exchange(command(0x046101, Bytes(40, 0x25))).empty());
    EXPECT_TRUE(exchange(command(0x046102)).empty());
    EXPECT_EQ(log.find("not support add Mosaic", spdlog::level::err).size(), 1u);
    EXPECT_EQ(log.find("not support delete Mosaic", spdlog::level::err).size(), 1u);
    EXPECT_TRUE(queued().empty());
}

TEST_F(InputClipCommands, FreezeAndGreyRangeShowInTheirBlocks) {
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x048001, withAddress(hexBytes("01")), 0x61)).empty());
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 25 #0061"});
    Bytes record = readRecord(0x25, 12);
    ASSERT_EQ(record.size(), 12u);
    // Byte 8 of the 12-byte record is the freeze value; the address takes up the first bytes.
    EXPECT_EQ(+record[8], 1);
    EXPECT_TRUE(exchange(command(0x048001, withAddress(hexBytes("01")))).empty());
    EXPECT_TRUE(queued().empty());
    zelvotest::LogCapture bit0;
    // 2 is binary 10, so its bit 0 is 0 and the log line reads 0 although the value sent is not
    // zero.
    EXPECT_TRUE(exchange(command(0x048001, withAddress(hexBytes("02")))).empty());
    EXPECT_EQ(queued().size(), 1u) << "2 after 1 is a change";
    EXPECT_TRUE(bit0.contains("videoIdx=0x00, freezeFlag =0")) << "the log shows bit 0";

    EXPECT_TRUE(exchange(command(0x040600, withAddress(hexBytes("01")), 0x62)).empty());
    EXPECT_EQ(queued(), std::vector<std::string>{"16/18: 2 #0062"});
    record = readRecord(0x02, 28);
    ASSERT_EQ(record.size(), 28u);
    // The grey range sent as 1 appears as bit 1 of byte 8, hence the value 2. The mask leaves the
    // other bits of that byte out of the check.
    EXPECT_EQ(record[8] & 2, 2);
    EXPECT_TRUE(exchange(command(0x040600, withAddress(hexBytes("01")))).empty());
    EXPECT_TRUE(queued().empty());
}

// On the plain fixture: the job outlives the handler and must not meet a test's recorder.
TEST_F(InputVideoCommands, TheEdidIsStoredAtOnceAndTheJobReportsTwelveSecondsOfProgress) {
    UploadRecipient recipient(loop.tcpPort());
    // 3000, 3840 and 2160 as 16-bit values, low byte first, then two zero bytes and FF FF. With
    // the address and the 256 bytes added below, the payload is 272 bytes long, as is the record
    // read back.
    Bytes payload = withAddress(hexBytes("B8 0B 00 0F 70 08 00 00 FF FF"));
    // The bytes 0 to 255 each occur once, so a shifted or shortened copy cannot compare equal.
    for (int i = 0; i < 256; ++i) payload.push_back(uint8_t(i));
    zelvotest::LogCapture log;
    EXPECT_TRUE(exchange(command(0x040400, payload, 0x71)).empty());
    {
        // Claimed by the command itself, so a later EDID's job cannot take
        // the series however the pool threads run.
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(CDeviceSimulatorHelper::getInstance()->isWorkBusy(CProcessInfoHandle::kSetEdidBusy))
            << "the series is not the first command's once it is answered";
    }
    Bytes record = readRecord(0x04, 272);
    ASSERT_EQ(record.size(), 272u);
    // The trailing FF FF of the command reads back as 00 00; the other eight bytes are returned as
    // sent.
    EXPECT_EQ(Bytes(record.begin() + 6, record.begin() + 16), hexBytes("B8 0B 00 0F 70 08 00 00 00 00"));
    EXPECT_EQ(Bytes(record.begin() + 16, record.end()), Bytes(payload.begin() + 16, payload.end()));

    // A second EDID while the job runs is stored, but starts no second series.
    Bytes second = payload;
    second[6] = 0x70;  // 6000
    second[7] = 0x17;
    EXPECT_TRUE(exchange(command(0x040400, second, 0x72)).empty());
    // Waits until the second command has met the running series, so the checks that follow no
    // longer race with it.
    ASSERT_TRUE(log.waitFor("The device is undergoing Set Edid operations"));
    record = readRecord(0x04, 272);
    ASSERT_EQ(record.size(), 272u);
    EXPECT_EQ(+record[6], 0x70);

    // Each block 0x8a record: kind, result (255 running, 0 done), progress.
    std::vector<std::string> seen;
    for (int i = 0; i < 13; ++i) {
        uint16_t serial = 0;
        const Bytes block = recipient.uploadedBlock(0x8a, &serial);
        ASSERT_GE(block.size(), 32u + 20u) << i;
        // The serial stays that of the first command, 0x71, even though 0x72 was stored meanwhile:
        // the reports belong to whoever started the series.
        EXPECT_EQ(serial, 0x71);
        // Kind 12 is the same number that isWorkBusy is asked about at the end of the test.
        EXPECT_EQ(+block[32], 12);
        // Two 16-bit values, low byte first. The shift binds tighter than the or, so no brackets
        // are needed; FF 00 gives 255.
        seen.push_back(std::to_string(block[36] | block[37] << 8) + "/" + std::to_string(block[38] | block[39] << 8));
        // Index 11 is the twelfth report. The EDID block is fetched here, between the last running
        // report and the final one, and carries the second command's 6000, whose low byte is 0x70.
        if (i == 11) {
            const Bytes edid = recipient.uploadedBlock(0x04, &serial);
            ASSERT_GE(edid.size(), 32u + 272u) << "block 0x04 follows the twelfth report";
            EXPECT_EQ(+edid[32 + 6], 0x70) << "the latest EDID";
        }
    }
    std::vector<std::string> expected;
    // Progress rises by 800 from 0 to 8800 over the twelve running reports; the thirteenth then
    // jumps to 10000 with result 0.
    for (int i = 0; i < 12; ++i) expected.push_back("255/" + std::to_string(i * 800));
    expected.push_back("0/10000");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(log.count("The device is undergoing Set Edid operations"), 1u);
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Looked at right after the last report without a further wait, so the busy mark has to be
    // gone by the time a host has learned the result.
    EXPECT_FALSE(CDeviceSimulatorHelper::getInstance()->isWorkBusy(12));
}
