#pragma once
// Base of every host command class ("CHostToArmFrame" + six hex digits). For
// each frame it reads the header (16 bytes, or 48 with the target bitmap),
// decides from the addressing whether the command is handled here, forwarded
// to the cascaded devices on the MCU cascade line, or both, checks the
// checksum byte and the protected (AES) payloads, refuses setting commands
// while a firmware upgrade runs (answered busy, 13, when asked), answers busy (13) a command that needs the
// loaded model while the power-on load has not applied, and runs the
// command's handler (localProcess). A handler acknowledges with host_answer_immediately and
// sends that answer itself; its other results are sent by the parser.
//
// Header: 0-1 main type, 2 sub-command, 3-4 length, 5-6 own cascade position,
// 7-8 target (0xFFFF all), 9 flags, 11 checksum, 12-13 host serial,
// 16-47 target bitmap. A frame shorter than its header (the 8-byte heartbeat
// aside, whose missing bytes read as 0) or than its length field says is
// dropped with a log line. A frame whose payload is shorter than the
// command's fields (payloadFields) is refused before its handler runs:
// logged, answered with HostAnswer_InvalidParam when an answer is asked,
// nothing changed.
//
// One object serves every frame of its class in turn, on the thread that
// parses it, with the model lock held; setData overwrites all per-frame state.
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/CBaseFrame.h"
#include "protocol/HostAnswerResult.h"

class CSaveProcessorParamThread;
class CActiveUploadDataThread;

class CHostToArmBaseFrame : public CBaseFrame {
public:
    // Flag bits of header byte 9.
    static constexpr uint8_t kFlagLongHeader = 0x01;
    static constexpr uint8_t kFlagAnswer = 0x04;
    static constexpr uint8_t kFlagAes = 0x08;
    static constexpr uint8_t kFlagBigAnswer = 0x40;
    static constexpr uint8_t kFlagSplitPart = 0x80;
    static constexpr size_t kAnswerLength = 36;

    explicit CHostToArmBaseFrame(std::string className);

    void setData(FrameWrapperPtr frame) override;
    bool check() override { return true; }
    // Nothing for an invalid frame; else the forwarded copy (when forwarded),
    // then the handler's results (when handled here).
    std::list<FrameWrapperPtr> process() override;
    // Queues a result for its link; an empty result is ignored.
    void send(FrameWrapperPtr result) override;

    // The command's handler; see the contract in the command folders.
    virtual std::list<FrameWrapperPtr> localProcess() { return {}; }
    // The payload bytes the command's fields need: its fixed record and the
    // items its counts announce (PayloadFields.h). 0 for a command that
    // reads nothing.
    virtual uint64_t payloadFields() const { return 0; }
    // Whether the handler reads or changes what the power-on load brings (the
    // saved parameters and the model, FPGA state and files made from them).
    // Until the device is ready such a command is not run: answered busy (13)
    // when it asked for an answer, else dropped, logged either way; a forward
    // to the cascaded devices still goes. The command tables say it per row;
    // a class of its own that needs nothing of the load says so here.
    virtual bool needsLoadedModel() const { return true; }
    // A copy of the request for the MCU cascade line, when a cascade link is up.
    virtual std::list<FrameWrapperPtr> NotLocalProcess();

    void updateLocalProcess();
    void updateValidationSuccess();
    void DealAESCmd();

    // The 36-byte acknowledgement (first byte 0xEF) back to the request's
    // link, or empty when the request did not ask for one (bit 2 of byte 9).
    // Only the first 12 data bytes are carried.
    FrameWrapperPtr host_answer_immediately(uint32_t result, uint16_t value, const void* data = nullptr,
                                            size_t length = 0) const;
    // The same answer to a request not parsed (its wrapper and bytes), made
    // whether or not it asked for one.
    static FrameWrapperPtr immediateAnswer(const _stFrameWrapper& request, std::span<const uint8_t> bytes,
                                           uint32_t result, uint16_t value, const void* data = nullptr,
                                           size_t length = 0);

    // A refusal's line at error level: the same line again within a second (a
    // host repeating a refused command) is held back and counted.
    static void logRefusal(const std::string& text);

    // That answer as a handler's only result: empty when none was asked.
    std::list<FrameWrapperPtr> answeredWith(uint32_t result, uint16_t value = 0) const;

    // A frame of these bytes back to the sender of the request held, on the
    // link it came from (channel type, descriptor and peer of the request).
    FrameWrapperPtr replyFrame(const void* bytes, size_t length, std::string debug) const;
    static FrameWrapperPtr replyFrame(const _stFrameWrapper& request, const void* bytes, size_t length,
                                      std::string debug);

    // Payload bytes the frame really carries (after its header).
    size_t payloadLength() const;
    // Those bytes.
    std::span<const uint8_t> payload() const;

    // `size` bytes of the payload from `offset`, zero-filled where the frame
    // ends (never within the fields of a frame that reached its handler).
    std::vector<uint8_t> copyPayload(size_t size, size_t offset) const;
    // The same in a new array, with at most `limit` bytes taken from the frame.
    std::unique_ptr<uint8_t[]> copyPayloadToBuffer(size_t size, size_t offset, size_t limit) const;

    // Save-and-upload services: each posts its save request to the save
    // thread, then queues the upload with this request's host serial and
    // wrapper. Nothing runs on the calling thread; block code 0 is skipped.
    void saveBasicParamAndUploadBlocks(const std::vector<uint16_t>& blocks);
    // The same, and every output board's document (for what a basic setting
    // changed on the boards, the net ports' brightness).
    void saveBasicAndOutputBoardParamAndUploadBlocks(const std::vector<uint16_t>& blocks);
    void uploadBlocks(const std::vector<uint16_t>& blocks);
    void saveInputBoardParamAndUploadBlocks(uint16_t slot, uint8_t boardType, const std::vector<uint16_t>& blocks);
    void saveOutputBoardParamAndUploadAreaBlocks(uint16_t slot, uint8_t boardType,
                                                 const std::vector<uint16_t>& blocks);
    void saveOutputBoardParamAndUploadBlocks(uint16_t slot, uint8_t boardType, const std::vector<uint16_t>& blocks);
    void saveOutputGroupListAndUploadBlocks(const std::vector<uint8_t>& groups);
    void saveOutputGroupAndUploadItemBlocks(uint8_t group, uint32_t itemId, const std::vector<uint16_t>& blocks);
    void saveOutputGroupAndUploadLayerBlocks(uint8_t group, uint8_t itemIndex, const std::vector<uint16_t>& blocks);
    void saveOutputGroupAndUploadBlockList(uint8_t group, uint8_t second, const std::vector<uint16_t>& blocks,
                                           const std::vector<uint32_t>& imageIds);
    void saveOutputGroupAndUploadProtocolBlocks(uint8_t group, const std::vector<uint16_t>& blocks);
    void saveOutputGroupParamAndUploadBlocks(uint8_t group);
    void saveOutputGroupsAndUploadBlocks(const std::vector<uint8_t>& groups);
    void saveAllParamAndUploadBlocks();

    uint16_t mainType() const { return m_mainType; }
    uint16_t headerLength() const { return m_headerLength; }
    uint16_t hostSerial() const { return m_hostSerial; }
    uint8_t subCmd() const { return m_subCmd; }
    bool isLocal() const { return m_isLocal; }
    bool isForward() const { return m_isForward; }
    bool needAnswer() const { return m_needAnswer; }
    bool bigAnswer() const { return m_bigAnswer; }
    // The frame held: all checks passed so far.
    bool isValid() const { return m_lengthValid && m_aesValid && m_checksumValid; }

protected:
    // The service threads, or null before they exist.
    static CSaveProcessorParamThread* saveThread();
    static CActiveUploadDataThread* uploadThread();

    // The frame as it is now (decrypted when protected).
    std::span<const uint8_t> frameBytes() const;

    uint16_t m_headerLength = 0;
    uint16_t m_hostSerial = 0;
    uint8_t m_subCmd = 0;
    bool m_isLocal = false;
    bool m_isForward = false;
    bool m_refusedUpgrading = false;  // addressed here, refused while chips upgrade
    bool m_aesValid = true;
    bool m_checksumValid = true;
    bool m_needAnswer = false;
    bool m_bigAnswer = false;

private:
    // False (logged) when the payload is shorter than payloadFields().
    bool carriesItsFields() const;
    // True (logged) when the command needs the loaded model and the device is not ready yet.
    bool refusedBeforeReady() const;

    uint16_t m_mainType = 0;
    // The length field matches the bytes received.
    bool m_lengthValid = true;
    // The frame as received, kept when its payload is decrypted in place, so
    // that a forwarded copy goes on still encrypted.
    std::vector<uint8_t> m_receivedCopy;
};
