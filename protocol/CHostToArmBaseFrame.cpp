/*
 * Decodes a host command's header, decides whether this device runs it, passes it down the cascade
 * or both, and builds the answers. setData must come first: it resets the state, then routes,
 * checks and decrypts the frame, and process acts on the flags it leaves. localProcess,
 * payloadFields and needsLoadedModel supply what a concrete command does, how much payload it
 * needs and whether it must wait for the power-on load. The payload readers, reply builders and
 * save-and-upload helpers below serve such commands, and the uploads carry the host serial and the
 * request frame along.
 */
#include "protocol/CHostToArmBaseFrame.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/CFrameDispatcher.h"
#include "core/CThreadManager.h"
#include "core/LogRateLimit.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "protocol/CAES.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FrameChecksum.h"
#include "protocol/HostAnswerResult.h"
#include "protocol/PayloadFields.h"
#include "protocol/HostFrameModel.h"

namespace {

// These four types may come without a checksum. The heartbeat may also be shorter than its header,
// and the direct type can address the device by a fixed byte pattern.
constexpr uint16_t kMainTypeHeartbeat = 0x9999;
constexpr uint16_t kMainTypeBlockRead = 0x0001;
constexpr uint16_t kMainTypePeerRegistration = 0x0082;
constexpr uint16_t kMainTypeDirect = 0x00EB;

}  // namespace

ZELVO_REGISTER_CLASS(CHostToArmBaseFrame);

CHostToArmBaseFrame::CHostToArmBaseFrame(std::string className) : CBaseFrame(std::move(className)) {}

// as_const selects the read-only bytes(); DealAESCmd takes the writable ones to decrypt in place,
// so spans obtained after setData show the decrypted payload. Without a frame the span is empty.
std::span<const uint8_t> CHostToArmBaseFrame::frameBytes() const {
    if (!m_frame) return {};
    return std::as_const(*m_frame).bytes();
}

void CHostToArmBaseFrame::setData(FrameWrapperPtr frame) {
    CBaseFrame::setData(std::move(frame));
    m_receivedCopy.clear();
    m_isLocal = m_isForward = m_refusedUpgrading = false;
    m_aesValid = m_checksumValid = true;

    zelvo::ByteReader in(frameBytes());
    m_mainType = static_cast<uint16_t>(in.at(0) | (in.at(1) << 8));
    const uint16_t length = static_cast<uint16_t>(in.at(3) | (in.at(4) << 8));
    // The long header is the 16 common bytes plus a 32-byte bitmap, one bit for each of 256
    // positions.
    m_headerLength = (in.at(9) & kFlagLongHeader) ? 48 : 16;
    // Every check below runs over the stated length; it must be what came.
    m_lengthValid = length == in.size();
    // A null frame passes this test, with a length of 0 against 0 bytes, and then fails the header
    // test below. That keeps it away from updateLocalProcess and DealAESCmd, which use m_frame
    // without a null check.
    if (!m_lengthValid) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: mainType = 0x{:04x}, length = {}, received = {}", "setData",
                          m_mainType, length,
                          in.size());
    } else if (in.size() < m_headerLength && m_mainType != kMainTypeHeartbeat) {
        // Its header fields and payload would read as zeros (a reset with
        // every option cleared, say): such a frame means nothing. The bare
        // 8-byte heartbeat reads nothing of its header and is answered.
        m_lengthValid = false;
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: mainType = 0x{:04x}, {} bytes, shorter than its {}-byte header: dropped", "setData",
                          m_mainType, in.size(), m_headerLength);
    } else {
        updateLocalProcess();
    }

    m_hostSerial = static_cast<uint16_t>(in.at(12) | (in.at(13) << 8));
    // Set before the checksum test, whose log line names the sub-command.
    m_subCmd = in.at(2);
    // The checksum covers the frame as it was sent, so it has to be tested before DealAESCmd
    // overwrites the encrypted bytes.
    if (m_lengthValid) updateValidationSuccess();
    m_needAnswer = (in.at(9) & kFlagAnswer) != 0;
    m_bigAnswer = (in.at(9) & kFlagBigAnswer) != 0;
    if (m_lengthValid) DealAESCmd();
}

// Sets the routing flags from the position in bytes 5-6 and the target in bytes 7-8. At position
// 3, target 3 runs here, target 5 is forwarded, and 0xFFFF does both. Expects a frame that passed
// the length tests in setData.
void CHostToArmBaseFrame::updateLocalProcess() {
    m_isLocal = m_isForward = m_refusedUpgrading = false;
    zelvo::ByteReader in(frameBytes());
    const uint16_t position = static_cast<uint16_t>(in.at(5) | (in.at(6) << 8));
    const uint16_t target = static_cast<uint16_t>(in.at(7) | (in.at(8) << 8));

    // Tested first, because the general rules would read these bytes as position 0xEE55 and some
    // target. A match runs here and is not forwarded.
    if (m_mainType == kMainTypeDirect && in.at(5) == 0x55 && in.at(6) == 0xEE && in.at(7) == 0xCC) {
        m_isLocal = true;
    } else if (in.at(9) & kFlagLongHeader) {
        // The bitmap covers positions 0-255; a position beyond is not addressed.
        const bool addressed = position < 256 && (in.at(16 + position / 8) >> (position % 8)) & 1;
        // Position 10, for example, is bit 2 of byte 17. The frame is forwarded whether or not
        // this bit is set, since the bitmap can name several devices.
        m_isLocal = addressed;
        m_isForward = true;
    } else if (target == 0xFFFF) {
        m_isLocal = m_isForward = true;
    } else if (target == position) {
        m_isLocal = true;
    } else {
        m_isForward = true;
    }

    // During an upgrade 0x0200 is refused, while 0x0201 (low byte 1) and 0x0016 (below 0x100)
    // still run. The forward flag is left alone, so devices further down still get the command.
    if (m_isLocal && m_mainType >= 0x100 && (m_mainType & 0xff) != 1 && hostFrameModel().isFirmwareUpgrading()) {
        m_isLocal = false;
        m_refusedUpgrading = true;
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} device is upgrading, can't set param!", "updateLocalProcess");
    }

    // Frames from these two channels go no further and leave the last-requester record as it was.
    // Commands that are purely local do not touch the record either.
    if (m_frame->channelType == FrameChannelType_MMCTA_UART || m_frame->channelType == FrameChannelType_FMTA_UART) {
        m_isForward = false;
    } else if (m_isForward) {
        hostFrameModel().setLastRequester(*m_frame);
    }
}

// Bit 7 of byte 11 says that a checksum is present and the low seven bits hold it. If the other
// bytes add up to 0x1A5, the low seven bits are 0x25 and byte 11 must be 0xA5. Without bit 7, the
// frame passes only if its type is one of the four listed here.
void CHostToArmBaseFrame::updateValidationSuccess() {
    const auto bytes = frameBytes();
    zelvo::ByteReader in(bytes);
    const uint8_t received = in.at(11);
    if (!(received & 0x80)) {
        m_checksumValid = m_mainType == kMainTypeHeartbeat || m_mainType == kMainTypeBlockRead ||
                          m_mainType == kMainTypePeerRegistration || m_mainType == kMainTypeDirect;
        return;
    }
    const int length = static_cast<int>(bytes.size());  // equal to the length field
    uint8_t sum = calcChecksum(bytes, 0, length);
    if (length > 11) sum = static_cast<uint8_t>(sum - received);  // byte 11 counted as 0
    const int rcvChecksum = received & 0x7f;
    const int calc = sum & 0x7f;
    m_checksumValid = rcvChecksum == calc;
    if (!m_checksumValid) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: mainType = 0x{:04x}, subCmdNum = 0x{:02x}, rcvChecksum = {}, calcChecksum = {}",
                          "updateValidationSuccess", m_mainType, m_subCmd, rcvChecksum, calc);
    }
}

// Handles the four types that can carry encrypted payload; others return at once as valid. 0x0014
// and 0x0016 must be encrypted, 0x0012 and 0x0013 may come plain. For 0x0013 and 0x0014 the first
// 32 payload bytes stay in clear. Needs m_mainType and m_headerLength from setData.
void CHostToArmBaseFrame::DealAESCmd() {
    m_aesValid = true;
    size_t encryptedFrom = 0;  // payload offset of the encrypted range
    bool plainAllowed = false;
    switch (m_mainType) {
        case 0x0012: plainAllowed = true; break;
        case 0x0016: break;
        case 0x0013: plainAllowed = true; encryptedFrom = 32; break;
        case 0x0014: encryptedFrom = 32; break;
        default: return;
    }
    auto bytes = m_frame->bytes();
    const bool encrypted = bytes.size() > 9 && (bytes[9] & kFlagAes);
    if (!encrypted) {
        m_aesValid = plainAllowed;
        if (!m_aesValid)
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: mainType = 0x{:04x} came without encryption: dropped",
                              "DealAESCmd", m_mainType);
        return;
    }
    // Signed, so that a short frame gives a negative length instead of wrapping to a huge one. A
    // 40-byte 0x0013 frame with the short header has 24 payload bytes, and 24 - 32 = -8 is refused
    // below.
    const long payload = static_cast<long>(bytes.size()) - m_headerLength;
    const long encryptedLength = payload - static_cast<long>(encryptedFrom);
    // Nothing to decrypt (or a range that starts past the frame): no check
    // byte can be trusted.
    if (encryptedLength <= 0) {
        m_aesValid = false;
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: mainType = 0x{:04x} carries nothing to decrypt: dropped",
                          "DealAESCmd", m_mainType);
        return;
    }
    // Must be taken before the decryption below: NotLocalProcess forwards these bytes, so the next
    // device receives the command still encrypted.
    m_receivedCopy.assign(bytes.begin(), bytes.end());
    uint8_t* start = bytes.data() + m_headerLength + encryptedFrom;
    CAES().DeAes(start, static_cast<int>(encryptedLength));
    // AES works on 16-byte blocks, so a range that is not a whole number of them is refused even
    // if the check byte happens to match.
    const bool decrypted = encryptedLength % 16 == 0;
    // The last decrypted byte is the sum of the decrypted bytes before it: with 48 encrypted
    // bytes, the first 47 are summed and compared with the 48th. A wrong key or damaged data
    // normally shows up here.
    const uint8_t crcSum = bytes[bytes.size() - 1];
    const uint8_t crcSumCal = calcChecksum(std::span<const uint8_t>(bytes), static_cast<int>(m_headerLength + encryptedFrom),
                                           static_cast<int>(bytes.size() - 1));
    ZELVO_LOG_LIMITED(spdlog::level::info, "DealAESCmd crcSum = {},crcSumCal = {}", crcSum, crcSumCal);
    m_aesValid = decrypted && crcSum == crcSumCal;
}

// The forwarded copy comes first in the results, and a refusal on this device does not hold it
// back. An invalid frame gives an empty list, so it is neither forwarded nor answered.
std::list<FrameWrapperPtr> CHostToArmBaseFrame::process() {
    if (!isValid()) return {};
    std::list<FrameWrapperPtr> results;
    if (m_isForward) results.splice(results.end(), NotLocalProcess());
    // A setting addressed here while chips upgrade: busy, nothing run.
    if (m_refusedUpgrading) results.splice(results.end(), answeredWith(HostAnswer_Busy));
    // A command refused for an upgrade also leaves here, because updateLocalProcess cleared
    // m_isLocal; its busy answer is already in the list.
    if (!m_isLocal) return results;
    // Readiness is tested before the payload size, so a command that is also too short is answered
    // busy until the load has applied.
    if (refusedBeforeReady()) {
        results.splice(results.end(), answeredWith(HostAnswer_Busy));
        return results;
    }
    results.splice(results.end(), carriesItsFields() ? localProcess() : answeredWith(HostAnswer_InvalidParam));
    return results;
}

bool CHostToArmBaseFrame::refusedBeforeReady() const {
    // What ran on the model before the power-on load would be overwritten by
    // it, and a read would answer from a model that is not the device's.
    if (!needsLoadedModel() || hostFrameModel().isDeviceParamReady()) return false;
    logRefusal(fmt::format("{}: the device is not ready, its power-on load has not applied: refused busy",
                           getClassName()));
    return true;
}

// A command that needs 12 payload bytes and carries 8 is refused, while one with 20 passes: extra
// bytes are no error. kNever marks a list that cannot be measured and gets its own log text, since
// a byte count would tell the reader nothing.
bool CHostToArmBaseFrame::carriesItsFields() const {
    const uint64_t needed = payloadFields();
    const size_t carried = payloadLength();
    if (carried >= needed) return true;
    if (needed == payloadfields::kNever)
        logRefusal(fmt::format("{}: {} payload bytes, a list of sub-blocks too short for their ids: refused",
                               getClassName(), carried));
    else
        logRefusal(fmt::format("{}: {} payload bytes, its fields need {}: refused", getClassName(), carried, needed));
    return false;
}

void CHostToArmBaseFrame::logRefusal(const std::string& text) {
    // One cause per command: a flood of one command's refusals hides no other's.
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: commands may run during exit
    zelvo::logLimitedByLead(*limits, spdlog::level::err, text);
}

// Builds the copy for the cascade link. The channel type is replaced, but the descriptor and peer
// stay those of the sender.
std::list<FrameWrapperPtr> CHostToArmBaseFrame::NotLocalProcess() {
    if (!hostFrameModel().isCascadeLinkUp()) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{} No cascading devices.", "NotLocalProcess");
        return {};
    }
    auto copy = makeFrameWrapper(true);
    // After decryption the frame holds plain bytes that its checksum in byte 11 was not made for,
    // so the copy saved before it is used when there is one.
    const auto bytes = m_receivedCopy.empty() ? frameBytes() : std::span<const uint8_t>(m_receivedCopy);
    copy->assignData(bytes.data(), bytes.size());
    copy->channelType = FrameChannelType_ATMMC_UART;
    copy->descriptor = m_frame->descriptor;
    std::memcpy(copy->peer, m_frame->peer, sizeof copy->peer);
    return {copy};
}

// Null is accepted, so the empty result of host_answer_immediately can be passed straight in.
void CHostToArmBaseFrame::send(FrameWrapperPtr result) {
    if (!result) return;
    if (!isApplicationCreated()) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: no application, frame dropped", "send");
        return;
    }
    if (CFrameDispatcher* dispatcher = getFrameDispatcher()) dispatcher->sendRawFrame(result);
}

// Returns null when the host did not ask for an answer, so callers must be ready for that.
FrameWrapperPtr CHostToArmBaseFrame::host_answer_immediately(uint32_t result, uint16_t value, const void* data,
                                                             size_t length) const {
    if (!m_needAnswer || !m_frame) return {};
    return immediateAnswer(*m_frame, frameBytes(), result, value, data, length);
}

// Static, so a request can be answered from its wrapper and bytes alone. Unset answer bytes stay
// zero. The host serial, main type and sub-command are echoed from the request, which lets the
// host match the answer to its command.
FrameWrapperPtr CHostToArmBaseFrame::immediateAnswer(const _stFrameWrapper& request, std::span<const uint8_t> bytes,
                                                     uint32_t result, uint16_t value, const void* data,
                                                     size_t length) {
    uint8_t answer[kAnswerLength] = {};
    zelvo::ByteReader in(bytes);
    answer[0] = 0xEF;
    answer[3] = static_cast<uint8_t>(kAnswerLength);
    for (size_t i = 0; i < 2; ++i) answer[8 + i] = in.at(12 + i);  // host serial
    for (size_t i = 0; i < 3; ++i) answer[10 + i] = in.at(i);      // main type, sub-command
    // Two bytes travel, so a result above 0xFFFF loses its upper part: 0x12345 would arrive as
    // 0x2345.
    answer[20] = static_cast<uint8_t>(result & 0xff);
    answer[21] = static_cast<uint8_t>((result >> 8) & 0xff);
    answer[22] = static_cast<uint8_t>(value & 0xff);
    answer[23] = static_cast<uint8_t>(value >> 8);
    // At most 12 data bytes fit, in answer bytes 24 to 35; longer data is cut without notice.
    if (data && length) std::memcpy(answer + 24, data, std::min<size_t>(length, 12));
    // Must come last: it sums the finished answer while byte 7 itself is still 0. Bit 7 is then
    // set, so a sum of 0x25 is sent as 0xA5.
    answer[7] = static_cast<uint8_t>(calcChecksum(answer, 0, static_cast<int>(kAnswerLength)) | 0x80);

    return replyFrame(request, answer, sizeof answer, "host_answer_immediately");
}

// Gives an empty list when no answer is wanted, so process can splice the result without a test.
std::list<FrameWrapperPtr> CHostToArmBaseFrame::answeredWith(uint32_t result, uint16_t value) const {
    if (FrameWrapperPtr answer = host_answer_immediately(result, value)) return {answer};
    return {};
}

FrameWrapperPtr CHostToArmBaseFrame::replyFrame(const void* bytes, size_t length, std::string debug) const {
    if (!m_frame) return {};
    return replyFrame(*m_frame, bytes, length, std::move(debug));
}

// Takes the channel, descriptor and peer from the request, so the reply goes back the way the
// command came.
FrameWrapperPtr CHostToArmBaseFrame::replyFrame(const _stFrameWrapper& request, const void* bytes, size_t length,
                                                std::string debug) {
    auto wrapper = makeFrameWrapper(true);
    wrapper->assignData(bytes, length);
    wrapper->debug = std::move(debug);
    wrapper->descriptor = request.descriptor;
    std::memcpy(wrapper->peer, request.peer, sizeof wrapper->peer);
    wrapper->channelType = request.channelType;
    return wrapper;
}

// The comparison prevents an unsigned wrap: an 8-byte heartbeat against a 16-byte header gives 0,
// not a huge length.
size_t CHostToArmBaseFrame::payloadLength() const {
    const size_t total = frameBytes().size();
    return total > m_headerLength ? total - m_headerLength : 0;
}

// A view into the frame, not a copy: it must not outlive the frame held in m_frame.
std::span<const uint8_t> CHostToArmBaseFrame::payload() const {
    const auto bytes = frameBytes();
    return bytes.size() > m_headerLength ? bytes.subspan(m_headerLength) : std::span<const uint8_t>{};
}

// The result has exactly size bytes, with zeros where the payload ends early. For size 8 at offset
// 4 of a 6-byte payload, 2 bytes are copied and 6 stay zero, so callers cannot tell missing bytes
// from zeros.
std::vector<uint8_t> CHostToArmBaseFrame::copyPayload(size_t size, size_t offset) const {
    std::vector<uint8_t> out(size, 0);
    zelvo::ByteReader in(frameBytes());
    if (in.seek(size_t(m_headerLength) + offset)) in.copy(out.data(), std::min(size, in.remaining()));
    return out;
}

// limit caps the bytes copied without shrinking the buffer: size 64 with limit 20 gives at most 20
// payload bytes and zeros after them. This keeps data that follows a shorter field out of a
// fixed-size structure.
std::unique_ptr<uint8_t[]> CHostToArmBaseFrame::copyPayloadToBuffer(size_t size, size_t offset, size_t limit) const {
    auto out = std::make_unique<uint8_t[]>(size);  // zeroed
    zelvo::ByteReader in(frameBytes());
    if (in.seek(size_t(m_headerLength) + offset)) in.copy(out.get(), std::min({size, limit, in.remaining()}));
    return out;
}

// Save-and-upload services. The save request always goes first.

CSaveProcessorParamThread* CHostToArmBaseFrame::saveThread() {
    // Null before the application exists or without a thread manager. The helpers below test the
    // save and upload threads separately, so one can still be served when the other is absent.
    if (!isApplicationCreated()) return nullptr;
    CThreadManager* threads = getThreadManager();
    return threads ? threads->getSaveParamThread() : nullptr;
}

CActiveUploadDataThread* CHostToArmBaseFrame::uploadThread() {
    if (!isApplicationCreated()) return nullptr;
    CThreadManager* threads = getThreadManager();
    return threads ? threads->getActiveUploadThread() : nullptr;
}


void CHostToArmBaseFrame::saveBasicParamAndUploadBlocks(const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveBasicParam();
    if (auto* upload = uploadThread()) upload->uploadProtocolBlocks(blocks, m_hostSerial, m_frame);
}

// Queues the output board save, then the basic save, and the upload last.
void CHostToArmBaseFrame::saveBasicAndOutputBoardParamAndUploadBlocks(const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveAllOutputBoardParam();
    saveBasicParamAndUploadBlocks(blocks);
}

// Requests no save, so a change that must survive a restart needs one of the saving helpers.
void CHostToArmBaseFrame::uploadBlocks(const std::vector<uint16_t>& blocks) {
    if (auto* upload = uploadThread()) upload->uploadProtocolBlocks(blocks, m_hostSerial, m_frame);
}

// boardKey takes the board type first and the slot second, the reverse of this method's
// parameters. Swapping them would name another board, and the integer types would let it compile.
void CHostToArmBaseFrame::saveInputBoardParamAndUploadBlocks(uint16_t slot, uint8_t boardType,
                                                             const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveInputBoardParam(slot, boardType);
    if (auto* upload = uploadThread())
        upload->uploadInputBoardProtocolBlocks(CActiveUploadDataThread::boardKey(boardType, slot), blocks,
                                               m_hostSerial, m_frame);
}

void CHostToArmBaseFrame::saveOutputBoardParamAndUploadAreaBlocks(uint16_t slot, uint8_t boardType,
                                                                  const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveOutputBoardParam(slot, boardType);
    if (auto* upload = uploadThread())
        upload->uploadOutputBoardProtocolBlocks(CActiveUploadDataThread::boardKey(boardType, slot), blocks,
                                                m_hostSerial, m_frame);
}

// Requests the same save as saveOutputBoardParamAndUploadAreaBlocks; the two differ in the upload
// call, so choosing between them changes what is sent, not what is stored.
void CHostToArmBaseFrame::saveOutputBoardParamAndUploadBlocks(uint16_t slot, uint8_t boardType,
                                                              const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveOutputBoardParam(slot, boardType);
    if (auto* upload = uploadThread())
        upload->uploadFobOr5GobProtocolBlocks(CActiveUploadDataThread::boardKey(boardType, slot), blocks,
                                              m_hostSerial, m_frame);
}

// The output boards are saved once, before the loop, even when the group list is empty. A group
// listed twice is requested twice.
void CHostToArmBaseFrame::saveOutputGroupListAndUploadBlocks(const std::vector<uint8_t>& groups) {
    auto* save = saveThread();
    auto* upload = uploadThread();
    if (save) save->requestSaveAllOutputBoardParam();
    for (uint8_t group : groups) {
        if (save) save->requestSaveOutputGroupParam(group);
        if (upload) upload->uploadOutputGroupDetails(group, m_hostSerial, m_frame);
    }
}

void CHostToArmBaseFrame::saveOutputGroupAndUploadItemBlocks(uint8_t group, uint32_t itemId,
                                                             const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) {
        save->requestSaveAllOutputBoardParam();
        save->requestSaveOutputGroupParam(group);
    }
    if (auto* upload = uploadThread())
        upload->uploadOutputGroupItemProtocolBlocks(group, blocks, itemId, m_hostSerial, m_frame);
}

// Saves the group alone, whereas saveOutputGroupAndUploadItemBlocks also saves the output boards.
// A change that touches board parameters needs that one.
void CHostToArmBaseFrame::saveOutputGroupAndUploadLayerBlocks(uint8_t group, uint8_t itemIndex,
                                                              const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) save->requestSaveOutputGroupParam(group);
    if (auto* upload = uploadThread())
        upload->uploadOutputGroupIndexedBlocks(group, itemIndex, blocks, m_hostSerial, m_frame);
}

// Both lists go to a single upload call, which takes the image ids before the blocks.
void CHostToArmBaseFrame::saveOutputGroupAndUploadBlockList(uint8_t group, uint8_t second,
                                                            const std::vector<uint16_t>& blocks,
                                                            const std::vector<uint32_t>& imageIds) {
    if (auto* save = saveThread()) {
        save->requestSaveAllOutputBoardParam();
        save->requestSaveOutputGroupParam(group);
    }
    if (auto* upload = uploadThread())
        upload->uploadOutputGroupImageProtocolBlocks(group, second, imageIds, blocks, m_hostSerial, m_frame);
}

void CHostToArmBaseFrame::saveOutputGroupAndUploadProtocolBlocks(uint8_t group, const std::vector<uint16_t>& blocks) {
    if (auto* save = saveThread()) {
        save->requestSaveAllOutputBoardParam();
        save->requestSaveOutputGroupParam(group);
    }
    // An empty list means save only. The other helpers that take a block list pass it on even when
    // it is empty.
    if (blocks.empty()) return;
    if (auto* upload = uploadThread()) upload->uploadOutputGroupProtocolBlocks(group, blocks, m_hostSerial, m_frame);
}

void CHostToArmBaseFrame::saveOutputGroupParamAndUploadBlocks(uint8_t group) {
    if (auto* save = saveThread()) save->requestSaveOutputGroupParam(group);
    if (auto* upload = uploadThread()) upload->uploadOutputGroupPresetScenes(group, m_hostSerial, m_frame);
}

// Unlike saveOutputGroupListAndUploadBlocks, this does not save the output boards, and an empty
// list does nothing at all. Within each group the save is requested before the upload.
void CHostToArmBaseFrame::saveOutputGroupsAndUploadBlocks(const std::vector<uint8_t>& groups) {
    auto* save = saveThread();
    auto* upload = uploadThread();
    for (uint8_t group : groups) {
        if (save) save->requestSaveOutputGroupParam(group);
        if (upload) upload->uploadOutputGroupPresetScenes(group, m_hostSerial, m_frame);
    }
}

void CHostToArmBaseFrame::saveAllParamAndUploadBlocks() {
    if (auto* save = saveThread()) save->requestSaveAllParam();
    if (auto* upload = uploadThread()) upload->uploadAllBoards(m_hostSerial, m_frame);
}
