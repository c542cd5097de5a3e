/*
 * Turns a fuzz input into a host command frame, feeds it to the host parser, then writes data
 * blocks into buffers whose size the input chooses. runCommandCase is the whole path: the byte
 * sendCommandCase returns sizes the buffers of writeBlocks. An input under two bytes or an empty
 * code list sends and writes nothing.
 */
#include "fuzz/support/CommandFuzz.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "core/FrameWrapper.h"
#include "core/ModelLock.h"
#include "datablocks/DataBlockTable.h"
#include "platform/DeviceRoot.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"

namespace fuzzsupport {

void quietOnPrivateRoot() {
    spdlog::set_level(spdlog::level::off);
    char dir[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (::mkdtemp(dir)) platform::setDataRootForTesting(dir);
}

std::vector<uint8_t> hostCommandFrame(uint32_t code, uint8_t flags, uint8_t addressByte,
                                      std::span<const uint8_t> payload) {
    const size_t header = (flags & 1) ? 48 : 16;
    // The length field has 16 bits, so header and payload stop at 65535 bytes together: 65519 of
    // payload behind the short header, 65487 behind the long one.
    const size_t length = std::min<size_t>(payload.size(), 0xFFFF - header);
    std::vector<uint8_t> frame(header + length, 0);
    // Code 0x123456 puts 0x34, 0x12 and 0x56 into bytes 0 to 2.
    frame[0] = static_cast<uint8_t>(code >> 8);
    frame[1] = static_cast<uint8_t>(code >> 16);
    frame[2] = static_cast<uint8_t>(code);
    frame[3] = static_cast<uint8_t>(frame.size());
    frame[4] = static_cast<uint8_t>(frame.size() >> 8);
    frame[9] = flags;
    frame[12] = addressByte;
    std::copy_n(payload.begin(), length, frame.begin() + static_cast<long>(header));
    // Set last: the sum covers the whole frame, with byte 11 itself still zero.
    frame[11] = static_cast<uint8_t>(0x80 | (calcChecksum(frame.data(), 0, static_cast<int>(frame.size())) & 0x7F));
    return frame;
}

void parseHostFrame(const std::vector<uint8_t>& frame) {
    auto wrapper = makeFrameWrapper();
    wrapper->channelType = FrameChannelType_HTA_LAN;
    wrapper->assignData(frame.data(), frame.size());
    CHtaParser::getInstance()->parse(wrapper);
}

std::optional<uint8_t> sendCommandCase(std::span<const uint8_t> input, std::span<const uint32_t> codes,
                                       uint8_t flagMask, uint8_t addressByte) {
    if (input.size() < 2 || codes.empty()) return std::nullopt;
    const uint32_t code = codes[input[0] % codes.size()];
    parseHostFrame(hostCommandFrame(code, input[1] & flagMask, addressByte, input.subspan(2)));
    // Returned unmasked, so bits the header may not carry still vary the buffer size.
    return input[1];
}

FuzzAnswer::FuzzAnswer(size_t size, const tagSResolvedUploadBlock& resolved)
    : CActiveUploadData(resolved, 0), m_bytes(size, 0) {
    // Set in the body because the base class is constructed before m_bytes.
    m_answer = m_bytes.data();
    m_answerSize = m_bytes.size();
}

void writeBlocks(std::span<const uint16_t> codes, const tagSResolvedUploadBlock& resolved, size_t size) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (uint16_t code : codes) {
        FuzzAnswer answer(size, resolved);
        getDataBlockHandler(code)(answer);
    }
}

void runCommandCase(std::span<const uint8_t> input, const SCommandTarget& target,
                    const std::function<tagSResolvedUploadBlock(std::span<const uint8_t>)>& boards) {
    const auto flags = sendCommandCase(input, target.codes, target.flagMask, target.addressByte);
    // The boards are resolved after the parser has returned and before writeBlocks takes the lock.
    // Base 64, shift 2 and flags byte 5 give 64 + 20 = 84 bytes.
    if (flags) writeBlocks(target.blocks, boards(input), target.bufferBase + (size_t{*flags} << target.bufferShift));
}

}  // namespace fuzzsupport
