/*
 * Copies processor-wide settings from the device model into the answer buffer, one block per
 * function, at fixed byte offsets. Two shapes occur: a fixed-size block is checked and prefixed
 * first and then filled, while a record block appends entries as long as they fit and closes
 * through finishRecordBlock, which needs the final length and the count. Writers that read the
 * model take the model mutex before the read. A return value of 0 means that no block was
 * produced.
 */
#include "datablocks/DeviceParamBlocks.h"

#include <arpa/inet.h>

#include <set>
#include <string>

#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "device/CBasicData.h"
#include "device/CDeviceSecurityInfo.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/IpcManageInfo.h"

namespace {

// The Size constants are whole block lengths, header included; the Record constants are the
// distance from one entry to the next.
constexpr uint16_t kNetportGroupCode = 0x69;
constexpr uint32_t kNetportGroupRecord = 72;
constexpr uint16_t kOutputEdidCode = 0x6b;
constexpr uint16_t kOutputEdidSize = 302;
constexpr uint16_t kAudioCode = 0x71;
constexpr uint16_t kAudioSize = 66;
constexpr uint16_t kCustomTypeCode = 0x7e;
constexpr uint16_t kCustomTypeSize = 50;
constexpr uint16_t kOnvifCode = 0x88;
constexpr uint32_t kOnvifRecord = 4;
constexpr uint16_t kHotBackupCode = 0x8b;
constexpr uint32_t kHotBackupRecord = 16;


// A fixed-size block: nothing when the buffer cannot hold it.
bool startDeviceParamBlock(CBlockWriter& out, uint16_t code, uint16_t size) {
    // The fit test comes first so that a short buffer gets no prefix: 301 free bytes yield nothing
    // for the 302-byte EDID block.
    return out.fits(0, size) && out.prefix(code, size);
}

// Fills exactly six bytes, at to at + 5, and the callers' offsets depend on it: audio puts a
// source at 33 and its next field at 39.
void writeVideo(CBlockWriter& out, size_t at, const tagSVideoId& v) {
    out.u16(at, v.slot);
    out.u8(at + 2, v.boardType);
    out.u8(at + 3, v.boardIdx);
    out.u8(at + 4, v.videoType);
    out.u8(at + 5, v.videoIdx);
}

}  // namespace

uint32_t writeNetportGroup(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSNetportGroupParam param = helper().getProcessorParam().getNetportGroupParam();
    out.u8(14, param.enable);
    size_t written = 0;
    for (const tagSNetportGroupInfo& group : param.groups) {
        // Entries are placed by the number already written: with records starting at 32, the
        // second group begins at 32 + 72 = 104.
        const size_t at = CBlockWriter::kRecordStart + kNetportGroupRecord * written;
        if (!out.fits(at, kNetportGroupRecord)) break;
        out.u16(at, group.bright);
        // The name has the 32 bytes from 8 up to 40 and the content the 32 from 40 up to 72; a
        // longer array would run into what follows.
        out.bytes(at + 8, group.name, sizeof group.name);
        out.bytes(at + 40, group.content, sizeof group.content);
        ++written;
    }
    return finishRecordBlock(out, kNetportGroupCode, CBlockWriter::kRecordStart + kNetportGroupRecord * written,
                             kNetportGroupRecord, written);
}

uint32_t writeOutputEDID(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!startDeviceParamBlock(out, kOutputEdidCode, kOutputEdidSize)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSOGEDIDInfo edid = helper().getProcessorParam().getDeviceEdid();
    out.u16(36, edid.freq);
    out.u16(38, edid.width);
    out.u16(40, edid.height);
    out.u16(42, edid.flags);
    // Offset 46 leaves 256 bytes before the block ends at 302, so the data array must not grow
    // past that.
    out.bytes(46, edid.data, sizeof edid.data);
    return kOutputEdidSize;
}

uint32_t writeAudio(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!startDeviceParamBlock(out, kAudioCode, kAudioSize)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSAudioInfo audio = helper().getProcessorParam().getAudioInfo();
    out.u32(8, 58);
    out.u8(32, audio.sourceType);
    writeVideo(out, 33, audio.source);
    out.u8(39, audio.speakerVolume);
    out.u8(41, audio.headphoneVolume);
    out.u8(59, audio.appliedSourceType);
    // The last field closes the block exactly: 60 + 6 = 66.
    writeVideo(out, 60, audio.appliedSource);
    return kAudioSize;
}

uint32_t writeCustomProductType(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!startDeviceParamBlock(out, kCustomTypeCode, kCustomTypeSize)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSCustomProductType type = helper().getDeviceSecurityInfo().getCustomProductType();
    out.u32(8, sizeof type);
    out.u8(32, type.enable);
    // The name may take at most the 17 bytes from 33 to the block's end at 50.
    out.bytes(33, type.name, sizeof type.name);
    return kCustomTypeSize;
}

uint32_t writeONVIFScanInfo(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    std::set<std::string> found;
    {
        // The inner scope releases the mutex once the results are in the local set, so parsing and
        // writing run without holding the model.
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper().getIpcManageInfo().getOnvifScanResult(found);
    }
    // The cameras found, by IPv4 address; anything else is not an address the host can use.
    std::set<uint32_t> addresses;
    for (const std::string& text : found) {
        in_addr address{};
        // Host byte order makes the set sort numerically and lets the shifts below peel off the
        // octets from the top: 0x01020304 is sent as 1, 2, 3, 4.
        if (::inet_pton(AF_INET, text.c_str(), &address) == 1) addresses.insert(ntohl(address.s_addr));
    }
    size_t written = 0;
    for (uint32_t a : addresses) {
        const uint8_t octets[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
        // The first test caps the count at 65535, the largest 16-bit value; the second stops at
        // the first entry the buffer refuses.
        if (written == 0xFFFF || !out.bytes(CBlockWriter::kRecordStart + kOnvifRecord * written, octets, 4)) break;
        ++written;
    }
    return finishRecordBlock(out, kOnvifCode, CBlockWriter::kRecordStart + kOnvifRecord * written, kOnvifRecord,
                             written);
}

uint32_t writeInputHotBackup(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSInputHotBackupList list = helper().getProcessorParam().getInputHotBackupInfo();
    out.u8(14, list.globalEnable);
    size_t written = 0;
    for (const tagSInputHotBackupInfo& pair : list.pairs) {
        const size_t at = CBlockWriter::kRecordStart + kHotBackupRecord * written;
        if (!out.fits(at, kHotBackupRecord)) break;
        out.u8(at, pair.id);
        out.u8(at + 1, pair.enable);
        writeVideo(out, at + 4, pair.mainVideo);
        // The two sources fill bytes 4 to 9 and 10 to 15, which completes the 16-byte record.
        writeVideo(out, at + 10, pair.backupVideo);
        ++written;
    }
    // The count names every pair held, also those that did not fit.
    return finishRecordBlock(out, kHotBackupCode, CBlockWriter::kRecordStart + kHotBackupRecord * written,
                             kHotBackupRecord, list.pairs.size());
}

// Returns the same 0 that the other writers give for a short buffer, so a caller cannot tell the
// two cases apart by the value.
uint32_t writeNothing(CArmToHostAnswer&) { return 0; }
