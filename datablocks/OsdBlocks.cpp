// The subtitle OSD (0x3b), logo (0x42) and background (0x3c) blocks.
#include <filesystem>
#include <string>
#include <utility>

#include "platform/Charset.h"
#include "core/ModelLock.h"
#include "datablocks/OutputGroupBlockParts.h"
#include "datablocks/OutputGroupBlocks.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"

using namespace ogblocks;

namespace {

// The directory and file fields lie back to back, so a split path takes 160 bytes. One written at
// byte 61 of a logo record ends before byte 221, clear of the picture width at 225.
constexpr size_t kOsdDirWidth = 128;
constexpr size_t kFileWidth = 32;

// A thumbnail path as its directory (without the slash before the file name)
// and its file name, each cut to its field.
void writeSplitPath(CBlockWriter& out, size_t at, const std::string& path) {
    // "/data/osd/a.png" becomes "/data/osd" and "a.png"; a path without a slash gives an empty
    // directory and the whole string as file name.
    const std::filesystem::path p(path);
    out.text(at, kOsdDirWidth, p.parent_path().string());
    out.text(at + kOsdDirWidth, kFileWidth, p.filename().string());
}

// Writes the fields that both OSD record kinds share, within bytes 0-5. The fill functions rely on
// this and start at byte 8.
void writeOsdHead(CBlockWriter& out, size_t at, uint8_t groupIdx, const COGOsdInfo& osd) {
    out.u8(at, groupIdx);
    out.u8(at + 1, osd.id);
    out.u8(at + 2, osd.flag);
    out.u8(at + 4, static_cast<uint8_t>(osd.enable));
    out.u8(at + 5, osd.type);
}

// A colour takes 8 bytes, two single bytes and three 16-bit channels, so the subtitle's colours at
// 112 and 120 adjoin and its next field starts at 128.
void writeColor(CBlockWriter& out, size_t at, const SOsdColor& c) {
    out.u8(at, c.bitWidth);
    out.u8(at + 1, c.flag);
    out.u16(at + 2, c.r);
    out.u16(at + 4, c.g);
    out.u16(at + 6, c.b);
}

// The text at byte 292 is the last field and ends at 1316, the record size writeOGOsd passes, so a
// change to either must be made to both. The name goes out as the model holds it, while fillLogo
// converts it.
void fillSubtitle(CBlockWriter& out, size_t at, const COGOsdInfo& osd) {
    const SOsdTextParam& t = osd.textParam;
    out.text(at + 8, 32, osd.name);
    out.u8(at + 40, osd.listHidden);
    out.u8(at + 45, t.textEffectFlag);
    out.text(at + 46, 64, t.faceName);
    out.u16(at + 110, t.fontSize);
    writeColor(out, at + 112, t.fontColor);
    writeColor(out, at + 120, t.backColor);
    out.u16(at + 128, t.textPictureEffectFlag);
    out.u16(at + 130, t.customPictureWidth);
    out.u16(at + 132, t.customPictureHeight);
    out.u16(at + 134, osd.pictureWidth);
    out.u16(at + 136, osd.pictureHeight);
    out.u16(at + 138, t.spacing);
    out.u8(at + 143, osd.posLock);
    out.u16(at + 144, osd.displayX);
    out.u16(at + 146, osd.displayY);
    out.u16(at + 148, osd.displayWidth);
    out.u16(at + 150, osd.displayHeight);
    out.u8(at + 154, osd.scrollEnable);
    out.u8(at + 155, osd.scrollDirection);
    out.u32(at + 156, osd.scrollSpeed);
    out.u8(at + 160, osd.opacity);
    out.text(at + 164, 128, osd.thumbnailPath);
    out.text(at + 292, 1024, t.content);
}

void fillLogo(CBlockWriter& out, size_t at, const COGOsdInfo& osd) {
    // The conversion comes before the cut to 32 bytes, so the width counts GB2312 bytes: at two
    // bytes for a Chinese character, at most 16 of them fit.
    out.text(at + 8, 32, zelvo::utf8CStrToGb2312(osd.name.c_str()));
    // Bit 0 is the hidden flag and bit 1 the image library flag; with both set the byte is 3. The
    // masks keep higher bits of either value out.
    out.u8(at + 40, uint8_t((osd.listHidden & 1) | (osd.fromImageLib & 1) << 1));
    out.u32(at + 41, osd.citedImageId);
    out.u16(at + 45, osd.pictureWidth);
    out.u16(at + 47, osd.pictureHeight);
    writeSplitPath(out, at + 61, osd.thumbnailPath);
    out.u16(at + 225, osd.pictureWidth);
    out.u16(at + 227, osd.pictureWidth);  // the hosts read the width here too
    writeSplitPath(out, at + 241, osd.thumbnailPath);
    out.u16(at + 406, osd.displayX);
    out.u16(at + 408, osd.displayY);
    out.u16(at + 410, osd.displayWidth);
    out.u16(at + 412, osd.displayHeight);
    out.u8(at + 422, osd.posLock);
    out.u8(at + 423, osd.opacity);
}

// The answer's OSDs of one type, one record each.
uint32_t writeOsdRecords(CArmToHostAnswer& answer, uint16_t code, uint8_t type, size_t size,
                         void (*fill)(CBlockWriter&, size_t, const COGOsdInfo&)) {
    // The writer needs only the buffer, so it is made before the lock. The lock then covers both
    // the collecting of the OSDs and the writing of their records.
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<std::pair<uint8_t, COGOsdInfo>> osds;
    answer.getOsdInfos(osds);
    size_t end = kRecordStart, count = 0;
    for (const auto& [groupIdx, osd] : osds) {
        // OSDs of other types are passed over before the fit test, so they neither take room nor
        // end the block.
        if (osd.type != type) continue;
        if (!out.fits(end, size)) break;
        writeOsdHead(out, end, groupIdx, osd);
        fill(out, end, osd);
        // Header byte 15 is rewritten for each record and so ends up naming the group of the last
        // one written.
        out.u8(15, groupIdx);
        end += size;
        ++count;
    }
    // Two logos, for example, end the block at 32 + 2 * 427 = 886.
    return finish(out, code, end, static_cast<uint32_t>(size), count);
}

}  // namespace

uint32_t writeOGOsd(CArmToHostAnswer& answer) { return writeOsdRecords(answer, 0x3b, 0, 1316, fillSubtitle); }

uint32_t writeOGLOGOInfo(CArmToHostAnswer& answer) { return writeOsdRecords(answer, 0x42, 1, 427, fillLogo); }

uint32_t writeOGImage(CArmToHostAnswer& answer) {
    constexpr size_t kSize = 304;
    CBlockWriter out = writerOf(answer);
    zelvo::ModelLock lock(zelvo::modelMutex());
    std::vector<uint32_t> ids;
    const COutputGroup* group = answer.getOutputGroupItemIds(ids);
    size_t end = kRecordStart;
    if (group) {
        for (uint32_t id : ids) {
            SOGImageInfo image;
            // Ids above 255 must be dropped before the cast, or 256 would turn into 0 and fetch a
            // different background. Ids the group does not hold are skipped and leave no gap
            // between the records.
            if (id > 0xFF || !group->getBackground(static_cast<uint8_t>(id), image)) continue;
            if (!out.fits(end, kSize)) break;
            out.u8(end, group->getGroupIdx());
            out.u8(end + 1, image.id);
            out.u8(end + 2, image.type);
            out.u8(end + 5, image.flag);
            out.u8(end + 8, image.shown);
            out.u8(end + 10, uint8_t((image.listHidden & 1) | (image.fromImageLib & 1) << 1));
            out.u32(end + 12, image.citedImageId);
            out.text(end + 28, 32, image.name);
            // Type 0 sends a thumbnail path in bytes 72-231. Other types send a solid colour
            // instead, in the last three bytes of the 304-byte record.
            if (image.type == 0) {
                writeSplitPath(out, end + 72, image.thumbnailPath);
            } else {
                out.u8(end + 301, image.solidR);
                out.u8(end + 302, image.solidG);
                out.u8(end + 303, image.solidB);
            }
            end += kSize;
        }
    }
    // Byte 12 counts the ids asked for, held or not.
    const uint32_t length = finish(out, 0x3c, end, kSize, answer.getOutputGroupItemIdCount());
    // These header bytes are set only after finish has found room for the header. They name the
    // group even when none of its backgrounds was written.
    if (length && group) {
        out.u8(15, group->getGroupIdx());
        out.u8(16, group->getImageMasterSwitch());
    }
    return length;
}
