#pragma once
// The section writers and readers of the output group document, one pair per
// section key. A writer fills the section's value from the live group; a
// reader applies a section to the temporary group of a load. Readers are
// called only for non-null sections, except those marked: they also decide
// what a null or misshapen value means.
#include "device/COGOsdInfo.h"
#include "device/OutputGroupRecords.h"
#include "params/store/CBaseStoreParam.h"

#include <vector>

class COutputGroup;

namespace ogsections {

using Json = CBaseStoreParam::Json;
using Writer = void (*)(Json& value, const COutputGroup& group);
using Reader = void (*)(Json& value, COutputGroup& group);

struct SSection {
    const char* key;
    Writer write;  // none: the key stays null
    Reader read;   // none: not read back
    bool readsNull = false;
};

// Records that the preset scene document carries too.
Json layerToJson(const tagSOGLayerInfo& layer);
// Overwrites the fields whose keys are present.
void layerFromJson(Json& object, tagSOGLayerInfo& layer);
// The ten current brightness and colour values ("OGBC_bright" ...).
Json brightColorToJson(uint32_t bright, const tagSOGColorTempInfo& colorTemp, const tagSOGPictureAdjust& picture);
Json preciseColorToJson(const tagSOGPreciseColor& record);
void preciseColorFromJson(Json& object, tagSOGPreciseColor& record);
Json vsyncToJson(const tagSOGVsyncInfo& vsync);
// One background ("image_..." keys; the name GB2312 in the model, UTF-8 in
// the document). A record lacking one of its eight main keys reads as an
// empty slot.
Json imageToJson(const SOGImageInfo& image);
SOGImageInfo imageFromJson(Json& object);
// One logo OSD ("og_logo_..." keys); absent keys keep the slot's defaults.
Json logoToJson(const COGOsdInfo& logo);
COGOsdInfo logoFromJson(Json& object);
// One subtitle OSD (the "og_osd" element); absent keys keep the defaults.
// Its font's face name is GBK in the model, UTF-8 in the document (the
// document's strings are UTF-8: GBK bytes would not come back).
Json subtitleToJson(const COGOsdInfo& osd);
COGOsdInfo subtitleFromJson(Json& object);

// The scene groups, the largest section by far (every scene group of a
// screen full is about 35 MB of text): written as text from a copy of the
// list, and read one scene group at a time.
void writeSceneGroupsText(const std::vector<tagSOGPresetSceneGroup>& sceneGroups,
                          const CBaseStoreParam::TextOutput& out);
struct SStagedSceneGroup {
    uint16_t id = 0;
    bool named = false;
    uint8_t name[32] = {};
    bool flagged = false;
    uint8_t flag = 0;
    std::vector<tagSOGPresetSceneEntry> entries;
};
// One element of the list; false for an element without its id, which ends
// the list.
bool stageSceneGroup(Json& element, SStagedSceneGroup& staged);
void applySceneGroup(const SStagedSceneGroup& staged, COutputGroup& group);

// Layers, colour and image quality, precise colour, HDR.
extern const SSection kLayerInfo;
extern const SSection kBrightColor;
extern const SSection kPreciseColor;
extern const SSection kHdrInfo;

// Timing, scenes and effects.
extern const SSection kPresetSceneCyclically;
extern const SSection k3DInfo;
extern const SSection kSceneGroup;
extern const SSection kBitWidth;
extern const SSection kFadeInOut;
extern const SSection kBlackFadeTime;
extern const SSection kAddedDelayCnt;
extern const SSection kMiscInfo;
extern const SSection kSync;
extern const SSection kFrameMulti;
extern const SSection kDoubleCanvas;
extern const SSection kInputSignalBackup;

}  // namespace ogsections
