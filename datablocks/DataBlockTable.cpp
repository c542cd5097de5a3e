/*
 * Finds the writer and the name of a block code in one constant array of rows, sorted by code and
 * searched by bisection. Both lookups take the same path: an override function if the program
 * links one, then the bound that turns away 0xFFFF, then the row. A missing row or an empty field
 * in a row falls back to the default writer or the unknown name. The array is fixed at compile
 * time and nothing here is changed at run time, so table lookups from several threads need no
 * lock.
 */
#include "datablocks/DataBlockTable.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "datablocks/CBlockWriter.h"
#include "datablocks/DeviceBlocks.h"
#include "datablocks/DeviceParamBlocks.h"
#include "datablocks/FileBlocks.h"
#include "datablocks/ImageLibBlocks.h"
#include "datablocks/InputGroupBlocks.h"
#include "datablocks/InputBoardBlocks.h"
#include "datablocks/OutputBoardBlocks.h"
#include "datablocks/PreviewBoardBlocks.h"
#include "datablocks/OutputGroupBlocks.h"
#include "datablocks/StatusBlocks.h"
#include "protocol/CArmToHostAnswer.h"

// Test programs may link a definition of this that answers some codes before
// the table; the service links none, so its table is never changed.
extern "C" bool zelvoTestDataBlockOverride(uint16_t code, DataBlockHandler* writer, const char** name)
    __attribute__((weak));

namespace {

// A bound on the codes and not the number of rows. As codes have 16 bits, the test against it
// turns away the single value 0xFFFF.
constexpr size_t kTableSize = 0xFFFF;  // codes 0 to 0xFFFE
// Stands in for codes in range that have no row, such as 0x09, and for rows with a null name, such
// as 0x94.
constexpr const char* kUnknownName = "Unknown Command";

// Name and writer may be null independently of each other, and each lookup replaces its own
// missing field. Code 0x30 therefore has its name but the default writer, while 0x94 has its own
// writer and answers with the unknown name.
struct SDataBlockRow {
    uint16_t code;
    const char* name;         // null: "Unknown Command"
    DataBlockHandler writer;  // null: the default writer
};

// Every block code the hosts know. Writers of the blocks not built yet are
// null and answer through the default writer until then.
constexpr SDataBlockRow kRows[] = {
    {0x01, "DB_InputBoardVideoName", writeInputBoardVideoName},
    {0x02, "DB_InputBoardVideoSignal", writeInputBoardVideoSignal},
    {0x03, "DB_InputBoardVideoClip", writeInputBoardVideoClip},
    {0x04, "DB_InputBoardVideoEDID", writeInputBoardVideoEDID},
    {0x05, "DB_InputBoardVideoSubtitle", writeInputBoardVideoSubtitle},
    {0x06, "DB_InputBoardVideoLogo", writeInputBoardVideoLogo},
    {0x07, "DB_InputBoardVideoColorAndBrightInfo", writeInputBoardVideoColorAndBrightInfo},
    {0x08, "DB_InputBoardVideoBalance", writeInputBoardVideoBalance},
    {0x0c, "DB_InputBoardVideoMultiClip", writeInputBoardVideoMultiClip},
    {0x0d, "DB_InputBoardVideoHDCPInfo", writeInputBoardVideoHDCPInfo},
    {0x0f, "DB_InputBoardVideoMosaicInfo", writeInputBoardVideoMosaicInfo},
    {0x20, "DB_InputBoardNetPortInfo", writeInputBoardNetPortInfo},
    {0x21, "DB_InputBoardIpcJointConfigCnt", writeInputBoardIpcJointConfigCnt},
    {0x22, "DB_InputBoardIpcJointConfigInfo", writeInputBoardIpcJointConfigInfo},
    {0x23, "DB_InputBoardSipServerInfo", writeInputBoardSipServerInfo},
    {0x24, "DB_InputBoardMiscInfo", writeInputBoardMiscInfo},
    {0x25, "DB_InputBoardVideoRealTimeParameter", writeInputBoardVideoRealTimeParameter},
    {0x30, "DB_OGOutputPortName", nullptr},  // name only, always the default writer
    {0x33, "DB_OGParamCnt", writeOGParamCnt},
    {0x34, "DB_OGOutputPortJoint", writeOGOutputPortJoint},
    {0x35, "DB_OGOutputPortPos", writeOGOutputPortPos},
    {0x36, "DB_OGLayerInfo", writeOGLayerInfo},
    {0x38, "DB_OGName", writeOGName},
    {0x39, "DB_OGEDID", writeOGEDID},
    {0x3b, "DB_OGOsd", writeOGOsd},
    {0x3c, "DB_OGImage", writeOGImage},
    {0x3d, "DB_OGColorAndBrightInfo", writeOGColorAndBrightInfo},
    {0x3e, "DB_OGPreciseColorManagement", writeOGPreciseColorManagement},
    {0x3f, "DB_OGHDRInfo", writeOGHDRInfo},
    {0x42, "DB_OGLOGOInfo", writeOGLOGOInfo},
    {0x44, "DB_OGCustomLayerSplitLine", writeOGCustomLayerSplitLine},
    {0x45, "DB_OGSceneGroupCnt", writeOGSceneGroupCnt},
    {0x46, "DB_OGPresetSceneCnt", writeOGPresetSceneCnt},
    {0x47, "DB_PresetSceneName", writePresetSceneName},
    {0x48, "DB_PresetScene", writePresetScene},
    {0x49, "DB_OGSplitLine", writeOGSplitLine},
    {0x4a, "DB_OGCnt", writeOGCnt},
    {0x4b, "DB_OGScreenStatus", writeOGScreenStatus},
    {0x4c, "DB_OGLoadPresetSceneCyclically", writeOGLoadPresetSceneCyclically},
    {0x4d, "DB_OGOutputPortSplitLine", writeOGOutputPortSplitLine},
    {0x4e, "DB_OGMultiPresetScene", writeOGMultiPresetScene},
    {0x4f, "DB_OGSceneGroupInfo", writeOGSceneGroupInfo},
    {0x53, "DB_OG3DInfo", writeOG3DInfo},
    {0x54, "DB_OGInputSignalBackupWay", writeOGInputSignalBackupWay},
    {0x55, "DB_OGVsyncInfo", writeOGVsyncInfo},
    {0x56, "DB_OGFreqMultInfo", writeOGFreqMultInfo},
    {0x57, "DB_OG3DMisc", writeOG3DMisc},
    {0x58, "DB_OGCurProjectInfo", writeOGCurProjectInfo},
    {0x59, "DB_OGProjectInfoList", writeOGProjectInfoList},
    {0x5a, "AHT_OGPollingInfo", writeOGPollingInfo},
    {0x60, "DB_ProcessorBasicInfo", writeProcessorBasicInfo},
    {0x61, "DB_Network", writeNetwork},
    {0x62, "DB_BoardCnt", writeBoardCnt},
    {0x63, "DB_InputBoardVideoInfo", writeInputBoardVideoInfo},
    {0x64, "DB_outputBoardAndVideoInfo", writeOutputBoardAndVideoInfo},
    {0x65, "DB_DetectSimple", writeDetectSimple},
    {0x66, "DB_VsyncInfo", writeVsyncInfo},
    {0x67, "DB_VPMiscellaneous", writeVPMiscellaneous},
    {0x69, "DB_NetportGroup", writeNetportGroup},
    {0x6a, "DB_SimplyDetectNetport", writeSimplyDetectNetport},
    {0x6b, "DB_OutputEDID", writeOutputEDID},
    {0x6c, "DB_FreqMultInfo", writeNothing},
    {0x6d, "DB_UpgradeStatus", &writeUpgradeStatus},
    {0x6e, "DB_UpgradeFwInfo", &writeUpgradeFwInfo},
    {0x6f, "DB_UDiskFileName", &writeUDiskFileName},
    {0x71, "DB_Audio", writeAudio},
    {0x73, "DB_JsonFile", writeJsonFile},
    {0x78, "DB_ImportFile", writeImportFile},
    {0x79, "DB_ExportFile", writeExportFile},
    {0x7a, "DB_InputBinding", writeInputBinding},
    {0x7b, "DB_InputGroup", writeInputGroup},
    {0x7e, "DB_CustomProductType", writeCustomProductType},
    {0x7f, "DB_CustomProjectInfo", writeNothing},
    {0x80, "DB_DeviceStartupProgress", &writeDeviceStartupProgress},
    {0x82, "DB_InputBindingNum", writeInputBindingNum},
    {0x83, "DB_InputGroupNum", writeInputGroupNum},
    {0x84, "DB_DATABACKUP", writeDataBackup},
    {0x85, "DB_IPCAddStatus", nullptr},  // name only
    {0x86, "DB_IPCListNumber", nullptr},  // name only
    {0x87, "DB_IPCListInfo", nullptr},  // name only
    {0x88, "DB_ONVIFScanInfo", writeONVIFScanInfo},
    {0x89, "DB_DeviceMonitoringInfo", &writeDeviceMonitoringInfo},
    {0x8a, "DB_DeviceOtherProcessInfo", &writeDeviceOtherProcessInfo},
    {0x8b, "DB_InputHotBackup", writeInputHotBackup},
    {0x8c, "DB_OtherBoardInterfaceInfo", writeOtherBoardInterfaceInfo},
    {0x8d, "DB_SaveFileInfo", writeSaveFileInfo},
    {0x8e, "DB_TypefaceList", writeTypefaceList},
    {0x8f, "DB_RcvFileInfo", writeRcvFileInfo},
    {0x90, "DB_OutputBoardVideoSignal", writeOutputBoardVideoSignal},
    {0x94, nullptr, writeOutputBoardVideoBright},  // a writer without a name
    {0x95, "DB_BindOpBoardAndOutputBoard", nullptr},  // name only
    {0x9c, "DB_PreviewBoardSignalInfo", writePreviewBoardSignalInfo},
    {0xa0, "DB_FobOr5GobInfo", writeFobOr5GobInfo},
    {0xa1, "DB_FobNetportOrNobInfo", writeFobNetportOrNobInfo},
    {0xa2, "DB_OutputPortArea", writeOutputPortArea},
    {0xa3, "DB_NetportGroup1", writeNothing},
    {0xf0, "DB_VersionInfo", writeVersionInfo},
    {0xf1, "DB_BoardInfo", writeBoardInfo},
    {0xf2, "DB_BoardWrongCodeRate Done", writeNothing},
    {0x3cb, "DB_PreviewBoardLayerInfo", writePreviewBoardLayerInfo},
    {0xab1, "DB_ImageLibImageNum", writeImageLibImageNum},
    {0xbb1, "DB_ImageLibImageInfo", writeImageLibImageInfo},
    {0xcb1, "DB_ImageLibImageThumbnailData", writeImageLibImageThumbnailData},
    {0xdb1, "DB_ImageLibImageThumbnailInfo", writeImageLibImageThumbnailInfo},
    {0xdb9, nullptr, writePresetSceneFlags},  // a writer without a name
    {0x10cb, "DB_PreviewBoardSourceInfo", writePreviewBoardSourceInfo},
};

// Compares each row with the one before it. Equal codes fail as well as falling ones, so the check
// also rules out duplicates. A list of one row passes, since the loop starts at the second.
constexpr bool ascending(const SDataBlockRow* rows, size_t count) {
    for (size_t i = 1; i < count; ++i)
        if (rows[i - 1].code >= rows[i].code) return false;
    return true;
}
// A new row must go in at its place by code, or the build stops here. The bisection in rowOf
// depends on this order: with a row out of place it could miss codes that are in the table.
static_assert(ascending(kRows, std::size(kRows)), "block rows sorted by code, each code once");

// The row of `code`, or null. The rows are looked up where they stand: a
// table for every code would hold megabytes for the hundred codes known.
const SDataBlockRow* rowOf(uint16_t code) {
    // Gives the first row whose code is not below the wanted one, which need not be a match. For
    // 0x09 it stops at the row of 0x0c.
    const auto* found = std::lower_bound(std::begin(kRows), std::end(kRows), code,
                                         [](const SDataBlockRow& row, uint16_t c) { return row.code < c; });
    // The end test must come first: a code above the last row, 0x10cb, gives the end position,
    // which must not be read. The comparison then turns a near miss such as 0x09 into null.
    return found != std::end(kRows) && found->code == code ? found : nullptr;
}

}  // namespace

// Without an override, the result for codes 0 to 0xFFFE is a function that can be called without a
// null check, because each gap is filled by the default writer.
DataBlockHandler getDataBlockHandler(uint16_t code) {
    // The function is declared weak, so its address is null in a program that links no definition.
    // This tests whether it exists and does not call it.
    if (zelvoTestDataBlockOverride) {
        DataBlockHandler writer = nullptr;
        // Null is passed for the output that is not wanted: the name here, the writer in
        // getDataBlockName. An override must therefore check each pointer before it stores through
        // it. When it returns true its writer is final, even a null one, and the table is not
        // asked.
        if (zelvoTestDataBlockOverride(code, &writer, nullptr)) return writer;
    }
    // Placed after the override, which can thus answer 0xFFFF too.
    if (code >= kTableSize) return nullptr;
    const SDataBlockRow* row = rowOf(code);
    // A code without a row and a row without a writer end up at the same default writer, so a
    // caller cannot tell them apart by the result.
    return row && row->writer ? row->writer : writeDefaultBlock;
}

std::string getDataBlockName(uint16_t code) {
    if (zelvoTestDataBlockOverride) {
        const char* name = nullptr;
        // A null name becomes an empty text, because a std::string must not be built from a null
        // pointer.
        if (zelvoTestDataBlockOverride(code, nullptr, &name)) return name ? name : "";
    }
    if (code >= kTableSize) return std::string();
    const SDataBlockRow* row = rowOf(code);
    // The row's text is copied into the returned string, so the caller owns what it gets.
    return row && row->name ? row->name : kUnknownName;
}

// The size is worked out from the record layout: 32 bytes before the first record, then one record
// for each possible split line. Raising the line limit or the record size enlarges the buffer
// along with it. Another block whose largest answer outgrows the usual buffer needs a case of its
// own here.
size_t getDataBlockLongAnswerSize(uint16_t code) {
    // Every custom split line a screen can hold, read in one block.
    if (code == 0x44) return CBlockWriter::kRecordStart + kMaxCustomSplitLines * kCustomSplitLineRecordSize;
    return 0;
}

// Leaves the answer buffer untouched, so the result of 0 is the whole answer. The code is logged
// with at least four hex digits, 0x30 as "detect 0x0030", and appears just when debug logging is
// on.
uint32_t writeDefaultBlock(CArmToHostAnswer& answer) {
    spdlog::debug("detect 0x{:04x}", answer.getDataBlockCode());
    return 0;
}
