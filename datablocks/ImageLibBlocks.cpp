/*
 * Answers a host's image-library queries by laying fixed-stride records into the answer's buffer
 * behind a common header. The model mutex is held for the whole of a writer, so lists guarded by
 * it stay put while records go out. A running `end` marks the next free byte, and the header gets
 * the final length and count last, since neither is known earlier. The thumbnail data request
 * takes another path: it writes no block, but registers a read with the library and hands the work
 * to a posted job.
 */
#include "datablocks/ImageLibBlocks.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "media/CImageLibOpHandle.h"
#include "protocol/CArmToHostAnswer.h"

namespace {

constexpr size_t kIdRecordSize = 8;
constexpr size_t kInfoRecordSize = 104;
constexpr size_t kThumbnailRecordSize = 200;
// The directory text fills the 128 bytes from 32 on, so records begin at 160. A record is 8 bytes
// with the id in front, then three 64-byte names: 8 + 3 * 64 = 200. These constants must change
// together.
constexpr size_t kThumbnailStart = 160;
constexpr size_t kDirWidth = 128;
constexpr size_t kThumbnailNameWidth = 64;

CImageLibInfo& library() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo(); }

// Prefix, record size and the 32-bit record count.
uint32_t finishBlock(CBlockWriter& out, uint16_t code, size_t end, uint32_t recordSize, uint32_t count) {
    // Needed for the empty case: with no record written, no earlier test has shown that the buffer
    // can take even the header.
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    out.prefix(code, static_cast<uint16_t>(end));
    out.u32(8, recordSize);
    out.u32(12, count);
    return static_cast<uint32_t>(end);
}

}  // namespace

uint32_t writeImageLibImageNum(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CBlockWriter out = answerBlockWriter(answer);
    size_t end = CBlockWriter::kRecordStart;
    uint32_t count = 0;
    for (uint32_t id : library().getImageLibImageIds()) {
        // A list too long for the buffer is cut, not refused; the count then covers just the ids
        // that went in.
        if (!out.fits(end, kIdRecordSize)) break;
        out.u32(end + 4, id);
        end += kIdRecordSize;
        ++count;
    }
    return finishBlock(out, 0xab1, end, kIdRecordSize, count);
}

uint32_t writeImageLibImageInfo(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CBlockWriter out = answerBlockWriter(answer);
    size_t end = CBlockWriter::kRecordStart;
    uint32_t count = 0;
    for (const SImageLibImageInfo& info : answer.getImageLibImageInfos()) {
        if (!out.fits(end, kInfoRecordSize)) break;
        const tagSImageLibImageRecord& r = info.record;
        out.u32(end + 4, r.imageId);
        out.u8(end + 8, r.imageType);
        out.u8(end + 9, r.flags);
        out.u16(end + 12, r.width);
        out.u16(end + 14, r.height);
        out.u32(end + 16, r.size);
        out.u8(end + 24, r.bitDepth);
        out.u8(end + 25, r.colorSpace);
        out.u8(end + 26, r.colorGamut);
        out.bytes(end + 40, r.remark, sizeof r.remark);
        out.bytes(end + 72, r.showName, sizeof r.showName);
        // Steps by the full record size, because the fields leave gaps and do not mark where the
        // next record begins.
        end += kInfoRecordSize;
        ++count;
    }
    return finishBlock(out, 0xbb1, end, kInfoRecordSize, count);
}

uint32_t writeImageLibImageThumbnailInfo(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, kThumbnailStart)) return 0;
    const CImageLibInfo& lib = library();
    // The length of 0 is a placeholder that length16 replaces once the last record is in.
    out.prefix(0xdb1, 0);
    // Without the library's thumbnail directory the names mean nothing.
    const std::string& dir = lib.getThumbnailImageDirPath();
    if (dir.empty()) return 0;
    out.text(32, kDirWidth, dir);
    size_t end = kThumbnailStart;
    uint32_t count = 0;
    for (uint32_t id : answer.getImageLibImageThumbnailIds()) {
        if (!out.fits(end, kThumbnailRecordSize)) break;
        out.u32(end, id);
        // The three names start at bytes 8, 72 and 136 of the record, and the last slot ends at
        // 200.
        for (uint8_t kind = 0; kind < 3; ++kind)
            out.text(end + 8 + kind * kThumbnailNameWidth, kThumbnailNameWidth, lib.getImageLibThumbnailName(id, kind));
        end += kThumbnailRecordSize;
        ++count;
    }
    out.length16(static_cast<uint16_t>(end));
    out.u32(8, kThumbnailRecordSize);
    out.u32(12, count);
    return static_cast<uint32_t>(end);
}

uint32_t writeImageLibImageThumbnailData(CArmToHostAnswer& answer) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const std::array<uint8_t, 12> request = answer.getImageLibThumbnailRequest();
    CImageLibInfo& lib = library();
    // A thumbnail read reads a file of a picture the library holds; an upload
    // writes a file the library does not hold yet. The read goes on whatever
    // upload is under way and ends none.
    uint32_t imageId = 0;
    // The id is bytes 8-11 of the request, taken in the machine's own byte order; memcpy avoids an
    // unaligned read from a byte array.
    std::memcpy(&imageId, request.data() + 8, sizeof imageId);
    // Comes before the post, so that a job starting at once finds its read already begun. A failed
    // post is undone below.
    lib.beginImageLibRead(imageId);
    const tagSAnswerRequester requester = answer.getRequesterLink();
    tagSRequesterLink link;
    link.descriptor = requester.descriptor;
    std::memcpy(link.peer, requester.peer, sizeof link.peer);
    // Charged to the asking host: a host flooding reads waits for its own.
    // A read whose job could not be posted holds nothing.
    if (!CImageLibOpHandle::postThumbnailRead(std::make_shared<CImageLibOpHandle>(
            "readFile", std::vector<uint8_t>(request.begin(), request.end()), answer.getHostSerial(), link,
            answer.getRequestChannelType())))
        lib.endImageLibRead(imageId);
    return 0;
}
