/*
 * Answers whether a name is one of a fixed set of JSON document keys. The set comes from two
 * sources: a table of whole names and a table of stems and endings that are joined to make further
 * names. The first lookup merges both into one sorted list without repeats, and that list then
 * serves every later lookup by binary search. The tables repeat names that the mappers spell out
 * in their own code, such as presetSceneOrder, so a key added or renamed in a mapper needs the
 * same change here, or the lookup answers false for it.
 */
#include "params/store/DocumentKeys.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Keys written as they stand.
constexpr std::string_view kKeys[] = {
    "IpcInfoAddMethod", "IpcInfoBrand", "IpcInfoID", "IpcInfoName", "IpcInfoType", "IpcInfoUrl", "IpcInfoVector",
    "IpcListInfo", "IpcListInfoLastID", "OG3DInfo", "OG3DInfo_bEnable", "OG3DInfo_delayTime", "OG3DInfo_left",
    "OG3DInfo_lineStart", "OG3DInfo_mode", "OG3DInfo_rightEyeInput", "OG3DInfo_rightEyeInput_boardIdx",
    "OG3DInfo_rightEyeInput_boardType", "OG3DInfo_rightEyeInput_clipId", "OG3DInfo_rightEyeInput_inputIdx",
    "OG3DInfo_rightEyeInput_inputType", "OG3DInfo_rightEyeInput_slot", "OG3DInfo_rowStart", "OGBC_autoBright",
    "OGBC_autoBrightEnable", "OGBC_b", "OGBC_blackLevel", "OGBC_blueHighLight", "OGBC_blueShadow", "OGBC_bright",
    "OGBC_brightCompensation", "OGBC_colorSwitch", "OGBC_colorTemp", "OGBC_contrast", "OGBC_enable", "OGBC_flag",
    "OGBC_g", "OGBC_gamma", "OGBC_greenHighLight", "OGBC_greenShadow", "OGBC_hue", "OGBC_imageQualityMode", "OGBC_r",
    "OGBC_redHighLight", "OGBC_redShadow", "OGBC_saturation", "OGBrightColor", "OGCanvasType",
    "OGCanvasType_canvasType", "OGCustomLayerSplitLine", "OGCustomLayerSplitLine_bshow",
    "OGCustomLayerSplitLine_hLineCnt", "OGCustomLayerSplitLine_hPosition", "OGCustomLayerSplitLine_id",
    "OGCustomLayerSplitLine_vLIneCnt", "OGCustomLayerSplitLine_vPosition", "OGEDIDInfo", "OGEDIDInfo_data",
    "OGEDIDInfo_flag", "OGEDIDInfo_freq", "OGEDIDInfo_height", "OGEDIDInfo_width", "OGHdrInfo",
    "OGHdrInfo_dynamicCaliEnable", "OGHdrInfo_mode", "OGLayerInfo", "OGLayerInfo_aspectRatioHeight",
    "OGLayerInfo_aspectRatioWidth", "OGLayerInfo_bindId", "OGLayerInfo_boardIdx", "OGLayerInfo_boardSlot",
    "OGLayerInfo_boardType", "OGLayerInfo_clipId", "OGLayerInfo_flag", "OGLayerInfo_height", "OGLayerInfo_inputId",
    "OGLayerInfo_ipcConfigId", "OGLayerInfo_ipcId", "OGLayerInfo_layerCapacity", "OGLayerInfo_layerId",
    "OGLayerInfo_resoureID", "OGLayerInfo_restoreheight", "OGLayerInfo_restorewidth", "OGLayerInfo_restorex",
    "OGLayerInfo_restorey", "OGLayerInfo_sameTypeLayerId", "OGLayerInfo_sourceType", "OGLayerInfo_status",
    "OGLayerInfo_transparency", "OGLayerInfo_videoIdx", "OGLayerInfo_videoType", "OGLayerInfo_width", "OGLayerInfo_x",
    "OGLayerInfo_y", "OGName", "OGName_name", "OGOutputPortSplitLine", "OGPortBinding", "OGPortBinding_bound",
    "OGPCACS_csBright", "OGPCACS_csMode",
    "OGPCACS_mode", "OGPCBCS_mode", "OGPCCS_customBx", "OGPCCS_customBy", "OGPCCS_customGx", "OGPCCS_customGy",
    "OGPCCS_customRx", "OGPCCS_customRy", "OGPCCS_customWx", "OGPCCS_customWy", "OGPCCS_mode", "OGPC_enable",
    "OGPrciseColor", "OGPresetSceneCyclically", "OGPresetSceneCyclically_cnt", "OGPresetSceneCyclically_enable",
    "OGPresetSceneCyclically_idx", "OGPresetSceneCyclically_interval", "OGPresetSceneCyclically_mode", "OGScreenType",
    "OGScreenType_screenType", "OGSplitLine", "OGSplitLine_bshow", "OGSplitLine_hLineCnt", "OGSplitLine_hPosition",
    "OGSplitLine_vLIneCnt", "OGSplitLine_vPosition", "account", "audioInfo", "audioInfoHeadphone",
    "audioInfoInputBoardIdx", "audioInfoInputBoardType", "audioInfoInputSlot", "audioInfoInputVideoIdx",
    "audioInfoInputVideoType", "audioInfoSpeaker", "audioInfoType", "b", "bListHidden", "backColor", "backUp_data",
    "backUp_frequency", "backUp_power", "backUp_startTime", "backUp_timeHour", "backUp_timeMinute",
    "backUp_timeSecond", "basic", "basic_deviceName", "bind_clip_id", "bind_col", "bind_h", "bind_id", "bind_ih",
    "bind_input_board_type", "bind_input_index", "bind_input_slot", "bind_input_type", "bind_iw", "bind_name",
    "bind_pos_height", "bind_pos_width", "bind_row", "bind_signal_height", "bind_signal_width", "bind_w", "bitWidth",
    "boardHeader", "boardIdx", "boardSlot", "boardType", "content", "csutomproducttype", "csutomproducttype_name",
    "csutomproducttypeo_enable", "customPictureSize", "direction", "display", "displayMode", "displayType",
    "dual_device_backup", "echoEnable", "edid", "enable", "faceName", "fileType", "flag", "fontColor", "fontSize",
    "func_switch", "g", "id_counters", "custom_split_line", "output_ports_disabled", "group_id", "group_input_board_type", "group_input_index", "group_input_number",
    "group_input_slot", "group_name", "height", "id", "ihbInfo_backupId", "ihbInfo_enable", "imageInfo",
    "image_bFromImageLib", "image_bListHidden", "image_citedId", "image_flag", "image_id", "image_is_show",
    "image_master_switch", "image_name", "image_solid_b", "image_solid_g", "image_solid_r", "image_thumbnail_path",
    "image_type", "inputHotBackupEnable", "inputHotBackupInfo", "inputHotBackupInfoArr", "input_bind", "intput_group",
    "login", "misc", "misc_deviceMode", "misc_fiberMode", "name", "need_login", "netportArea", "netportArea_height",
    "netportArea_width", "netportArea_x", "netportArea_y", "netportBackup", "netportComplexLayout",
    "netportComplexLayout_connection", "netportComplexLayout_rcvCardCnt", "netportGroup", "netportGroupInfo",
    "netportGroupInfo_bright", "netportGroupInfo_content", "netportGroupInfo_enable", "netportGroupInfo_name",
    "network", "nw_bdhcp", "nw_gateway", "nw_ipAddr", "nw_mask", "nw_port", "ogInputSignalBackup",
    "ogInputSignalBackup_BackWay", "ogInputSignalBackup_signalArray", "ogInputSignalBackup_signalBoardIdx",
    "ogInputSignalBackup_signalBoardType", "ogInputSignalBackup_signalSlot", "ogInputSignalBackup_signalVideoIdx",
    "ogInputSignalBackup_signalVideoType", "og_added_delay_cnt", "og_bit_width", "og_bit_width_num",
    "og_black_fade_time", "og_double_canvas", "og_double_canvas_canvas_mode", "og_double_canvas_map_canvas",
    "og_double_canvas_switch_mode", "og_double_canvas_valid", "og_enable_layout", "og_fade_in_out",
    "og_fade_in_out_status", "og_fade_in_out_time", "og_frame_muti", "og_frame_muti_b", "og_frame_muti_content",
    "og_frame_muti_coordinate", "og_frame_muti_enable", "og_frame_muti_enable_frame", "og_frame_muti_g",
    "og_frame_muti_mode", "og_frame_muti_muutiple", "og_frame_muti_r", "og_frame_muti_rgb", "og_frame_muti_x",
    "og_frame_muti_y", "og_frame_mutiple", "og_imageInfo", "og_logo_bFromImageLib", "og_logo_bListHidden",
    "og_logo_citedId", "og_logo_enable", "og_logo_flag", "og_logo_height", "og_logo_id", "og_logo_import_path",
    "og_logo_info", "og_logo_name", "og_logo_opacity", "og_logo_pos_lock", "og_logo_thumnail_path", "og_logo_type",
    "og_logo_width", "og_logo_x", "og_logo_y", "og_msic_info", "og_msic_info_low_delay_enable", "og_osd",
    "og_scene_group", "og_scene_group_flag", "og_scene_group_id", "og_scene_group_id_interval",
    "og_scene_group_id_list", "og_scene_group_name", "og_sync", "og_sync_board_idx", "og_sync_board_type",
    "og_sync_frame_interval", "og_sync_phase", "og_sync_slot", "og_sync_src", "og_sync_video_idx",
    "og_sync_video_type", "opacity", "osd_picture_height", "osd_picture_width", "outputBoardInfo", "outputGroup",
    "outputGroupInfo", "paramFile", "password", "port", "portIdx", "portInfo", "portInfoHeader", "portInfo_boardIdx",
    "portInfo_boardType", "portInfo_boardslot", "portInfo_id", "portInfo_videoIdx", "portInfo_videoType", "portJoint",
    "portJoint_boxColumnCnt", "portJoint_boxHeight", "portJoint_boxRowCnt", "portJoint_boxWidth",
    "portJoint_canvasCalcFlag", "portJoint_canvasHeight", "portJoint_canvasWidth", "portJoint_columnCnt",
    "portJoint_flag", "portJoint_lineCnt", "portJoint_portCnt", "portPosition_height", "portPosition_width",
    "portPosition_x", "portPosition_y", "port_fobIdx", "port_info_vector", "port_portIdx", "posLock",
    "presetSceneHeader", "presetSceneHeader_id", "presetSceneHeader_resourceNullFlag", "presetSceneInfo",
    "presetSceneOrder",
    "presetScene_AttributeColor", "presetScene_loadColorAndBright", "presetScene_name", "presetScene_version",
    "previewBoardInfo", "processorType", "profile", "pvw_group_index", "pvw_is_load_preset", "pvw_load_preset_id",
    "quickfile", "r", "repeated", "scroll", "securityInfo", "serial_num", "single_video_boardType",
    "single_video_slot", "single_video_videoIndex", "single_video_videoType", "slot", "spacing", "speed",
    "textEffectFlag", "textParam", "textPictureEffectFlag", "thumbnailPathToWeb", "type", "version",
    "vibIJCLICAIA_height", "vibIJCLICAIA_ipcId", "vibIJCLICAIA_width", "vibIJCLICAIA_x", "vibIJCLICAIA_y",
    "vibIJCLICA_column", "vibIJCLICA_configId", "vibIJCLICA_configName", "vibIJCLICA_ipcArr", "vibIJCLICA_ipcCnt",
    "vibIJCLICA_locationId", "vibIJCLICA_row", "vibIJCLICA_totalHeight", "vibIJCLICA_totalWidth",
    "vibIJCLI_configArr", "vibIJCLI_currentUseId", "vibIJCLI_lastId", "vibIpBoardInfo", "vibIpcJointConfigListInfo",
    "vibNetPortDecodeMethod", "videoBC_b", "videoBC_bright", "videoBC_brightCompensation", "videoBC_colorTemp",
    "videoBC_contrast", "videoBC_flag", "videoBC_g", "videoBC_hue", "videoBC_r", "videoBC_saturation",
    "videoBrightColor", "videoControl", "videoControl_balanceBst", "videoControl_balanceCov",
    "videoControl_balanceDe", "videoControl_grayExtend", "videoControl_lowDelay", "videoEDID", "videoEDID_data",
    "videoEDID_flag", "videoEDID_freq", "videoEDID_height", "videoEDID_width", "videoIdx", "videoInfo",
    "videoInputBoardInfo", "videoMCHeightPrecent", "videoMCWidthPrecent", "videoMCXPrecent", "videoMCYPrecent",
    "videoMosaic", "videoMosaicSizeCols", "videoMosaicSizeHeight", "videoMosaicSizeRows", "videoMosaicSizeWidth",
    "videoMosaicVideoArr", "videoMosaicVideoBoardIdx", "videoMosaicVideoBoardType", "videoMosaicVideoHeight",
    "videoMosaicVideoPosX", "videoMosaicVideoPosY", "videoMosaicVideoSlot", "videoMosaicVideoVideoIdx",
    "videoMosaicVideoVideoType", "videoMosaicVideoWidth", "videoNPDHCP", "videoNPGateway", "videoNPIP", "videoNPMask",
    "videoNPWorkMode", "videoName_name", "videoNetPort", "videoSCHeight", "videoSCWidth", "videoSCX", "videoSCY",
    "videoSingleClip", "videoSingleSwitch", "videoType", "videoname", "webPlayEnable", "width", "x", "y",
};

// Keys the mappers compose: each stem with each ending.
struct SComposed {
    // The views point at string literals, which live as long as the program, so nothing here owns
    // text. A stem carries its own trailing underscore, because the join adds no separator.
    std::vector<std::string_view> stems;
    std::vector<std::string_view> endings;
};
// Each row stands for its number of stems times its number of endings: 2 x 5, 3 x 5, 2 x 12 and 10
// x 5, which makes 99 names. A new ending is thus added to every stem of its row; a name that only
// one stem has belongs in the table of whole names, as OGCustomLayerSplitLine_id does. The rows
// hold vectors, so they are built at program start, and the first lookup must come after that,
// since the key list is made from them just once.
const SComposed kComposed[] = {
    // Hot-backup pairs: the main and the backup video.
    {{"ihbInfo_mv_", "ihbInfo_bv_"}, {"slot", "boardType", "boardIdx", "videoType", "videoIdx"}},
    // Split lines.
    {{"OGSplitLine_", "OGOutputPortSplitLine_", "OGCustomLayerSplitLine_"},
     {"bshow", "hLineCnt", "vLIneCnt", "hPosition", "vPosition"}},
    // Precise colour: the Lxy values before and after calibration.
    {{"OGPCBCS_", "OGPCACS_"},
     {"RBright", "Rx", "Ry", "GBright", "Gx", "Gy", "BBright", "Bx", "By", "WBright", "Wx", "Wy"}},
    // Image-quality modes.
    {{"OGBC_bright_", "OGBC_enable_", "OGBC_colorTemp_", "OGBC_r_", "OGBC_g_", "OGBC_b_", "OGBC_hue_",
      "OGBC_saturation_", "OGBC_brightCompensation_", "OGBC_contrast_"},
     {"standard", "eyeCare", "document", "video", "meeting"}},
};

// Sorted, for a search without a copy of the key.
std::vector<std::string> buildKeys() {
    // The list owns its text as std::string because the joined names are made at run time and no
    // literal holds them; the whole names are copied too, so that one list can be searched.
    // Spelling is taken over letter for letter: csutomproducttype and vLIneCnt must stay as they
    // are, since those are the names found in the documents, and a tidied spelling here would no
    // longer match them.
    std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    // Row by row, every stem meets every ending of the same row and of no other: the hot-backup
    // stems never take a split-line ending, for example.
    for (const SComposed& composed : kComposed) {
        for (std::string_view stem : composed.stems) {
            // The stem is copied into a new string and the ending added to it, as a string_view
            // cannot be extended in place: "ihbInfo_mv_" and "slot" give "ihbInfo_mv_slot".
            for (std::string_view ending : composed.endings) keys.push_back(std::string(stem).append(ending));
        }
    }
    // Needed even if no name were joined: the table of whole names is not in strict order
    // (id_counters stands before custom_split_line), and the joined names were added at the end.
    // The order is by character code, so capitals come before small letters and OGName sorts ahead
    // of account. A binary search over an unsorted list could miss names that are in it.
    std::sort(keys.begin(), keys.end());
    // Some names come from both sources: OGSplitLine_bshow is in the table of whole names and is
    // also joined from "OGSplitLine_" and "bshow". std::unique drops only neighbours that are
    // equal, so this has to follow the sort; it moves the kept names to the front, and erase cuts
    // off what is left behind them. Listing a name twice in the tables is therefore harmless to
    // the lookup.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

// Looks at the name alone, not at the document or the level it was found in, so "slot" is accepted
// wherever it occurs. The match is exact and case counts: "OGSplitLine_hLineCnt" is found, while
// the bare stem "OGSplitLine_" and "ogsplitline_hLineCnt" are not.
bool isReadDocumentKey(std::string_view key) {
    // Built on the first call and kept until the program ends. The language guarantees that the
    // initialisation of a local static runs once even when several threads make the first call
    // together, and as the list is const afterwards, lookups need no lock.
    static const std::vector<std::string> keys = buildKeys();
    // std::less<> compares the stored std::string directly with the string_view, so a lookup makes
    // no temporary string, and the caller's text only has to live for the length of the call. This
    // comparison must give the same order as the sort in buildKeys: changing one of them, say to
    // ignore case, means changing the other. With several hundred names a search takes about ten
    // comparisons.
    return std::binary_search(keys.begin(), keys.end(), key, std::less<>());
}
