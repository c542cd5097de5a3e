// The side records of the output group document: subtitle and logo OSDs,
// backgrounds and the quick file, with the folders that hold their files.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <vector>

#include "core/CConfigure.h"
#include "core/LogRateLimit.h"
#include "platform/Charset.h"
#include "core/FileUtils.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "media/CQuickFile.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/OutputGroupSections.h"
#include "platform/DeviceRoot.h"

namespace fs = std::filesystem;

namespace ogsections {

using B = CBaseStoreParam;

// The name leaves the model's GB2312 for UTF-8, which JSON strings need; the thumbnail path is
// written as it is held. The eight keys that imageFromJson demands are all written here, so
// dropping one would make every saved background read as an empty slot.
Json imageToJson(const SOGImageInfo& i) {
    return Json{{"image_id", uint64_t(i.id)},
                {"image_flag", uint64_t(i.flag)},
                {"image_is_show", uint64_t(i.shown)},
                {"image_name", zelvo::gb2312ToUtf8(i.name)},
                {"image_type", int64_t(i.type)},
                {"image_solid_r", uint64_t(i.solidR)},
                {"image_solid_g", uint64_t(i.solidG)},
                {"image_solid_b", uint64_t(i.solidB)},
                {"image_thumbnail_path", i.thumbnailPath},
                {"image_bListHidden", uint64_t(i.listHidden)},
                {"image_bFromImageLib", uint64_t(i.fromImageLib)},
                {"image_citedId", uint64_t(i.citedImageId)}};
}

// All or nothing for the main keys: the presence of all eight is checked before the first field is
// set, so a partial record yields a default picture and never a half-filled one.
SOGImageInfo imageFromJson(Json& o) {
    SOGImageInfo i;
    static const char* const kRequired[] = {"image_id",      "image_is_show", "image_name",    "image_type",
                                            "image_solid_r", "image_solid_g", "image_solid_b", "image_thumbnail_path"};
    for (const char* key : kRequired) {
        if (!B::member(o, key)) return i;  // the picture stays at its defaults
    }
    i.id = B::getInt<uint8_t>(o, "image_id");
    i.shown = B::getInt<uint8_t>(o, "image_is_show");
    // The conversion takes a C string, so a name ends at its first zero character.
    i.name = zelvo::utf8CStrToGb2312(B::getString(o, "image_name").c_str());
    i.type = B::getEnum<uint8_t>(o, "image_type");
    i.solidR = B::getInt<uint8_t>(o, "image_solid_r");
    i.solidG = B::getInt<uint8_t>(o, "image_solid_g");
    i.solidB = B::getInt<uint8_t>(o, "image_solid_b");
    i.thumbnailPath = B::getString(o, "image_thumbnail_path");
    // These three count only together. With one missing, all keep their defaults, so a cited id is
    // never taken over without the mark that says whether the picture comes from the library.
    if (B::member(o, "image_flag") && B::member(o, "image_bFromImageLib") && B::member(o, "image_citedId")) {
        i.flag = B::getInt<uint8_t>(o, "image_flag");
        i.fromImageLib = B::getInt<uint8_t>(o, "image_bFromImageLib");
        i.citedImageId = B::getInt<uint32_t>(o, "image_citedId");
    }
    // Optional by itself: an absent key leaves the default and does not affect the other fields.
    i.listHidden = B::getInt<uint8_t>(o, "image_bListHidden", i.listHidden);
    return i;
}

// The position is held unsigned but may lie left of or above the origin, so it is written as
// signed 16-bit: a held 65526 becomes -10. Size and opacity stay unsigned. "og_logo_thumnail_path"
// must be spelled as logoFromJson reads it.
Json logoToJson(const COGOsdInfo& o) {
    return Json{{"og_logo_id", uint64_t(o.id)},
                {"og_logo_flag", uint64_t(o.flag)},
                {"og_logo_type", int64_t(o.type)},
                {"og_logo_bListHidden", uint64_t(o.listHidden)},
                {"og_logo_bFromImageLib", uint64_t(o.fromImageLib)},
                {"og_logo_citedId", uint64_t(o.citedImageId)},
                {"og_logo_name", zelvo::gb2312ToUtf8(o.name)},
                {"og_logo_import_path", o.importPath},
                {"og_logo_thumnail_path", o.thumbnailPath},
                {"og_logo_enable", int64_t(int32_t(o.enable))},
                {"og_logo_pos_lock", uint64_t(o.posLock)},
                {"og_logo_x", int64_t(int16_t(o.displayX))},
                {"og_logo_y", int64_t(int16_t(o.displayY))},
                {"og_logo_width", uint64_t(o.displayWidth)},
                {"og_logo_height", uint64_t(o.displayHeight)},
                {"og_logo_opacity", uint64_t(o.opacity)}};
}

// Starts from a default OSD and offers each field's default as the fallback, so no key is
// required, unlike a background's record.
COGOsdInfo logoFromJson(Json& o) {
    COGOsdInfo l;
    l.id = B::getInt<uint8_t>(o, "og_logo_id", l.id);
    l.flag = B::getInt<uint8_t>(o, "og_logo_flag", l.flag);
    l.type = B::getEnum<uint8_t>(o, "og_logo_type", l.type);
    l.listHidden = B::getInt<uint8_t>(o, "og_logo_bListHidden", l.listHidden);
    l.fromImageLib = B::getInt<uint8_t>(o, "og_logo_bFromImageLib", l.fromImageLib);
    l.citedImageId = B::getInt<uint32_t>(o, "og_logo_citedId", l.citedImageId);
    // Held in GB2312 and written as UTF-8, as a background's name.
    if (B::member(o, "og_logo_name")) l.name = zelvo::utf8CStrToGb2312(B::getString(o, "og_logo_name").c_str());
    l.importPath = B::getString(o, "og_logo_import_path", l.importPath);
    l.thumbnailPath = B::getString(o, "og_logo_thumnail_path", l.thumbnailPath);
    // Read signed and cast back, as it was written; a value with the top bit set would otherwise
    // not match the signed number in the document.
    l.enable = uint32_t(B::getInt<int32_t>(o, "og_logo_enable", int32_t(l.enable)));
    l.posLock = B::getInt<uint8_t>(o, "og_logo_pos_lock", l.posLock);
    // The signed number goes back into the unsigned field with the same bits: -10 is held as
    // 65526.
    l.displayX = uint16_t(B::getInt<int16_t>(o, "og_logo_x", int16_t(l.displayX)));
    l.displayY = uint16_t(B::getInt<int16_t>(o, "og_logo_y", int16_t(l.displayY)));
    l.displayWidth = B::getInt<uint16_t>(o, "og_logo_width", l.displayWidth);
    l.displayHeight = B::getInt<uint16_t>(o, "og_logo_height", l.displayHeight);
    l.opacity = B::getInt<uint8_t>(o, "og_logo_opacity", l.opacity);
    return l;
}

namespace {

// Shared by the font and the background colour of a subtitle; the enclosing key tells the two
// apart.
Json colorToJson(const SOsdColor& c) {
    return Json{{"bitWidth", uint64_t(c.bitWidth)},
                {"flag", uint64_t(c.flag)},
                {"r", uint64_t(c.r)},
                {"g", uint64_t(c.g)},
                {"b", uint64_t(c.b)}};
}

// Changes only the fields whose keys are present, so the caller's colour supplies the rest.
void colorFromJson(Json& o, SOsdColor& c) {
    c.bitWidth = B::getInt<uint8_t>(o, "bitWidth", c.bitWidth);
    c.flag = B::getInt<uint8_t>(o, "flag", c.flag);
    c.r = B::getInt<uint16_t>(o, "r", c.r);
    c.g = B::getInt<uint16_t>(o, "g", c.g);
    c.b = B::getInt<uint16_t>(o, "b", c.b);
}

}  // namespace

// Unlike the flat logo record, this one nests the text, display and scroll values in objects of
// their own; subtitleFromJson opens the same ones. Name and content go through stringToText, while
// the face name is converted from GBK, so the reader must undo each in its own way.
Json subtitleToJson(const COGOsdInfo& o) {
    const SOsdTextParam& t = o.textParam;
    Json text{{"textEffectFlag", uint64_t(t.textEffectFlag)},
              {"faceName", zelvo::gbkToUtf8(t.faceName)},
              {"fontSize", uint64_t(t.fontSize)},
              {"fontColor", colorToJson(t.fontColor)},
              {"backColor", colorToJson(t.backColor)},
              {"textPictureEffectFlag", uint64_t(t.textPictureEffectFlag)},
              {"customPictureSize", {{"width", uint64_t(t.customPictureWidth)}, {"height", uint64_t(t.customPictureHeight)}}},
              {"spacing", uint64_t(t.spacing)},
              {"content", B::stringToText(t.content)}};
    return Json{{"id", uint64_t(o.id)},
                {"flag", uint64_t(o.flag)},
                {"enable", int64_t(int32_t(o.enable))},
                {"type", int64_t(o.type)},
                {"name", B::stringToText(o.name)},
                {"bListHidden", uint64_t(o.listHidden)},
                {"opacity", uint64_t(o.opacity)},
                {"thumbnailPathToWeb", o.thumbnailPath},
                {"textParam", std::move(text)},
                {"posLock", uint64_t(o.posLock)},
                {"osd_picture_width", uint64_t(o.pictureWidth)},
                {"osd_picture_height", uint64_t(o.pictureHeight)},
                {"display",
                 {{"x", int64_t(int16_t(o.displayX))},
                  {"y", int64_t(int16_t(o.displayY))},
                  {"width", uint64_t(o.displayWidth)},
                  {"height", uint64_t(o.displayHeight)}}},
                {"scroll",
                 {{"enable", uint64_t(o.scrollEnable)},
                  {"direction", int64_t(o.scrollDirection)},
                  {"speed", uint64_t(o.scrollSpeed)}}}};
}

// A missing nested object leaves its whole part of the OSD at the defaults, and a present one may
// still lack single keys. The texts and the thumbnail path are read without a fallback of their
// own.
COGOsdInfo subtitleFromJson(Json& o) {
    COGOsdInfo s;
    s.id = B::getInt<uint8_t>(o, "id", s.id);
    s.flag = B::getInt<uint8_t>(o, "flag", s.flag);
    s.enable = uint32_t(B::getInt<int32_t>(o, "enable", int32_t(s.enable)));
    s.type = B::getEnum<uint8_t>(o, "type", s.type);
    // Counterpart of stringToText in the writer; a plain getString here would skip the reverse
    // step. The content below is read the same way.
    s.name = B::getTextString(o, "name");
    s.listHidden = B::getInt<uint8_t>(o, "bListHidden", s.listHidden);
    s.opacity = B::getInt<uint8_t>(o, "opacity", s.opacity);
    s.thumbnailPath = B::getString(o, "thumbnailPathToWeb");
    if (Json* text = B::member(o, "textParam")) {
        SOsdTextParam& t = s.textParam;
        t.textEffectFlag = B::getInt<uint8_t>(*text, "textEffectFlag", t.textEffectFlag);
        // Held in GBK, as a host sends it; written as UTF-8 (a JSON string
        // cannot carry GBK's bytes).
        t.faceName = zelvo::utf8ToGbk(B::getString(*text, "faceName"));
        t.fontSize = B::getInt<uint16_t>(*text, "fontSize", t.fontSize);
        if (Json* c = B::member(*text, "fontColor")) colorFromJson(*c, t.fontColor);
        if (Json* c = B::member(*text, "backColor")) colorFromJson(*c, t.backColor);
        t.textPictureEffectFlag = B::getInt<uint16_t>(*text, "textPictureEffectFlag", t.textPictureEffectFlag);
        if (Json* size = B::member(*text, "customPictureSize")) {
            t.customPictureWidth = B::getInt<uint16_t>(*size, "width", t.customPictureWidth);
            t.customPictureHeight = B::getInt<uint16_t>(*size, "height", t.customPictureHeight);
        }
        t.spacing = B::getInt<uint16_t>(*text, "spacing", t.spacing);
        t.content = B::getTextString(*text, "content");
    }
    s.posLock = B::getInt<uint8_t>(o, "posLock", s.posLock);
    s.pictureWidth = B::getInt<uint16_t>(o, "osd_picture_width", s.pictureWidth);
    s.pictureHeight = B::getInt<uint16_t>(o, "osd_picture_height", s.pictureHeight);
    if (Json* d = B::member(o, "display")) {
        // Signed in the document, unsigned in the model, as for a logo's position.
        s.displayX = uint16_t(B::getInt<int16_t>(*d, "x", int16_t(s.displayX)));
        s.displayY = uint16_t(B::getInt<int16_t>(*d, "y", int16_t(s.displayY)));
        s.displayWidth = B::getInt<uint16_t>(*d, "width", s.displayWidth);
        s.displayHeight = B::getInt<uint16_t>(*d, "height", s.displayHeight);
    }
    if (Json* sc = B::member(o, "scroll")) {
        s.scrollEnable = B::getInt<uint8_t>(*sc, "enable", s.scrollEnable);
        s.scrollDirection = B::getEnum<uint8_t>(*sc, "direction", s.scrollDirection);
        s.scrollSpeed = B::getInt<uint32_t>(*sc, "speed", s.scrollSpeed);
    }
    return s;
}

}  // namespace ogsections

namespace {

using Json = CBaseStoreParam::Json;

// Wants at least one digit after the offset: "id12" from 2 passes, "id" from 2 does not. The
// characters are taken as unsigned because isdigit is undefined for negative values.
bool isDecimal(const std::string& text, size_t from) {
    return text.size() > from &&
           std::all_of(text.begin() + long(from), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The picture folders of OSDs are the item folders the OSD jobs publish into:
// <OSD dir>/outputGroup<N>/id<M>. A path from a package naming any other
// folder is neither copied into packages nor replaced on a load.
bool isOsdItemFolder(const std::string& folder) {
    // Accepts exactly two levels below the OSD folder: "outputGroup3/id12" passes, while
    // "outputGroup3", "outputGroup3/id12/old" and "outputGroup3/idx" do not. The 11 and the 2
    // below are the lengths of the two prefixes, after which only digits may follow.
    const std::string osdDir = CConfigure().getOsdDir();
    if (!zelvo::isInsideDir(folder, osdDir)) return false;
    std::error_code ec;
    // Both paths are resolved before they are compared, because lexically_relative works on the
    // text alone: a link or a ".." in one of them would give the wrong parts.
    const fs::path relative = fs::weakly_canonical(folder, ec).lexically_relative(fs::weakly_canonical(osdDir, ec));
    if (ec) return false;
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    return parts.size() == 2 && parts[0].rfind("outputGroup", 0) == 0 && isDecimal(parts[0], 11) &&
           parts[1].rfind("id", 0) == 0 && isDecimal(parts[1], 2);
}

// Saving copies from this folder and loading copies into it. The path depends on the background's
// id only, not on the group.
std::string backgroundWorkingDir(uint8_t id) {
    return CConfigure().getTmpDir() + "/videoProcessor/bkg/imageId" + std::to_string(id);
}

// The folder of a stored picture path as the model holds it, and where it lies.
struct PictureFolder {
    // The folder as the model names it; the log messages use this one.
    std::string stored;
    // The same folder mapped to where it lies on this device; file operations use this one. Empty
    // when the stored path has no folder.
    std::string real;
};

// An empty folder stays empty instead of being mapped, so that callers can tell "no path" from a
// real folder by real.empty().
PictureFolder folderOf(const std::string& storedPath) {
    PictureFolder f;
    f.stored = zelvo::getParentPath(storedPath);
    f.real = f.stored.empty() ? std::string() : platform::storedDevicePath(f.stored);
    return f;
}

// The bytes of the regular files under `folder`, and of the largest one.
void folderBytes(const std::string& folder, uint64_t& bytes, uint64_t& largest) {
    // Both results are reset first, so a folder that does not exist gives 0 and 0. The walk uses
    // error codes throughout and throws nothing for a file that vanishes meanwhile; folders and
    // special files are not counted.
    bytes = largest = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const uint64_t size = it->file_size(ec);
        if (ec) break;
        bytes += size;
        largest = std::max(largest, size);
    }
}

// Whether a group's picture folder may go into packages as it is now: each
// file within a copied file's bound, and what grew past the budget's ledger
// entry for the slot (pictures other programs put there, or a first save)
// weighed against the copied files' budget. The ledger takes what goes.
bool pictureFits(const char* writer, uint8_t group, uint16_t slot, const std::string& folder) {
    // Has an effect beyond its answer: on success the ledger entry of the slot becomes the
    // folder's present size. With 300 bytes held and 500 found, the budget is asked to admit the
    // growth from 300 to 500; with 200 found nothing is asked and the entry drops to 200.
    uint64_t bytes = 0, largest = 0;
    folderBytes(folder, bytes, largest);
    // Checked before the total, since one file over the bound is refused however much room the
    // budget has left.
    if (largest > storagebudget::kCopiedFileBytes) {
        storagebudget::refuse(writer, fmt::format("{} holds a file of {} bytes, a package copies files of at most {}",
                                                  folder, largest, storagebudget::kCopiedFileBytes));
        return false;
    }
    // The slot number keeps subtitles, logos and backgrounds of one group apart; the callers add
    // kLogoSlot or kBackgroundSlot to the id for this.
    const uint64_t held = storagebudget::fileBytes(storagebudget::EFileKind::Picture, group, slot);
    if (bytes > held && !storagebudget::admit(writer, {0, 0, held, bytes})) return false;
    storagebudget::setFileBytes(storagebudget::EFileKind::Picture, group, slot, bytes);
    return true;
}

// A slot with content has its picture folder: copied beside the document when
// it is an OSD item folder, the slot written either way; a slot whose folder
// is gone, or that the package has no room for, is left out (false).
bool copyOsdFolder(const char* writer, const COGOsdInfo& osd, const std::string& storedPath,
                   const std::string& sideDir, bool withSideDir, uint8_t group, uint16_t slot) {
    // The result tells the caller whether to write the slot's settings, not whether files were
    // copied. The check for the folder comes first and applies without a side folder too, so a
    // slot whose pictures are gone is left out of every save.
    const PictureFolder folder = folderOf(storedPath);
    if (folder.real.empty() || !zelvo::isDirectory(folder.real)) {
        spdlog::error("{}: {} not exist, delete osd {} param!", writer, folder.stored, osd.id);
        return false;
    }
    // Still true: the settings are worth keeping although the files stay behind. This test must
    // stand before the budget check, so that a foreign folder is neither measured nor entered in
    // the ledger.
    if (!isOsdItemFolder(folder.real)) {
        spdlog::error("{}: {} is no OSD item folder: osd {} written without it", writer, folder.stored, osd.id);
        return true;
    }
    // Without a side folder nothing is copied, so the budget is not asked and its ledger stays as
    // it is.
    if (withSideDir && !pictureFits(writer, group, slot, folder.real)) {
        spdlog::error("{}: no room for {} in the package: osd {} left out", writer, folder.stored, osd.id);
        return false;
    }
    if (withSideDir && !zelvo::copyDir(folder.real, sideDir))
        spdlog::error("{}: copy of {} failed: osd {} written without it", writer, folder.stored, osd.id);
    return true;
}

// The side folder of a slot back to the slot's picture folder.
void restoreOsdFolder(const char* reader, const COGOsdInfo& osd, const std::string& storedPath,
                      const std::string& sideDir) {
    // Tested before the target is looked at: without files in the package, the picture folder on
    // the device is left untouched.
    if (!zelvo::isDirectory(sideDir)) {
        spdlog::warn("{}: no folder {} in the package: osd {} keeps its settings", reader, sideDir, osd.id);
        return;
    }
    const PictureFolder folder = folderOf(storedPath);
    // The target comes from a path in the loaded document, so it must pass the same folder test as
    // on a save before anything is copied over it.
    if (folder.real.empty() || !isOsdItemFolder(folder.real)) {
        spdlog::error("{}: {} is no OSD item folder: osd {} restored without its files", reader, folder.stored,
                      osd.id);
        return;
    }
    if (!zelvo::copyDir(sideDir, folder.real))
        spdlog::error("{}: copy of {} to {} failed", reader, sideDir, folder.real);
}

// This and isLogoRecord each exclude the other's type instead of naming their own: type 0 is a
// subtitle only, type 1 a logo only, and a type such as 2 counts as both. Such a slot is saved in
// both lists.
bool isSubtitleRecord(const COGOsdInfo& o) { return o.type != 1; }
bool isLogoRecord(const COGOsdInfo& o) { return o.type != 0; }
// A logo picture of its own, not one cited from the image library.
bool hasOwnLogoPicture(const COGOsdInfo& o) { return !o.isEmpty() && o.fromImageLib == 0; }
// The type must be 0 here as well; backgrounds of other types are saved and loaded without any
// folder.
bool hasOwnBackgroundPicture(const SOGImageInfo& b) { return b.type == 0 && !b.isEmpty() && b.fromImageLib == 0; }

}  // namespace

// The four folder functions are used by saving and loading alike, so a changed path would leave
// the files of existing packages unfound. With an empty m_sideDir they would name folders at the
// root of the file system; callers test it before they use the result.
std::string CStoreOutputGroupParam::getOsdSideDir(uint8_t id) const {
    return m_sideDir + "/osd/id" + std::to_string(id);
}
// A branch of its own, so that a logo and a subtitle with the same id do not share files.
std::string CStoreOutputGroupParam::getLogoSideDir(uint8_t id) const {
    return m_sideDir + "/logo/id" + std::to_string(id);
}
// Named as in backgroundWorkingDir, below the package's folder.
std::string CStoreOutputGroupParam::getBackgroundSideDir(uint8_t id) const {
    return m_sideDir + "/bkg/imageId" + std::to_string(id);
}
// Keyed by the group, since a group has one quick file.
std::string CStoreOutputGroupParam::getQuickFileSideDir(uint8_t groupIdx) const {
    return m_sideDir + "/quickfile/id" + std::to_string(groupIdx);
}

// Backgrounds without a picture of their own go straight into the list. One with its own picture
// must first fit the budget and then be copied; if either fails, its settings are left out too,
// whereas an OSD whose copy fails is still written. Without a side folder all are listed and
// nothing is copied.
void CStoreOutputGroupParam::SaveOGImageInfo(Json& value, const COutputGroup& group) const {
    value = Json{{"image_master_switch", int64_t(group.getImageMasterSwitch())}, {"imageInfo", Json::array()}};
    // A reference into the value built above; the value must not be assigned anew while the loop
    // fills the list.
    Json& list = value["imageInfo"];
    for (const SOGImageInfo& b : group.getBackgroundList(false)) {
        // A picture that cannot go with its settings leaves them out.
        if (hasOwnBackgroundPicture(b) && !m_sideDir.empty() &&
            (!pictureFits("SaveOGImageInfo", group.getGroupIdx(), storagebudget::kBackgroundSlot + b.id,
                          backgroundWorkingDir(b.id)) ||
             !zelvo::copyDir(backgroundWorkingDir(b.id), getBackgroundSideDir(b.id))))
            continue;
        list.push_back(ogsections::imageToJson(b));
    }
}

// Writes the subtitle half of the group's OSD list. Empty slots are written without looking for a
// folder; for the others copyOsdFolder decides. The folder is the one that holds the thumbnail,
// and the ledger slot is the plain id.
void CStoreOutputGroupParam::SaveOGOsdInfo(Json& value, const COutputGroup& group) const {
    for (const COGOsdInfo& o : group.getOsdList(false)) {
        if (!isSubtitleRecord(o)) continue;
        if (!o.isEmpty() && !copyOsdFolder("SaveOGOsdInfo", o, o.thumbnailPath, getOsdSideDir(o.id),
                                           !m_sideDir.empty(), group.getGroupIdx(), o.id))
            continue;
        value.push_back(ogsections::subtitleToJson(o));
    }
}

// Walks the same OSD list as SaveOGOsdInfo for the logo half. Here the folder comes from the
// import path, and only logos with a picture of their own need one: empty slots and those citing
// the image library are written at once. The offset keeps logo 3 apart from subtitle 3 in the
// ledger.
void CStoreOutputGroupParam::SaveOGLogoInfo(Json& value, const COutputGroup& group) const {
    for (const COGOsdInfo& o : group.getOsdList(false)) {
        if (!isLogoRecord(o)) continue;
        if (hasOwnLogoPicture(o) &&
            !copyOsdFolder("SaveOGLogoInfo", o, o.importPath, getLogoSideDir(o.id), !m_sideDir.empty(),
                           group.getGroupIdx(), uint16_t(storagebudget::kLogoSlot + o.id)))
            continue;
        value.push_back(ogsections::logoToJson(o));
    }
}

// Adds nothing to the document: the quick file travels only as a folder beside it. A failure is
// logged and the save goes on without the file.
void CStoreOutputGroupParam::SaveOGQuickFile(const COutputGroup& group) const {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} start...", "SaveOGQuickFile");
    const uint8_t groupIdx = group.getGroupIdx();
    // Held as a shared pointer through the whole copy, so the object cannot be destroyed while its
    // reader side is in use.
    const std::shared_ptr<CQuickFile> file = getQuickFile(groupIdx);
    if (!file) {
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: ogId={}: quickFile not exist!", "SaveOGQuickFile", groupIdx);
        return;
    }
    if (m_sideDir.empty()) return;
    const std::string folder = zelvo::getParentPath(file->getPath());
    // On the reader side of the file's gate: no write is half done in the copy.
    file->onReaderSide([&] {
        // Checked inside the gate, together with the copy, so that a writer held off by it cannot
        // change the folder between the two steps.
        if (!zelvo::isDirectory(folder)) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} not exist, delete quickfile {} param!", "SaveOGQuickFile",
                              folder, groupIdx);
        } else if (!zelvo::copyDir(folder, getQuickFileSideDir(groupIdx))) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: copy of {} failed", "SaveOGQuickFile", folder);
        }
    });
}

// Collects the whole list before it reaches the group, which then replaces its backgrounds in one
// call. Of several records with one id the first wins.
void CStoreOutputGroupParam::LoadOGImageInfo(Json& value, COutputGroup& group) const {
    group.setImageMasterSwitch(getInt<uint8_t>(value, "image_master_switch"));
    std::vector<SOGImageInfo> list;
    std::set<uint8_t> ids;
    if (Json* entries = member(value, "imageInfo")) {
        forEachByPosition(*entries, [&](size_t, Json& element) {
            // A record without its main keys comes back as a default picture with the default id,
            // so a second such record is dropped as a repeat.
            SOGImageInfo b = ogsections::imageFromJson(element);
            if (ids.insert(b.id).second) list.push_back(std::move(b));
            else spdlog::warn("LoadOGImageInfo: group {}: background {} repeated, ignored", m_groupIdx, b.id);
        });
    }
    // Also done when "imageInfo" is absent: the group then gets an empty list.
    group.setBackgroundList(std::move(list));
    spdlog::debug("LoadOGImageInfo");
}

// Takes the enclosing object and not a single section, because subtitles and logos share one list
// in the group and setOsdList must get both at once. With neither key present the group's list is
// left alone.
void CStoreOutputGroupParam::LoadOGOsdInfo(Json& info, COutputGroup& group) const {
    Json* subtitles = member(info, "og_osd");
    Json* logos = member(info, "og_logo_info");
    if (!subtitles && !logos) return;
    std::vector<COGOsdInfo> list;
    std::set<uint8_t> ids;
    // A slot of neither type is in both sections: it is read once.
    auto add = [&](COGOsdInfo osd) {
        // insert reports whether the id is new; only then is the OSD kept, so each id appears once
        // in the list.
        if (ids.insert(osd.id).second) list.push_back(std::move(osd));
    };
    // Subtitles go first, so for a slot found in both sections the subtitle record is the one
    // kept, and with it the text that a logo record does not carry.
    if (subtitles) forEachByPosition(*subtitles, [&](size_t, Json& o) { add(ogsections::subtitleFromJson(o)); });
    if (logos) forEachByPosition(*logos, [&](size_t, Json& o) { add(ogsections::logoFromJson(o)); });
    group.setOsdList(std::move(list));
    spdlog::debug("LoadOGOsdInfo");
}

// Needs the group's OSD and background lists already loaded, since the ids and paths in them say
// which side folder goes where. It copies files and updates the ledger, but does not change the
// group.
void CStoreOutputGroupParam::LoadOGSideFolders(const COutputGroup& group) const {
    if (m_sideDir.empty()) return;
    // The budget's ledger holds what the package brought.
    const uint8_t groupIdx = group.getGroupIdx();
    // Before any count: slots that the package does not fill would otherwise keep the sizes of the
    // former pictures.
    storagebudget::forgetFiles(storagebudget::EFileKind::Picture, groupIdx);
    // Measures the package's folder, not the one restored. A missing side folder counts as 0
    // bytes, so the slot is entered either way.
    auto count = [&](uint16_t slot, const std::string& side) {
        uint64_t bytes = 0, largest = 0;
        folderBytes(side, bytes, largest);
        storagebudget::setFileBytes(storagebudget::EFileKind::Picture, groupIdx, slot, bytes);
    };
    // The two tests are independent, not alternatives: a slot that is both subtitle and logo has
    // both its folders restored and counted, each under its own ledger slot.
    for (const COGOsdInfo& o : group.getOsdList(false)) {
        if (isSubtitleRecord(o) && !o.isEmpty()) {
            restoreOsdFolder("LoadOGOsdInfo", o, o.thumbnailPath, getOsdSideDir(o.id));
            count(o.id, getOsdSideDir(o.id));
        }
        if (isLogoRecord(o) && hasOwnLogoPicture(o)) {
            restoreOsdFolder("LoadOGLogoInfo", o, o.importPath, getLogoSideDir(o.id));
            count(uint16_t(storagebudget::kLogoSlot + o.id), getLogoSideDir(o.id));
        }
    }
    for (const SOGImageInfo& b : group.getBackgroundList(false)) {
        // The same test as on a save; only these backgrounds can have a folder in the package.
        if (!hasOwnBackgroundPicture(b)) continue;
        const std::string side = getBackgroundSideDir(b.id);
        // Counted before the test for the folder, so a background without one gets an entry of 0.
        count(uint16_t(storagebudget::kBackgroundSlot + b.id), side);
        if (!zelvo::isDirectory(side)) {
            spdlog::warn("{}: no folder {} in the package: background {} keeps its settings", "LoadOGImageInfo", side,
                         b.id);
        } else if (!zelvo::copyDir(side, backgroundWorkingDir(b.id))) {
            spdlog::error("{}: copy of {} failed", "LoadOGImageInfo", side);
        }
    }
}

// Works in three steps: copy the package's folder aside, take the job lock, then swap it in and
// register the file. Only a failed copy keeps the old quick file; after the lock is taken the old
// one is removed in every case, and the group may end without any.
void CStoreOutputGroupParam::LoadOGQuickFile(const COutputGroup& group) const {
    if (m_sideDir.empty()) return;
    spdlog::info("LoadOGQuickFile start.. ");
    const uint8_t groupIdx = group.getGroupIdx();
    const std::string file = getQuickFilePath(groupIdx);
    const std::string working = zelvo::getParentPath(file);
    const std::string side = getQuickFileSideDir(groupIdx);
    // A sibling of the working folder, so the later rename only changes a name within the same
    // parent folder and moves no data.
    const std::string staged = working + ".loading";
    // The package's folder is copied aside first; the swap below only
    // renames, so a job waits for no copy and a failed copy changes nothing.
    const bool hasFolder = zelvo::isDirectory(side);
    bool hasFile = false;
    if (hasFolder) {
        // A partly made copy is removed at once, so no incomplete folder remains beside the
        // working one.
        if (!zelvo::copyDir(side, staged)) {
            zelvo::removeDir(staged);
            spdlog::error("{}: copy of {} failed: quick file of group {} kept", "LoadOGQuickFile", side, groupIdx);
            return;
        }
        // Looked up in the staged copy and before the lock, so that no job waits for it.
        hasFile = zelvo::isRegularFile(zelvo::joinPath(staged, kQuickFileName));
    }
    // Held until the function returns: jobs see the old quick file or the final state, never the
    // gap between the delete and the create.
    auto jobs = lockQuickFileJobs();
    // The group has no quick file of its own unless the package holds one.
    deleteQuickFile(groupIdx);
    // The folder has to go before the rename, because a folder cannot be renamed onto one that
    // still has content. It follows deleteQuickFile, so the object is let go before its files are.
    zelvo::removeDir(working);
    // Nothing was staged in this case, so there is nothing to clean up; the group is left without
    // a quick file, which is what the package says.
    if (!hasFolder) {
        spdlog::error("{} no exist {} folder!", "LoadOGQuickFile", side);
        return;
    }
    // A folder that lacks the file itself is of no use: the staged copy is dropped and the group
    // stays without a quick file.
    if (!hasFile) {
        zelvo::removeDir(staged);
        spdlog::error("{} no exist {} file", "LoadOGQuickFile", file);
        return;
    }
    // By now the former folder is gone, so a failed rename also leaves the group without a quick
    // file; only the staged copy remains to be removed.
    if (!zelvo::renameFile(staged, working)) {
        zelvo::removeDir(staged);
        spdlog::error("{}: {} could not take the place of {}", "LoadOGQuickFile", staged, working);
        return;
    }
    // All entries start at zero and entry 1 carries the group's index. The file is created last,
    // when its folder is already in place.
    CQuickFile::Info info{};
    info[1] = groupIdx;
    createQuickFile(file, info);
}
