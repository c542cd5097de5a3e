// Arbitrary device-state commands (login, time, chip versions, USB, audio,
// brightness, factory reset, parameter push, readiness probe, flash packets,
// heartbeat; backups, file notices, quick files, receiving-card and upgrade
// files, flash operations, pass-through, FPGA debug and receiving-card data;
// processor-wide settings: net-port groups, input groups and bindings, device
// EDID, working modes, preview display, input hot backup) through the host
// parser and their handlers, then the operation status, file and parameter
// blocks written from what they left in the model, in short buffers.
// Input: one byte picks the command, one byte the header flags (long header,
// AES) and the answer size, then the payload (any length).
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/CActiveUploadData.h"
#include "datablocks/DataBlockTable.h"
#include "platform/DeviceRoot.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"

namespace {

constexpr uint32_t kCodes[] = {0x000200, 0x000600, 0x001200, 0x001300, 0x001400, 0x001600, 0x004100, 0x004200,
                               0x004601, 0x004c01, 0x004c02, 0x005100, 0x005200, 0x005600, 0x999900,
                               // files, backups, flash and pass-through (indexes 15 on)
                               0x000801, 0x000802, 0x000803, 0x000804, 0x001c01, 0x001c03, 0x001c04, 0x001c05,
                               0x002001, 0x002002, 0x002003, 0x002004, 0x002005, 0x002101, 0x008601, 0x008602,
                               0x008603, 0x008604, 0x009e01, 0x009e05, 0x009e07, 0x00a101, 0x00a102, 0x00a104,
                               0x00a901, 0x00a903, 0x00cb00, 0x00cd00,
                               // processor-wide settings (indexes 45 on)
                               0x005700, 0x005800, 0x005900, 0x005a00, 0x005f01, 0x005f02, 0x005f03, 0x005f04,
                               0x006200, 0x006311, 0x006500, 0x006601, 0x006602, 0x006603, 0x006604, 0x006801,
                               0x006802, 0x006a01, 0x006a02, 0x006a03, 0x006a04, 0x006a05, 0x005c00, 0x008140};
constexpr uint16_t kBlocks[] = {0x6d, 0x6e, 0x6f, 0x80, 0x89, 0x8a, 0x73, 0x78, 0x79, 0x84, 0x8d, 0x8e, 0x8f,
                                // processor-wide settings
                                0x69, 0x6b, 0x71, 0x7a, 0x7b, 0x7e, 0x82, 0x83, 0x88, 0x8b};

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    // Clocks and shell lines are only recorded under a data root.
    char dir[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (::mkdtemp(dir)) platform::setDataRootForTesting(dir);
    return true;
}

class FuzzAnswer : public CActiveUploadData {
public:
    FuzzAnswer(size_t size, uint8_t kind) : CActiveUploadData(resolved(kind), 0), m_bytes(size, 0) {
        m_answer = m_bytes.data();
        m_answerSize = m_bytes.size();
    }

private:
    static tagSResolvedUploadBlock resolved(uint8_t kind) {
        tagSResolvedUploadBlock r;
        r.processId = kind;
        r.uDiskFileKind = kind & 1;
        r.rcvFileKind = kind & 3;
        return r;
    }
    std::vector<uint8_t> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2) return 0;
    const uint32_t code = kCodes[data[0] % std::size(kCodes)];
    const bool longHeader = data[1] & 1;
    const size_t header = longHeader ? 48 : 16;
    const size_t payload = std::min<size_t>(size - 2, 0xFFFF - header);

    std::vector<uint8_t> frame(header + payload, 0);
    frame[0] = static_cast<uint8_t>(code >> 8);
    frame[1] = static_cast<uint8_t>(code >> 16);
    frame[2] = static_cast<uint8_t>(code);
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);
    frame[9] = static_cast<uint8_t>(data[1] & 0x0D);  // long header, answer, AES
    frame[12] = 0x34;
    std::copy(data + 2, data + 2 + payload, frame.begin() + static_cast<long>(header));
    frame[11] = static_cast<uint8_t>(0x80 | (calcChecksum(frame.data(), 0, static_cast<int>(frame.size())) & 0x7F));

    auto wrapper = makeFrameWrapper();
    wrapper->channelType = FrameChannelType_HTA_LAN;
    wrapper->assignData(frame.data(), frame.size());
    CHtaParser::getInstance()->parse(wrapper);

    zelvo::ModelLock lock(zelvo::modelMutex());
    for (uint16_t block : kBlocks) {
        FuzzAnswer answer(8 + (size_t{data[1]} << 2), data[size - 1]);
        getDataBlockHandler(block)(answer);
    }
    return 0;
}
