// Arbitrary input video commands (group 0x04) through the host parser and
// their handlers, on a chassis of a mosaic input board and an IP input board,
// then every input-board block written from what they left in the model.
// Input: one byte picks the command (its index among the group's codes), one
// byte the header flags' long-header bit, then the payload (any length).
#include <spdlog/spdlog.h>

#include <cstdint>
#include <vector>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/DataBlockTable.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"

namespace {

constexpr uint16_t kInputBlocks[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0c,
                                     0x0d, 0x0f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25};

std::vector<uint32_t> g_codes;
std::vector<CSubBoardSimulator*> g_boards;

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    for (const SDeviceCommandRow& row : deviceCommandTable())
        if (row.code >> 16 == 0x04) g_codes.push_back(row.code);
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    auto* video = static_cast<CInputBoardSimulator*>(
        sim->createSubBoard(16, 16, 0x18, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    video->setDisabled(0);
    video->addInputPort(0x22, 0, 0);
    video->addInputPort(0x25, 1, 1);
    auto* ip = static_cast<CInputBoardSimulator*>(
        sim->createSubBoard(17, 17, 0x24, 0, EBoardSet_VideoInputBoard, 1, 0, 0));
    ip->setDisabled(0);
    ip->addInputPort(0x24, 0, 0);
    g_boards = {video, ip};
    return true;
}

// A block writer over the fixture's boards with a small buffer, so that
// records run into its end.
class FuzzAnswer : public CActiveUploadData {
public:
    explicit FuzzAnswer(size_t size) : CActiveUploadData(resolved(), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }

private:
    static tagSResolvedUploadBlock resolved() {
        tagSResolvedUploadBlock r;
        r.inputBoards = g_boards;
        return r;
    }
    std::vector<uint8_t> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2) return 0;
    const uint32_t code = g_codes[data[0] % g_codes.size()];
    const bool longHeader = data[1] & 1;
    const size_t header = longHeader ? 48 : 16;
    const size_t payload = std::min<size_t>(size - 2, 0xFFFF - header);

    std::vector<uint8_t> frame(header + payload, 0);
    frame[0] = static_cast<uint8_t>(code >> 8);
    frame[1] = static_cast<uint8_t>(code >> 16);
    frame[2] = static_cast<uint8_t>(code);
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);
    frame[9] = longHeader ? 1 : 0;
    frame[12] = 0x34;
    std::copy(data + 2, data + 2 + payload, frame.begin() + static_cast<long>(header));
    frame[11] = static_cast<uint8_t>(0x80 | (calcChecksum(frame.data(), 0, static_cast<int>(frame.size())) & 0x7F));

    auto wrapper = makeFrameWrapper();
    wrapper->channelType = FrameChannelType_HTA_LAN;
    wrapper->assignData(frame.data(), frame.size());
    CHtaParser::getInstance()->parse(wrapper);

    zelvo::ModelLock lock(zelvo::modelMutex());
    for (uint16_t block : kInputBlocks) {
        FuzzAnswer answer(32 + (size_t{data[1]} << 3));
        getDataBlockHandler(block)(answer);
    }
    return 0;
}
