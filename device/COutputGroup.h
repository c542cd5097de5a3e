#pragma once
// One output group: one screen with its canvas, layers, output-port areas,
// OSD and background slots, split lines, colour and image quality, timing
// (vsync, 3D, frequency multiplication, fades, delays, double canvas) and its
// preset slots. CDeviceSimulatorHelper owns every group, keyed by the group
// index. No lock of its own: guarded by the model mutex. Setters return 1
// when they stored a different value (or found what was asked) and 0
// otherwise, unless said otherwise.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/COGOsdInfo.h"
#include "device/COGPresetScene.h"
#include "device/OutputGroupRecords.h"

class COutputPortSimulator;

// Every persistent setting of an output group. The fixed part is copied as one
// block of bytes; the lists and sets element by element.
struct tagSOutputGroupInfo {
    tagSOGFixedInfo fixed{};
    std::vector<COGPresetScene> presetScenes;
    tagSOGSplitLine splitLine{};
    tagSOGSplitLine outputPortSplitLine{};
    tagSOGScreenCtrl screenCtrl{};
    tagSOG3DInfo threeD;
    std::vector<SOGImageInfo> backgrounds;
    uint8_t currentBackgroundId = 0;
    uint8_t imageMasterSwitch = 0;
    uint8_t lowDelayStatus[4] = {};  // a spare byte, then three reported bytes
    uint8_t lowDelayEnable = 0;
    uint8_t fadeEnable = 0;
    uint16_t fadeTime = 0;
    uint16_t blackFadeTime = 0;
    tagSOGDoubleCanvasInfo doubleCanvas{};
    uint8_t addedDelayCnt = 0;
    tagSOGInputSignalBackup inputSignalBackup;
};

// The spare second-canvas block: nothing fills it, so its readers always take
// their normal path.
struct tagSOGSecondCanvas {
    uint8_t mode = 0;
    uint32_t word = 0;
    uint32_t areaOffset = 0;  // x in the low, y in the high 16 bits
    std::vector<tagSOGLayerInfo> layers;
    std::vector<std::vector<uint8_t>> inputTimings;  // 64-byte records
    std::map<uint32_t, uint32_t> map;
};

class COutputGroup {
public:
    static constexpr size_t kPresetSlots = 128;
    // New scene groups take ids 1 to this; 0 is the group's own empty one.
    static constexpr uint16_t kMaxSceneGroupId = 255;
    static constexpr uint32_t kFirstLayerId = 4567;
    static constexpr uint32_t kNoResource = 0xFFFF;
    // Saved custom split lines take ids 1 to 255; past that the oldest goes.
    static constexpr size_t kMaxCustomSplitLines = 255;

    COutputGroup(uint8_t groupIdx, uint8_t screenType, uint8_t canvasType);
    // A plain snapshot: copying reads nothing else of the model (the save
    // thread copies groups without recomputing anything).
    COutputGroup(const COutputGroup& other) = default;
    COutputGroup& operator=(const COutputGroup& other) = default;
    ~COutputGroup() = default;

    // Life cycle.
    void initParam();
    void resetToFactoryDefault(bool keepPortJoint);
    void copyPairedSettings(const COutputGroup& other);
    void copyPairedLayout(const COutputGroup& other);

    // Identity and plain accessors.
    uint8_t getGroupIdx() const { return m_groupIdx; }
    uint8_t getScreenType() const { return m_screenType; }
    uint8_t getCanvasType() const { return m_canvasType; }
    const uint8_t* getOGName() const { return m_info.fixed.name; }
    tagSOGCanvasInfo getCanvasInfo() const { return m_info.fixed.canvas; }
    tagSOGEDIDInfo getEdidInfo() const { return m_info.fixed.edid; }
    const tagSOutputGroupInfo& getOutputGroupInfo() const { return m_info; }
    uint8_t getFpgaGroupIdx() const;
    void setUseMapCanvasIdx(bool use) { m_useMapCanvas = use; }
    bool isUseMapCanvasIdx() const { return m_useMapCanvas; }
    int setOGName(const uint8_t name[64]);
    int setCanvasSize(uint32_t width, uint32_t height);
    int setCanvasCalcFlag(uint8_t flag);
    int setBoxDistribution(uint16_t rowCnt, uint16_t columnCnt, uint32_t boxWidth, uint32_t boxHeight);
    int setEdidInfo(const tagSOGEDIDInfo& edid);

    // Parameter batches: while deferred, pushes are collected here.
    void setParamDeferred(bool deferred) { m_deferred = deferred; }
    bool isParamPushImmediate() const { return !m_deferred; }
    void setDeferredParamTypes(const std::set<EFpgaParamType>& types) { m_deferredTypes = types; }
    void addDeferredParamTypes(const std::set<EFpgaParamType>& types) {
        m_deferredTypes.insert(types.begin(), types.end());
    }
    // The host connection that opened the batch (0: none or a UDP host).
    void setParamBatchOwner(uint64_t owner) { m_batchOwner = owner; }
    uint64_t getParamBatchOwner() const { return m_batchOwner; }
    // When a command of the open batch last came (the epoch: never).
    void touchParamBatch(std::chrono::steady_clock::time_point when) { m_batchTouched = when; }
    std::chrono::steady_clock::time_point getParamBatchTouched() const { return m_batchTouched; }
    std::set<EFpgaParamType> takeDeferredParamTypes();
    void setLastScalerLayerCount(uint8_t n) { m_lastScalerLayerCount = n; }
    uint8_t getLastScalerLayerCount() const { return m_lastScalerLayerCount; }

    // Posts the removal of the group's quick file, when it has one.
    void deleteQuickFiles();

    // Layers.
    int initDefaultLayers(bool withVideo);
    int resetOGLayers(bool withVideo);
    int fillDefaultLayers();
    int setOGLayers(const std::vector<tagSOGLayerInfo>& layers);
    int clearOGLayers();
    std::vector<tagSOGLayerInfo> getOGLayers() const { return m_layers; }
    size_t getOGLayerCount() const { return m_layers.size(); }
    int setOGLayer(uint32_t layerId, const tagSOGLayerInfo& layer, bool isLoad);
    int getOGLayer(uint32_t layerId, tagSOGLayerInfo& out) const;
    // Refuses (0) a position outside the list.
    int setOGLayerByIdx(size_t position, const tagSOGLayerInfo& layer);
    uint32_t getOGLayerIdByIdx(size_t position) const;
    int clearOGLayerSource(uint32_t layerId);
    int moveOGLayer(uint32_t layerId, uint32_t targetId, bool keepHidden, bool backward);
    int getRelativeLayerId(uint8_t mode, uint32_t& outId, uint32_t layerId) const;
    std::vector<tagSOGLayerInfo> getLayersBySourceType(int8_t sourceType, bool shownOnly) const;
    int getShownLayerBySourceType(size_t n, tagSOGLayerInfo& out, int8_t sourceType) const;
    bool hasLayerWithResource(int8_t sourceType, uint32_t resourceId) const;
    int updateLayerSourceValid();
    // Whether the OSD (source types 4, 5) or background (3) a layer names is
    // one the group holds; other types name no resource. A layer whose
    // resource is missing is unbound by the next call below.
    bool holdsLayerResource(int8_t sourceType, uint32_t resourceId) const;
    int invalidateLayersWithMissingResource();
    bool isOsdUsable(uint32_t osdId) const;
    int judgeResourceCapacity();

    // Output-port areas and the default output layout.
    int addOutputPortArea(tagSOGOutputPortArea area, bool keepId);
    int updateOutputPortArea(uint32_t areaId, const tagSOGOutputPortArea& area);
    int deleteOutputPortArea(uint32_t areaId);
    int getOutputPortArea(uint32_t areaId, tagSOGOutputPortArea& out) const;
    int getOutputPortAreaByPort(uint64_t portLocation, tagSOGOutputPortArea& out) const;
    std::vector<tagSOGOutputPortArea> getOutputPortAreas() const { return m_areas; }
    size_t getOutputPortAreaCount() const { return m_areas.size(); }
    int clearOutputPortAreas();
    int setOutputPortJoint(const tagSOGPortJoint& joint);
    tagSOGPortJoint getOutputPortJoint() const { return m_info.fixed.portJoint; }
    void outputGroupOutputInfoInit();
    void bindOutputPorts();
    // Binds those of `ports` that a start binds (bindOutputPorts): ports a
    // board makes while running join the group as a start would bind them.
    void bindOutputPorts(const std::vector<COutputPortSimulator*>& ports);
    // True when the group drives output ports (its default layout or a load
    // bound them to it).
    bool holdsOutputPorts() const;
    void resetLayersAndOutputAreas();

    // OSD slots.
    int resetOsdList();
    // Adds the OSD slots of the 18 that the list lacks, as resetOsdList makes
    // them, keeping the others; the list ends in id order. 1 if it added any.
    int fillOsdList();
    int getFreeOsdId(uint8_t& id, const COGOsdInfo& osd) const;
    int addOsd(const COGOsdInfo& osd, uint8_t id);
    int resetOsd(uint8_t id);
    int setOsd(uint8_t id, const COGOsdInfo& osd);
    int getOsd(uint8_t id, COGOsdInfo& out) const;
    std::vector<COGOsdInfo> getOsdList(bool skipHidden) const;
    // Every slot, hidden ones too, without a copy.
    const std::vector<COGOsdInfo>& getOsdSlots() const { return m_osdList; }
    // Replaces the whole list (a package load).
    void setOsdList(std::vector<COGOsdInfo> list) { m_osdList = std::move(list); }
    std::vector<uint8_t> getOsdIdsByType(uint8_t type, bool skipHidden) const;
    std::set<uint8_t> getEnabledOsdIds(uint8_t type) const;
    std::set<uint8_t> getEnabledLiveOsdIds(uint8_t type) const;
    bool isOsdEnabled(uint8_t id) const;
    int setOsdEnable(uint8_t id, uint32_t enable);
    int setOsdName(uint8_t id, const std::string& name);
    int setOsdDisplaySize(uint8_t id, uint16_t width, uint16_t height);
    int setOsdScroll(uint8_t id, uint8_t enable, uint8_t direction, uint32_t speed);
    int setOsdPosLock(uint8_t id, uint8_t lock);
    int setOsdPictureSize(uint8_t id, uint16_t width, uint16_t height);
    int setOsdThumbnailPath(uint8_t id, const std::string& path);
    int setOsdOpacity(uint8_t id, uint8_t type, uint8_t opacity);
    int setOsdImageId(uint8_t id, uint32_t imageId);
    int setOsdInUse(uint8_t id, uint8_t inUse);
    void setCurrentSubtitleOsdId(uint8_t id) { m_currentSubtitleOsdId = id; }
    uint8_t getCurrentSubtitleOsdId() const { return m_currentSubtitleOsdId; }
    void setCurrentLogoOsdId(uint8_t id) { m_currentLogoOsdId = id; }
    uint8_t getCurrentLogoOsdId() const { return m_currentLogoOsdId; }
    int findMatchingOsd(const COGOsdInfo& osd, uint8_t& outId, bool skipHidden) const;
    std::vector<uint8_t> removeLogosOfDeletedImages(const std::vector<uint32_t>& deletedIds);
    std::vector<uint8_t> removeLogosMissingFromImageLib(const std::vector<uint32_t>& existingIds);
    int remapOsdImageIds();

    // Background slots.
    int resetBackgroundList();
    // The same for the 8 background slots; a list without any slot is made as
    // resetBackgroundList makes it (master switch on).
    int fillBackgroundList();
    int getFreeBackgroundId() const;
    int addBackground(const SOGImageInfo& slot);
    int resetBackground(uint8_t id);
    int getBackground(uint8_t id, SOGImageInfo& out) const;
    int updateBackground(uint8_t id, const SOGImageInfo& slot);
    std::vector<SOGImageInfo> getBackgroundList(bool skipHidden) const;
    // Replaces the whole list (a package load).
    void setBackgroundList(std::vector<SOGImageInfo> list) { m_info.backgrounds = std::move(list); }
    std::vector<uint32_t> getBackgroundIds(bool skipHidden) const;
    int setBackgroundShow(uint8_t id, uint8_t shown);
    uint8_t isBackgroundShown(uint8_t id) const;
    bool isBackgroundUsable(uint8_t id) const;
    int getShownBackgroundId(uint8_t& outId) const;
    int takeShownBackground(uint8_t& outId);
    int setBackgroundImageId(uint8_t id, uint32_t imageId);
    int setBackgroundInUse(uint8_t id, uint8_t inUse);
    int getBackgroundSolidColor(uint8_t id, uint8_t rgb[3]) const;
    uint8_t getCurrentBackgroundId() const { return m_info.currentBackgroundId; }
    void setCurrentBackgroundId(uint8_t id) { m_info.currentBackgroundId = id; }
    // 1 and the slot when a slot has the current background id; 0 and `out`
    // untouched otherwise.
    int getCurrentBackground(SOGImageInfo& out) const;
    uint8_t getImageMasterSwitch() const { return m_info.imageMasterSwitch; }
    void setImageMasterSwitch(uint8_t on) { m_info.imageMasterSwitch = on; }
    int findMatchingBackground(const SOGImageInfo& slot, uint8_t& outId, bool skipHidden) const;
    std::vector<uint8_t> removeBackgroundsOfDeletedImages(const std::vector<uint32_t>& deletedIds);
    std::vector<uint8_t> removeBackgroundsMissingFromImageLib(const std::vector<uint32_t>& existingIds);
    int remapBackgroundImageIds();

    // Split lines.
    int enableSplitLine(uint8_t show);
    int setSplitLinePos(uint8_t lineCnt, uint8_t direction, const uint8_t* positions, size_t length);
    int clearSplitLine();
    tagSOGSplitLine getSplitLine() const { return m_info.splitLine; }
    int enableOutputPortSplitLine(uint8_t show);
    int setOutputPortSplitLinePos(uint8_t lineCnt, uint8_t direction, const uint8_t* positions, size_t length);
    tagSOGSplitLine getOutputPortSplitLine() const { return m_info.outputPortSplitLine; }
    int enableCustomLayerSplitLine(uint8_t id, uint8_t show);
    int setCustomLayerSplitLinePos(uint8_t id, uint8_t lineCnt, uint8_t direction, const uint8_t* positions,
                                   size_t length);
    int addCustomLayerSplitLine(uint8_t id);
    int saveSplitLineAsCustomLayerSplitLine();
    // The id the last saved split line took, of the one counter of every
    // group; kept in the basic parameters so that a restart goes on from it.
    static uint8_t lastCustomSplitLineId();
    static void setLastCustomSplitLineId(uint8_t id);
    int deleteCustomLayerSplitLine(uint8_t id);
    int loadCustomLayerSplitLine(uint8_t id);
    std::vector<tagSOGCustomLayerSplitLine> getCustomLayerSplitLines() const { return m_customSplitLines; }
    size_t getCustomLayerSplitLineCount() const { return m_customSplitLines.size(); }

    // Colour and image quality.
    int setBright(uint16_t v);
    int enableColorTemperature(uint8_t on);
    int setBetterGray(uint8_t on);
    int setColorTemperature(uint16_t v);
    int setColorR(uint16_t v);
    int setColorG(uint16_t v);
    int setColorB(uint16_t v);
    int setHue(uint16_t v);
    int setSaturation(uint16_t v);
    int setBrightCompensation(uint16_t v);
    int setContrast(uint16_t v);
    int setBlackLevel(uint16_t v);
    int setColorSwitch(uint32_t v);
    int setGamma(uint32_t v);
    int setRedHighLight(uint32_t v);
    int setGreenHighLight(uint32_t v);
    int setBlueHighLight(uint32_t v);
    int setRedShadow(uint32_t v);
    int setGreenShadow(uint32_t v);
    int setBlueShadow(uint32_t v);
    int setImageQualityMode(uint8_t mode);
    // Refuses (0) a mode above 4.
    int setImageQualityModeParam(uint8_t mode, tagSOGImageQualityParam record, bool fromRecord);
    int switchImageQualityMode(uint8_t mode);
    int resetImageQualityMode(uint8_t mode);
    int enablePreciseColor(uint8_t v);
    int setOutputColorSpaceMode(uint8_t v);
    int setCustomOutputColorSpace(const float v[8]);
    int setBeforeCaliScreenLxyMode(uint8_t v);
    int setBeforeCaliScreenCustomLxy(const float v[12]);
    int setAfterCaliScreenLxyMode(uint8_t v);
    int setAfterCaliScreenColorSpace(uint8_t v);
    int setAfterCaliScreenColorSpaceBright(uint16_t v);
    int setAfterCaliScreenCustomLxy(const float v[12]);
    int setHdrMode(uint8_t v);
    int setHdrDynamicCali(uint8_t v);
    int setBitWidth(uint8_t v);
    int setAutoBright(uint8_t a, uint8_t b);
    int enableScreen(uint8_t v);
    int freezeScreen(uint8_t v);
    int lockCanvas(uint8_t v);
    int setSenderTestMode(const SSetSenderTestMode& mode);
    int setTestModeRGB(uint16_t r, uint16_t g, uint16_t b);
    int setTrimming(const SEnableTrimming& trimming);
    int setTrimmingCrosshair(const STrimmingCrosshairCommand& command);
    int setCameraCorrect(const SCameraCorrect& record);
    void setGamutCoefficients(const void* data, size_t length);
    void getGamutCoefficients(void* buffer, size_t length) const;

    uint32_t getBright() const;
    uint16_t getBrightAux() const { return m_info.fixed.brightColor.brightAux; }
    tagSOGColorTempInfo getColorTemperatureInfo() const { return m_info.fixed.brightColor.colorTemp; }
    tagSOGPictureAdjust getPictureAdjust() const { return m_info.fixed.brightColor.picture; }
    tagSOGImageQualityModes getImageQualityModes() const { return m_info.fixed.brightColor.imageQuality; }
    tagSOGPreciseColor getPreciseColor() const { return m_info.fixed.preciseColor; }
    // HDR mode in bits 0-7, dynamic calibration in bits 8-15.
    uint16_t getHdrInfo() const;
    uint8_t getBitWidth() const { return m_info.fixed.bitWidth; }
    uint16_t getAutoBright() const;
    tagSOGScreenCtrl getScreenCtrl() const { return m_info.screenCtrl; }
    bool isMeasuringColorSpace() const { return m_info.screenCtrl.measuringColorSpace != 0; }

    // Vsync.
    int setVsyncSrc(uint8_t source);
    int setVsyncSourceVideo(const tagSVideoId& video);
    // unit 1: 1/100 Hz, unit 2: 1/1000 Hz, else Hz.
    int setFrameInterval(uint8_t unit, uint32_t value);
    // The same for a value with a fraction (59.94 Hz as stored in files).
    int setFrameIntervalExact(uint8_t unit, double value);
    uint32_t getFrameInterval(uint8_t unit) const;
    int setVsyncPhase(uint32_t phase);
    int setCurrentVsync(uint8_t source, const tagSVideoId& video, float rate);
    int calCurrentVsync();
    // The rates the main board reports; stored when 0.01 Hz or more away.
    int setReportedVsyncRate(uint8_t unit, float value);
    int setReportedVsyncRateB(uint8_t unit, float value);
    float getCurrentVsyncRate() const { return m_info.fixed.vsync.currentRate; }
    tagSOGVsyncInfo getVsyncInfo() const { return m_info.fixed.vsync; }
    void setVsyncReleaseFlag() { m_info.fixed.vsync.releaseFlag = 1; }
    static float rateFromUnit(uint8_t unit, float value);

    // 3D.
    int enable3D(uint8_t enable);
    int set3DOutputOrder(uint8_t eyeOrder, uint32_t delayTime);
    int set3DOutputMode(uint8_t mode, uint16_t rowStart, uint16_t lineStart);
    int set3DRightEyeInput(const std::vector<tagS3DRightEyeInput>& inputs);
    tagSOG3DInfo get3DInfo() const { return m_info.threeD; }

    // Frequency multiplication (sub-frame index 0-9).
    int enableFreqMult(uint8_t v);
    int setFreqMultMode(uint8_t v);
    int setFreqMultMultiple(uint8_t v);
    int enableFrameRemapping(uint8_t v);
    int setFrameRemappingMultiple(uint8_t v);
    int setFreqMultFpgaState(uint8_t v);
    int setFreqMultContent(uint8_t index, uint8_t content);
    int setFreqMultRGB(uint8_t index, uint16_t r, uint16_t g, uint16_t b);
    int setFreqMultCoordinate(uint8_t index, uint32_t x, uint32_t y);
    tagSOGFreqMultInfo getFreqMultInfo() const { return m_info.fixed.freqMult; }

    // Fade, delay, layout.
    int setFadeInOutStatus(uint8_t enable);
    int setFadeInOutTime(uint16_t time);
    int setBlackFadeTime(uint16_t time);
    // Fade enable in the low byte, fade time in the next 16 bits.
    uint32_t getFadeInOut() const { return m_info.fadeEnable | uint32_t(m_info.fadeTime) << 8; }
    uint16_t getBlackFadeTime() const { return m_info.blackFadeTime; }
    // a, b, c become status bytes 3, 2 and 4 (byte 1 is spare).
    int setLowDelayStatus(uint8_t a, uint8_t b, uint8_t c);
    uint32_t getLowDelayStatus() const;
    int setLowDelayEnable(uint8_t v);
    bool isLowDelayEnabled() const { return m_info.lowDelayEnable != 0; }
    int setAddedDelayCnt(uint8_t v);
    uint8_t getAddedDelayCnt() const { return m_info.addedDelayCnt; }
    int enableLayout(uint8_t v);
    bool isLayoutEnabled() const { return m_info.fixed.layoutEnable != 0; }

    // Double canvas.
    int setDoubleCanvasValid(uint8_t valid);
    int setDoubleCanvasMapCanvas(uint8_t groupIdx);
    int setDoubleCanvasCanvasMode(uint8_t mode);
    int setDoubleCanvasSwitchMode(uint8_t mode);
    tagSOGDoubleCanvasInfo getDoubleCanvasInfo() const { return m_info.doubleCanvas; }
    // 0 when double canvas is not valid, else 1 and the partner's index.
    int getDoubleCanvasMapCanvas(uint8_t& groupIdx) const;
    bool isDoubleCanvasLocked() const;

    // Input-signal backup.
    int setInputSignalBackup(uint8_t backWay, const std::vector<tagSVideoId>& videos);
    int setInputSignalBackupStatus(uint8_t status);
    uint8_t getInputSignalBackupStatus() const { return m_info.inputSignalBackup.status; }
    tagSOGInputSignalBackup getInputSignalBackup() const { return m_info.inputSignalBackup; }

    // Preset slots, scene groups and the cyclic record (COutputGroupPresets.cpp).
    // Operations naming a preset by id find the first slot with it.
    const std::vector<COGPresetScene>& getPresetScenes() const { return m_info.presetScenes; }
    // What the presets cost in a package (storagebudget::presetBytes of each),
    // counted again only after a preset may have changed.
    uint64_t getPresetStorageBytes() const;
    void setPresetScenes(const std::vector<COGPresetScene>& list);
    size_t getPresetSceneCount() const { return m_info.presetScenes.size(); }
    bool hasPresetSceneIdx(uint16_t position) const { return position < m_info.presetScenes.size(); }
    bool hasPresetScene(uint16_t id) const;
    uint16_t getPresetSceneIdByIdx(uint16_t position) const;
    int deletePresetScene(uint16_t id);
    int movePresetScene(uint16_t id, uint16_t targetId, uint8_t after);
    int resetPresetSceneSort();
    int checkPresetScenesValid();
    bool getResourceExceededPresetScenes(std::vector<uint16_t>& ids);
    int setLoadColorAndBrightParam(uint16_t id, uint8_t v);
    uint8_t getPresetLoadColorAndBrightParam(uint16_t id) const;
    int setPresetSceneName(uint16_t id, const uint8_t* name);
    void getPresetSceneName(uint16_t id, uint8_t name[64]) const;
    CPresetSceneOGInfo getPresetSceneOGInfo(uint16_t id) const;
    int replacePresetScene(uint16_t id);
    int loadPresetScene(uint16_t id);
    int getDesignatedPresetScene(uint16_t id, COGPresetScene& out) const;
    int setDesignatedPresetScene(uint16_t id, const COGPresetScene& preset);
    int getPresetSceneValid(uint16_t id, uint16_t& out) const;
    int setPresetSceneResourceNull(uint16_t id, uint8_t flag);
    int setPresetScenesResourceNull(const std::vector<uint16_t>& ids);
    int isPresetSceneResourceNull(uint16_t id, uint8_t& out) const;
    int getPresetSceneFlags(uint16_t id, uint8_t& out) const;
    int setPresetSceneAttributeColor(uint16_t id, uint32_t color);
    int getPresetSceneAttributeColor(uint16_t id, uint32_t& out) const;
    std::vector<uint16_t> getPresetScenesUsingDeletedImages(const std::vector<uint32_t>& deletedIds);
    std::vector<uint16_t> getPresetScenesWithMissingImages(const std::vector<uint32_t>& existingIds);
    // Rewrite the cited background / logo image ids of every preset through
    // the image library's import id pairs (only in import states 0 and 2).
    int remapPresetSceneBackgroundImageIds();
    int remapPresetSceneLogoImageIds();

    // The entries a scene group holds at most: as many as the largest host
    // frame (16384 bytes) carries after its header and the list's own head.
    static constexpr size_t kMaxSceneGroupEntries = (16384 - 16 - 12) / 8;
    // How many the scene groups of all screens hold together is the storage
    // budget's to say (device/StorageBudget.h): about 3.9 million entries
    // fill a package's documents.
    // The entries of all its scene groups.
    size_t getSceneGroupEntryCount() const;

    const std::vector<tagSOGPresetSceneGroup>& getOGSceneGroups() const { return m_sceneGroups; }
    std::vector<tagSOGPresetSceneGroup> getOGSceneGroupList() const { return m_sceneGroups; }
    int addOGSceneGroup(uint16_t id);
    // The smallest free id from 1 to kMaxSceneGroupId (one byte where a scene
    // group is stored); 0 when all are taken.
    int newOGSceneGroup(uint16_t& outId);
    int deleteOGSceneGroup(uint16_t id);
    // No scene group left, not even 0 (parameter loading: the list is the
    // one the document holds).
    void clearOGSceneGroups() { m_sceneGroups.clear(); }
    int enableOGSceneGroupPolling(uint16_t id, uint8_t enable);
    int setOGSceneGroupName(uint16_t id, const uint8_t name[32]);
    // Entries past kMaxSceneGroupEntries are dropped (logged).
    int setOGSceneGroupPresetScenes(uint16_t id, const std::vector<tagSOGPresetSceneEntry>& entries);
    int setOGSceneGroupPresetIntervals(uint16_t id, const std::map<uint16_t, tagSOGPresetSceneEntry>& items);
    int setOGSceneGroupPollState(uint16_t id, uint16_t pollState, uint16_t secondPollState);
    int getOGSceneGroup(uint16_t id, tagSOGPresetSceneGroup& out) const;
    void getOGSceneGroupIds(uint16_t& count, std::vector<uint16_t>& ids) const;
    int getPollingOGSceneGroup(tagSOGPresetSceneGroup& out) const;
    // 1 when some scene group lost an entry.
    int removePresetScenesFromSceneGroups(const std::vector<uint16_t>& presetIds);
    int removePresetSceneFromSceneGroups(uint16_t presetId);

    int setPresetSceneCyclicallyMode(uint8_t mode);
    int enablePresetSceneCyclically(uint8_t enable);
    int setPresetSceneCyclicallyInterval(uint32_t interval);
    int setPresetSceneCyclicallyList(uint16_t count, const uint16_t* ids, size_t lengthBytes);
    tagSOGPresetSceneCyclically getPresetSceneCyclically() const { return m_cyclic; }
    const tagSOGSecondCanvas& getSecondCanvas() const { return m_secondCanvas; }

private:
    void setDefaults(bool keepOsdList);
    void initDefaultVsync();
    void initDefaultPresetScenes();
    void initDefaultSceneGroups();
    uint32_t nextLayerId() const;
    COGOsdInfo* findOsd(uint8_t id);
    const COGOsdInfo* findOsd(uint8_t id) const;
    SOGImageInfo* findBackground(uint8_t id);
    const SOGImageInfo* findBackground(uint8_t id) const;
    COGPresetScene* findPresetScene(uint16_t id);
    const COGPresetScene* findPresetScene(uint16_t id) const;
    tagSOGPresetSceneGroup* findSceneGroup(uint16_t id);
    int setSplitLinePosOf(tagSOGSplitLine& line, uint8_t lineCnt, uint8_t direction, const uint8_t* positions,
                          size_t length);
    void saveCurrentColorTo(tagSOGImageQualityParam& record) const;

    // Every change of a preset goes through here (or the non-const
    // findPresetScene), which forgets the presets' counted cost.
    std::vector<COGPresetScene>& mutablePresets() {
        m_presetBytesKnown = false;
        return m_info.presetScenes;
    }

    tagSOutputGroupInfo m_info;
    mutable uint64_t m_presetBytes = 0;
    mutable bool m_presetBytesKnown = false;
    std::vector<tagSOGLayerInfo> m_layers;
    std::vector<tagSOGCustomLayerSplitLine> m_customSplitLines;
    tagSOGPresetSceneCyclically m_cyclic{};
    std::vector<COGOsdInfo> m_osdList;
    uint8_t m_currentSubtitleOsdId = 0;
    uint8_t m_currentLogoOsdId = 0;
    std::vector<tagSOGOutputPortArea> m_areas;
    tagSOGSecondCanvas m_secondCanvas;
    std::vector<tagSOGPresetSceneGroup> m_sceneGroups;  // m_vectorOGPresetSceneGroup
    uint8_t m_groupIdx;
    bool m_deferred = false;
    bool m_useMapCanvas = false;
    std::set<EFpgaParamType> m_deferredTypes;
    uint64_t m_batchOwner = 0;
    std::chrono::steady_clock::time_point m_batchTouched{};
    uint8_t m_lastScalerLayerCount = 0;
    uint8_t m_screenType;
    uint8_t m_canvasType;
};
