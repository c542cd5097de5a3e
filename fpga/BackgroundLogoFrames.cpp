/*
 * Turns the backgrounds and logos held by output groups into frames and posts them in batches. A
 * picture takes three steps: a request is filled from the model, the file is decoded and stretched
 * without the model, and the result is cut into row pieces. The two picture senders work group by
 * group with the model lock, give it up while decoding, then look the group up again by index
 * because the old pointer may be dead. In a batch the parameter frame comes before the picture
 * with a non-zero update value and after it with update 0, which is the frame that can switch the
 * picture on.
 */
#include "fpga/BackgroundLogoFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/SubtitleFrames.h"
#include "platform/CSkiaImageProcessor.h"
#include "platform/DeviceRoot.h"

namespace {

constexpr uint8_t kOsdParamCommand = 0x66;
constexpr uint8_t kKindBackground = 1;
constexpr uint8_t kKindLogo = 4;
constexpr size_t kBackgroundParamPayload = 83;
constexpr size_t kLogoParamPayload = 99;
// Sets both the pixel buffer (440 x 3 = 1320 bytes) and the column step in pictureFrames, so the
// two must change together.
constexpr uint32_t kPiecePixels = 440;
constexpr uint8_t kSourceTypeLogo = 5;
// Selected as the current logo id when a group has no enabled logo or more than one.
constexpr uint8_t kNoLogo = 6;

const CImageLibInfo& imageLib() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo(); }

std::string imageLibPicturePath(uint32_t imageId) {
    return platform::storedDevicePath(imageLib().getOriginImageDirPath()) + "/" +
           imageLib().getImageLibImageFileName(imageId);
}

// A stored logo path may come from an imported parameter file: only pictures
// under the OSD or the image-library folder are read.
bool isAllowedLogoPath(const std::string& path) {
    const std::string libDir = imageLib().getOriginImageDirPath();
    return zelvo::isInsideDir(path, CConfigure().getOsdDir()) ||
           (!libDir.empty() && zelvo::isInsideDir(path, platform::storedDevicePath(libDir)));
}

// Bit 0 of the flag rules a slot out even when it is marked shown; backgroundPicture refuses the
// same bit, so no picture is read for such a slot either.
bool isBackgroundShowable(const COutputGroup& group, uint8_t id) {
    SOGImageInfo slot;
    return group.getBackground(id, slot) && slot.shown && !(slot.flag & 1);
}

// Logo ids follow the type 0 OSD ids, so the index is the id less their count: with 6 of those, id
// 7 gives index 1. An id below the count wraps around in 8 bits.
uint8_t logoIndexOf(const COutputGroup& group, uint8_t id) {
    return static_cast<uint8_t>(id - group.getOsdIdsByType(0, false).size());
}

// Parameter frames address the group by getFpgaGroupIdx, whereas the picture headers carry
// getGroupIdx; the two must not be swapped.
void initOsdParamFrame(tagSFrame& frame, const COutputGroup& group, size_t payload, uint8_t kind, uint8_t update) {
    SParamFrameTarget target;
    target.groupFlag = 1;
    target.groupIdx = group.getFpgaGroupIdx();
    initParamFrame(frame, target, kOsdParamCommand, payload, 0);
    putPayloadU8(frame, 17, kind);
    putPayloadU8(frame, 18, update);
}

// What the picture frames of a group need, taken from the model: the
// picture's file, the size it is stretched to and the frames' header. The
// decoding needs no model, so it runs without the model lock.
struct SPictureRequest {
    std::string path;
    uint32_t width = 0, height = 0;
    SPictureFrameHeader header;
    const char* builder = "";
    bool isLogo = false;
};

// The picture at `path` stretched to width x height and cut into row pieces.
std::vector<FrameWrapperPtr> pictureFrames(const std::string& path, uint32_t width, uint32_t height,
                                           SPictureFrameHeader header, const char* builder, bool isLogo) {
    // The product is taken in 64 bits because 65536 x 65536 would come out as 0 in 32 bits. A zero
    // width or height is refused by the same test.
    if (uint64_t(width) * height == 0 || uint64_t(width) * height > kMaxPicturePixels) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: picture size {}x{} refused", builder, width, height);
        return {};
    }
    const std::shared_ptr<CImageProcessorBase> picture = makeSkiaImageProcessor();
    if (!picture->loadImageFor(path, width, height)) {
        if (isLogo)
            ZELVO_LOG_LIMITED(spdlog::level::err, "{} read picture failed path:{}!", builder, path);
        else
            ZELVO_LOG_LIMITED(spdlog::level::err, "read picture failed!");
        return {};
    }
    // Asked of the picture as loaded, before scaling. Backgrounds go out without alpha whatever
    // their file holds.
    const bool withAlpha = isLogo && !picture->isOpaque();
    const std::shared_ptr<CImageProcessorBase> scaled = picture->scaleImage(width, height, 0);
    if (!scaled) return {};
    header.alpha = withAlpha ? 1 : 0;
    std::vector<FrameWrapperPtr> frames;
    // Pieces for each row are rounded up: a width of 1920 gives 2359 / 440 = 5, four of 440 pixels
    // and a last one of 160, so 1080 rows need 5400 frames.
    frames.reserve(size_t(height) * ((width + kPiecePixels - 1) / kPiecePixels));
    // Three bytes per pixel serve both readers, so the reader with alpha must also stay within n x
    // 3 bytes.
    uint8_t pixels[kPiecePixels * 3];
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; x += kPiecePixels) {
            const uint32_t n = std::min(width - x, kPiecePixels);
            const bool ok = withAlpha ? scaled->getPicPixelsWithAlpha(x, y, n, pixels)
                                      : scaled->getPicPixels(x, y, n, pixels);
            // A failed read ends the work but keeps the pieces already built, so the caller can
            // receive the upper part of a picture.
            if (!ok) return frames;
            header.pixelCount = static_cast<uint16_t>(n);
            header.firstColumn = static_cast<uint16_t>(x);
            header.row = static_cast<uint16_t>(y);
            frames.push_back(makePictureDataFrame(header, pixels, size_t(n) * 3));
        }
    }
    return frames;
}

// An absent request becomes an empty list, which lets the senders append the result without
// testing it.
std::vector<FrameWrapperPtr> pictureFrames(const std::optional<SPictureRequest>& r) {
    return r ? pictureFrames(r->path, r->width, r->height, r->header, r->builder, r->isLogo)
             : std::vector<FrameWrapperPtr>{};
}

// Reads the model, so it must run before the lock is let go. The header's alpha, pixel count and
// position stay unset here; pictureFrames fills them in for each piece.
std::optional<SPictureRequest> backgroundPicture(const COutputGroup* group) {
    SOGImageInfo slot;
    if (!group || !group->getCurrentBackground(slot) || (slot.flag & 1)) return std::nullopt;
    SPictureRequest r;
    if (slot.fromImageLib) {
        // A slot can still cite a library image that has been removed; no request is made then.
        if (!imageLib().isImageLibImageExist(slot.citedImageId)) return std::nullopt;
        r.path = imageLibPicturePath(slot.citedImageId);
    } else {
        r.path = CConfigure().getTmpDir() + "/videoProcessor/bkg/imageId" + std::to_string(slot.id) +
                 "/src/srcImage.jpg";
    }
    r.header.groupIdx = group->getGroupIdx();
    r.header.kind = kKindBackground;
    r.header.id = slot.id;
    const tagSOGCanvasInfo canvas = group->getCanvasInfo();
    r.width = canvas.width;
    r.height = canvas.height;
    r.builder = "backgroundImageData_ex";
    return r;
}

std::optional<SPictureRequest> logoPicture(const COutputGroup* group) {
    if (!group) return std::nullopt;
    COGOsdInfo osd;
    const uint8_t id = group->getCurrentLogoOsdId();
    // Covers an id without an OSD, as can happen when no single logo is selected.
    if (!group->getOsd(id, osd) || (osd.flag & 1)) return std::nullopt;
    SPictureRequest r;
    if (osd.fromImageLib) {
        if (!imageLib().isImageLibImageExist(osd.citedImageId)) return std::nullopt;
        r.path = imageLibPicturePath(osd.citedImageId);
    } else {
        r.path = platform::storedDevicePath(osd.importPath);
        // Tests the resolved path, the same string that is later opened. Library pictures skip the
        // test because their path is built from the library folder itself.
        if (!isAllowedLogoPath(r.path)) {
            // Each push of the screen tries it again: a line a second for
            // each path.
            static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: pushes may come during exit
            zelvo::logLimited(limits->of(r.path), spdlog::level::err,
                              "{}: logo picture {} lies outside the OSD and image-library folders", "osdLogoData_ex",
                              r.path);
            return std::nullopt;
        }
    }
    r.header.groupIdx = group->getGroupIdx();
    r.header.kind = kKindLogo;
    // The header carries the logo's index, not its OSD id, to match the index osdLogoParam_ex puts
    // in the parameter frame.
    r.header.id = logoIndexOf(*group, id);
    r.width = osd.displayWidth;
    r.height = osd.displayHeight;
    r.builder = "osdLogoData_ex";
    r.isLogo = true;
    return r;
}

// The picture frames of the request, decoded and stretched with the model
// lock let go of (pictures may hold millions of pixels).
std::vector<FrameWrapperPtr> pictureFramesWithoutModelLock(const std::optional<SPictureRequest>& r) {
    zelvo::ModelLockReleased released;
    return pictureFrames(r);
}

std::vector<COutputGroup*> nonNull(const std::vector<COutputGroup*>& groups) {
    std::vector<COutputGroup*> kept;
    for (COutputGroup* g : groups)
        if (g) kept.push_back(g);
    return kept;
}

void appendFrames(std::vector<FrameWrapperPtr>& to, std::vector<FrameWrapperPtr>&& more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void postFast(const std::vector<FrameWrapperPtr>& frames) {
    auto fast = std::make_shared<COutputFastFrame>(frames);
    fast->setCompositeId(0);
    postOutputFrame(fast);
}

}  // namespace

// Builds one frame for each non-null group. With update or force set, the frame names the current
// background with its show bit clear.
std::vector<FrameWrapperPtr> backgroundImageParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update,
                                                     uint8_t force) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        uint8_t id = 0;
        bool showable = false;
        // A plain refresh can show a background only while the image master switch is on and a
        // shown background exists. Otherwise the current id goes out as not shown.
        if (update == 0 && force == 0 && group->getImageMasterSwitch() && group->getShownBackgroundId(id)) {
            showable = isBackgroundShowable(*group, id);
        } else {
            id = group->getCurrentBackgroundId();
        }
        SOGImageInfo slot;
        group->getBackground(id, slot);

        tagSFrame frame;
        initOsdParamFrame(frame, *group, kBackgroundParamPayload, kKindBackground, update);
        // Bit 0 says shown, bit 1 solid colour, bits 4-7 the id: a shown solid colour with id 3
        // gives 1 + 2 + 0x30 = 0x33. Ids above 15 lose their upper bits.
        putPayloadU8(frame, 34, static_cast<uint8_t>((showable ? 1 : 0) | (slot.type & 1) << 1 | (id & 0x0F) << 4));
        const tagSOGCanvasInfo canvas = group->getCanvasInfo();
        const SOsdRect whole{0, 0, int32_t(canvas.width), int32_t(canvas.height)};
        putPayloadU16(frame, 39, static_cast<uint16_t>(canvas.width));
        putPayloadU16(frame, 41, static_cast<uint16_t>(canvas.height));
        putPayloadU8(frame, 43, 8);
        // Input and output windows are both the full canvas, since the picture was already
        // stretched to that size.
        putOsdWindow(frame, 47, whole);
        putOsdWindow(frame, 55, whole);
        if (slot.type == 1) {
            // Starts as black, so the frame never carries uninitialised bytes. Each 8-bit channel
            // is widened to a 16-bit field.
            uint8_t rgb[3] = {};
            group->getBackgroundSolidColor(id, rgb);
            putPayloadU16(frame, 67, 8);
            putPayloadU16(frame, 69, rgb[0]);
            putPayloadU16(frame, 71, rgb[1]);
            putPayloadU16(frame, 73, rgb[2]);
        }
        frames.push_back(sendSFrameWrapper_ex(frame, "backgroundImageParam_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> backgroundImageData_ex(const COutputGroup* group) {
    return pictureFrames(backgroundPicture(group));
}

std::vector<FrameWrapperPtr> osdLogoParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update,
                                             uint8_t force) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        const std::set<uint8_t> enabled = group->getEnabledLiveOsdIds(1);
        // The logo is marked shown only on a plain refresh with exactly one live logo; with none
        // or several, the current logo is described with the show bit clear.
        const bool single = update == 0 && force == 0 && enabled.size() == 1;
        const uint8_t id = single ? *enabled.begin() : group->getCurrentLogoOsdId();
        COGOsdInfo osd;
        group->getOsd(id, osd);
        SOsdRect input, output;
        if (single) {
            tagSOGLayerInfo layer{};
            if (group->getShownLayerBySourceType(0, layer, kSourceTypeLogo)) {
                const tagSOGCanvasInfo canvas = group->getCanvasInfo();
                // The layer's position is set against the canvas to find which part of the logo is
                // visible and where it lands.
                calcOsdWindow(input, output, {0, 0, layer.width, layer.height},
                              {0, 0, int32_t(canvas.width), int32_t(canvas.height)},
                              {layer.x, layer.y, layer.width, layer.height}, 0);
            }
        } else {
            // A logo that is not shown gets its full stored area, with no reference to the canvas.
            // The cast to int16_t lets a stored 65535 mean -1, a position left of or above the
            // canvas.
            input = {0, 0, osd.displayWidth, osd.displayHeight};
            output = {int16_t(osd.displayX), int16_t(osd.displayY), osd.displayWidth, osd.displayHeight};
        }
        // Cut to four bits because it also goes into the upper half of byte 34: index 2 of a shown
        // logo gives 0x21.
        const uint8_t index = logoIndexOf(*group, id) & 0x0F;
        tagSFrame frame;
        initOsdParamFrame(frame, *group, kLogoParamPayload, kKindLogo, update);
        putPayloadU8(frame, 34, static_cast<uint8_t>((single ? 1 : 0) | index << 4));
        putPayloadU8(frame, 36, index);
        putPayloadU16(frame, 39, osd.displayWidth);
        putPayloadU16(frame, 41, osd.displayHeight);
        putPayloadU8(frame, 43, 8);
        putOsdWindow(frame, 47, input);
        putOsdWindow(frame, 55, output);
        frames.push_back(sendSFrameWrapper_ex(frame, "osdLogoParam_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> osdLogoData_ex(const COutputGroup* group) { return pictureFrames(logoPicture(group)); }

// Changes the groups as well as building frames. Each selection must come before its builder,
// because the builders fall back on the current id when nothing can be shown.
std::vector<FrameWrapperPtr> setShownOsdAndBackground_ex(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    for (COutputGroup* group : groups) {
        if (!group) continue;
        uint8_t shown = 0;
        // Falls back to background 0 when none is shown.
        group->setCurrentBackgroundId(group->getShownBackgroundId(shown) ? shown : 0);
        appendFrames(frames, backgroundImageParam_ex({group}, 0, 0));

        const std::set<uint8_t> subtitles = group->getEnabledOsdIds(0);
        group->setCurrentSubtitleOsdId(subtitles.size() == 1 ? *subtitles.begin() : 0);
        appendFrames(frames, setSubtitleParam_ex({group}, 0, 0));

        const std::set<uint8_t> logos = group->getEnabledOsdIds(1);
        group->setCurrentLogoOsdId(logos.size() == 1 ? *logos.begin() : kNoLogo);
        appendFrames(frames, osdLogoParam_ex({group}, 0, 0));
    }
    return frames;
}

// Takes no lock itself, unlike the two senders below, so the caller must hold it throughout.
void sendBackgroundImageParam(const std::vector<COutputGroup*>& groups, uint8_t update, uint8_t force) {
    // Nulls go first, so that batch start, parameters and batch end all speak of the same groups.
    const std::vector<COutputGroup*> kept = nonNull(groups);
    std::vector<FrameWrapperPtr> params = backgroundImageParam_ex(kept, update, force);
    // With no group left, not even an empty batch is posted.
    if (params.empty()) return;
    std::vector<FrameWrapperPtr> frames = setBatchStart_ex(kept);
    appendFrames(frames, std::move(params));
    appendFrames(frames, setBatchEnd_ex(kept));
    postFast(frames);
}

namespace {

// The indexes of the listed groups: a group is looked up again by its index
// after a picture was decoded without the model lock.
std::vector<uint8_t> indexesOf(const std::vector<COutputGroup*>& groups) {
    std::vector<uint8_t> out;
    for (COutputGroup* g : nonNull(groups)) out.push_back(g->getGroupIdx());
    return out;
}

COutputGroup* groupAt(uint8_t groupIdx) { return CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx); }

}  // namespace

void sendBackgroundImage(const std::vector<COutputGroup*>& groups) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    // Indexes are collected before the first decoding, since any pointer in the caller's list may
    // be dead once the lock has been let go.
    for (uint8_t groupIdx : indexesOf(groups)) {
        COutputGroup* group = groupAt(groupIdx);
        if (!group) continue;
        std::vector<FrameWrapperPtr> frames = setBatchStart_ex({group});
        // Built from the state before decoding; the update 0 frame below is built afterwards and
        // so carries changes made in the meantime.
        appendFrames(frames, backgroundImageParam_ex({group}, 1, 0));
        std::vector<FrameWrapperPtr> picture = pictureFramesWithoutModelLock(backgroundPicture(group));
        // Deleted while its picture was decoded: nothing goes out for it.
        if (!(group = groupAt(groupIdx))) continue;
        // May add nothing, for example for a solid colour; both parameter frames and the batch end
        // still go out.
        appendFrames(frames, std::move(picture));
        appendFrames(frames, backgroundImageParam_ex({group}, 0, 0));
        appendFrames(frames, setBatchEnd_ex({group}));
        postFast(frames);
    }
}

// withPicture is both a switch and the update value: any non-zero value is written as it is into
// the first parameter frame.
void sendOsdLogo(const std::vector<COutputGroup*>& groups, uint8_t withPicture) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (uint8_t groupIdx : indexesOf(groups)) {
        COutputGroup* group = groupAt(groupIdx);
        if (!group) continue;
        std::vector<FrameWrapperPtr> frames = setBatchStart_ex({group});
        // Without a picture the lock is held for the whole pass, so the group needs no second
        // lookup.
        if (withPicture) {
            appendFrames(frames, osdLogoParam_ex({group}, withPicture, 0));
            std::vector<FrameWrapperPtr> picture = pictureFramesWithoutModelLock(logoPicture(group));
            // Leaves before postFast, so the batch start already built is dropped with the rest
            // and no open batch is sent.
            if (!(group = groupAt(groupIdx))) continue;
            appendFrames(frames, std::move(picture));
        }
        appendFrames(frames, osdLogoParam_ex({group}, 0, 0));
        appendFrames(frames, setBatchEnd_ex({group}));
        postFast(frames);
    }
}
