/*
 * Builds the frames for input hot backup, the video mosaic, and the audio source and volume from
 * the current device model. Each builder holds the model lock while it reads settings, boards and
 * layers, translates slots and board types into FPGA addresses, and returns wrappers without
 * sending them. The two send functions at the end pass the audio lists on to the dispatcher.
 * Choosing the audio source also writes back to the model, recording which input was applied.
 */
#include "fpga/HotBackupFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/FrameTargets.h"

namespace {

constexpr uint8_t kHotBackup = 0x52;
constexpr uint8_t kSplice = 0x53;
constexpr uint8_t kAudioSource = 0xC2;
constexpr uint8_t kAudioVolume = 0xC1;
constexpr size_t kMaxHotBackupPairs = CBasicData::kMaxInputHotBackupPairs;
// Layout of one pair: enable at 0, main video at 1-6, backup video at 10-15; the other bytes stay
// 0.
constexpr size_t kHotBackupPairSize = 18;
// The splice payload ends at byte 57: room for four entries.
constexpr size_t kMaxSpliceEntries = 4;
constexpr uint8_t kMosaicPortType = 0x25;
constexpr uint8_t kAudioVideoType = 0x20;
constexpr uint8_t kPlayAudio = 1;
constexpr uint8_t kNoAudio = 2;

CBasicData& processorParam() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam(); }

// The returned pointer belongs to the model, so callers use it while they hold the model lock.
CInputBoardSimulator* usableInputBoard(uint16_t slot, uint8_t boardType) {
    return CDeviceSimulator::getInstance()->getInputBoard(slot, boardType, true);
}

// FPGA slot, FPGA index and board index of the video's board, then its video
// type and index. False when the board is missing.
bool putHotBackupVideo(tagSFrame& frame, size_t offset, const tagSVideoId& video) {
    const CInputBoardSimulator* board = usableInputBoard(video.slot, video.boardType);
    // Returns before the first write, so a missing board leaves the six bytes as they were.
    if (!board) return false;
    putPayloadU16(frame, offset, board->getFpgaSlot());
    putPayloadU8(frame, offset + 2, board->getFpgaIndex());
    putPayloadU8(frame, offset + 3, board->getBoardIdx());
    putPayloadU8(frame, offset + 4, video.videoType);
    putPayloadU8(frame, offset + 5, video.videoIdx);
    return true;
}

// The mosaic of the first mosaic input port, boards in list order and ports
// by index.
tagSVideoMosaicInfo findMosaic() {
    for (CInputBoardSimulator* board : CDeviceSimulator::getInstance()->getInputBoardList(true)) {
        // Sorting works on a local copy, so the board's own port order is not changed.
        std::vector<CInputPortSimulator*> ports = board->getInputPorts();
        std::stable_sort(ports.begin(), ports.end(),
                         [](const CInputPortSimulator* a, const CInputPortSimulator* b) {
                             return a->getPortIdx() < b->getPortIdx();
                         });
        for (const CInputPortSimulator* port : ports)
            if (port->getPortType() == kMosaicPortType && port->getVideoSource()) return port->getVideoSource()->getMosaic();
    }
    return {};
}

// FPGA address and model identity of one audio input, kept together so that the frame and the
// recorded source describe the same port. Until take is called, found is false and the FPGA fields
// are 0.
struct SAudioSource {
    bool found = false;
    uint16_t fpgaSlot = 0;
    uint8_t fpgaIdx = 0;
    uint8_t fpgaBoardIdx = 0;
    uint8_t fpgaPortIdx = 0;
    tagSVideoId id{};

    void take(const CInputBoardSimulator& board, const CInputPortSimulator& port) {
        found = true;
        fpgaSlot = board.getFpgaSlot();
        fpgaIdx = board.getFpgaIndex();
        fpgaBoardIdx = board.getFpgaBoardIdx();
        fpgaPortIdx = port.getFpgaPortIdx();
        // The port index doubles as the video index, and the video type is 0x20 for a mixed video
        // input board and 0 for other boards.
        id = {board.getSlot(), board.getBoardType(), board.getBoardIdx(),
              static_cast<uint8_t>(board.getBoardType() == Board_MixVideoBoardIn ? kAudioVideoType : 0),
              port.getPortIdx()};
    }
};

// The topmost shown, bound video layer with a connected input of video type
// 0x20; kNoAudio when there is none.
uint8_t followLayers(const COutputGroup& group, SAudioSource& source) {
    // The log lines carry the name of the builder that calls this helper.
    const char* name = "setAuidoChoice_ex";
    const std::vector<tagSOGLayerInfo> layers = group.getLayersBySourceType(kSourceVideo, true);
    // Walking from the end and returning at the first match lets the last suitable layer in the
    // list win. A layer whose board, port or video source cannot be found is logged and passed
    // over, so a lower one can still supply the sound.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        const tagSOGLayerInfo& layer = *it;
        const auto boardType = static_cast<uint8_t>(layer.boardType);
        const CInputBoardSimulator* board = usableInputBoard(layer.boardSlot, boardType);
        if (!board) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{} cannot find slot={} bType={} in ibs", name, +layer.boardSlot,
                              boardType);
            continue;
        }
        const CInputPortSimulator* port = board->getInputPort(layer.videoIdx);
        if (!port) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{} cannot find slot={} bType={} vidx={} in ips", name,
                              +layer.boardSlot, boardType, +layer.videoIdx);
            continue;
        }
        const CVideoSource* video = port->getVideoSource();
        if (!video) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{} cannot find pVsrc,slot={} bType={} vidx={} ", name,
                              +layer.boardSlot, boardType, +layer.videoIdx);
            continue;
        }
        // The video type tested is the one stored with the layer, not one asked from the port.
        if (video->getSignalInfo().hasSignal() && static_cast<uint8_t>(layer.videoType) == kAudioVideoType) {
            source.take(*board, *port);
            return kPlayAudio;
        }
    }
    // The source is left untouched here, so it still holds whatever an earlier group put there.
    return kNoAudio;
}

}  // namespace

std::vector<FrameWrapperPtr> setInputVideoHotBackup_ex(const std::vector<COutputGroup*>& groups) {
    const char* name = "setInputVideoHotBackup_ex";
    // Held to the end of the function, because the settings, group pointers and board lookups all
    // read the shared model.
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSInputHotBackupList backup = processorParam().getInputHotBackupInfo();
    // Device mode 1 switches hot backup off regardless of the global setting. The pairs are still
    // listed with their addresses, but with their enable bytes at 0.
    const bool active = backup.globalEnable && processorParam().getDeviceMode() != 1;
    const size_t count = std::min(backup.pairs.size(), kMaxHotBackupPairs);
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        tagSFrame frame;
        // 111 bytes are the 21 fixed ones plus five pair records: 21 + 18 * 5.
        initParamFrame(frame, groupFrameTarget(group, false), kHotBackup, 111);
        putPayloadU8(frame, 19, active ? 1 : 0);
        putPayloadU8(frame, 20, static_cast<uint8_t>(count));
        for (size_t k = 0; k < count; ++k) {
            const tagSInputHotBackupInfo& pair = backup.pairs[k];
            // The second pair (k = 1) starts at 39, with its main video at 40 and its backup video
            // at 49.
            const size_t base = 21 + kHotBackupPairSize * k;
            putPayloadU8(frame, base, active ? pair.enable : 0);
            // A board that cannot be found ends the list of pairs. The frame still goes into the
            // result, with the count at byte 20 unchanged and the later records 0.
            if (!putHotBackupVideo(frame, base + 1, pair.mainVideo)) {
                spdlog::debug("{}/{} getInputBoardSimulator fail!", name, 1);
                break;
            }
            if (!putHotBackupVideo(frame, base + 10, pair.backupVideo)) {
                spdlog::debug("{}/{} getInputBoardSimulator fail!", name, 2);
                break;
            }
        }
        frames.push_back(sendSFrameWrapper_ex(frame, name));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setInputVideoSplice_ex(const std::vector<COutputGroup*>& groups) {
    const char* name = "setInputVideoSplice_ex";
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        tagSFrame frame;
        // This frame names the group by its FPGA index, unlike the hot-backup and audio-source
        // frames, which use the group's own index.
        initParamFrame(frame, groupFrameTarget(group, true), kSplice, 58);
        const std::vector<tagSOGLayerInfo> layers = helper->getOutputGroupLayerInputs(group->getGroupIdx(), false);
        // Byte 19 tells whether this group shows a mosaic layer; the mosaic description that
        // follows is filled in either way and does not depend on the group.
        const bool mosaicShown = std::any_of(layers.begin(), layers.end(), [](const tagSOGLayerInfo& l) {
            return static_cast<uint8_t>(l.videoType) == kMosaicPortType;
        });
        putPayloadU8(frame, 19, mosaicShown ? 1 : 0);

        const tagSVideoMosaicInfo mosaic = findMosaic();
        const size_t cells = size_t(mosaic.rows) * mosaic.cols;
        // The smallest of three limits: videos listed, cells in the grid and entries that fit. Six
        // videos in a 2 x 3 grid give 4 and a warning, while four videos in a 1 x 2 grid give 2
        // without one.
        const size_t count = std::min({mosaic.items.size(), cells, kMaxSpliceEntries});
        if (std::min(mosaic.items.size(), cells) > kMaxSpliceEntries)
            ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: mosaic of {} videos, the frame carries {}", name,
                              mosaic.items.size(), kMaxSpliceEntries);
        putPayloadU8(frame, 20, static_cast<uint8_t>(count));
        // 0 for a grid wider than it is tall in cells (1 x 4), 1 for a taller one (4 x 1), 2 for
        // equal counts (2 x 2).
        putPayloadU8(frame, 21, mosaic.rows < mosaic.cols ? 0 : mosaic.rows > mosaic.cols ? 1 : 2);
        // Size of one cell, with a zero column or row count giving 0 instead of a division by
        // zero. A 3840 x 2160 mosaic of 2 x 2 gives 1920 here and 1080 below.
        putPayloadU16(frame, 22, static_cast<uint16_t>(mosaic.cols ? mosaic.width / mosaic.cols : 0));
        putPayloadU16(frame, 24, static_cast<uint16_t>(mosaic.rows ? mosaic.height / mosaic.rows : 0));
        for (size_t k = 0; k < count; ++k) {
            const tagSVideoId& video = mosaic.items[k].video;
            const CInputBoardSimulator* board = usableInputBoard(video.slot, video.boardType);
            if (!board) {
                spdlog::debug("{} getInputBoardSimulator fail!", name);
                break;
            }
            // Entries are 8 bytes apart, so the fourth starts at 50 and ends with the payload at
            // 57; bytes 3, 6 and 7 of an entry stay 0.
            const size_t base = 26 + 8 * k;
            putPayloadU16(frame, base, board->getFpgaSlot());
            putPayloadU8(frame, base + 2, board->getFpgaIndex());
            putPayloadU8(frame, base + 4, video.videoType);
            putPayloadU8(frame, base + 5, video.videoIdx);
        }
        frames.push_back(sendSFrameWrapper_ex(frame, name));
    }
    return frames;
}

// Makes one frame per master output group. Source type 1 uses the configured input and type 0
// follows the group's layers; any other type leaves the group without audio.
std::vector<FrameWrapperPtr> setAuidoChoice_ex() {
    const char* name = "setAuidoChoice_ex";
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSAudioInfo audio = processorParam().getAudioInfo();
    SAudioSource source;  // carries over from group to group
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : CDeviceSimulatorHelper::getInstance()->getMasterOutputGroups()) {
        if (!group) continue;
        uint8_t play = kNoAudio;
        if (audio.sourceType == 1) {
            const CInputBoardSimulator* board = usableInputBoard(audio.source.slot, audio.source.boardType);
            if (!board) {
                ZELVO_LOG_LIMITED(spdlog::level::err, "{} cannot find slot={} bType={} in ibs", name,
                                  +audio.source.slot, +audio.source.boardType);
                // Skips the group entirely: it gets no frame, and the recorded source is not
                // touched.
                continue;
            }
            const CInputPortSimulator* port = board->getInputPort(audio.source.videoIdx);
            if (!port) {
                ZELVO_LOG_LIMITED(spdlog::level::err, "{} cannot find vidx={} in ips", name, +audio.source.videoIdx);
                continue;
            }
            source.take(*board, *port);
            // The chosen input's address is sent even to a group without layers; the play byte
            // alone turns its sound off.
            play = group->getOGLayers().empty() ? kNoAudio : kPlayAudio;
        } else if (audio.sourceType == 0) {
            play = followLayers(*group, source);
        }
        // Runs once for each group that gets this far, so the last of them decides what the model
        // records as applied.
        processorParam().setAppliedAudioSource(source.found ? 1 : 0, source.id);

        tagSFrame frame;
        initParamFrame(frame, groupFrameTarget(group, false), kAudioSource, 51);
        putPayloadU16(frame, 19, source.fpgaSlot);
        putPayloadU8(frame, 21, source.fpgaIdx);
        putPayloadU8(frame, 22, source.fpgaBoardIdx);
        // The play byte is 1 for sound and 2 for none. With 2 the address bytes may still name a
        // source found for an earlier group.
        putPayloadU8(frame, 23, play);
        putPayloadU8(frame, 25, source.fpgaPortIdx);
        frames.push_back(sendSFrameWrapper_ex(frame, name));
    }
    return frames;
}

// Volume belongs to no output group, so there is a single frame with the default main-board target
// and group flag 0.
std::vector<FrameWrapperPtr> setAuidoVolume_ex() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const tagSAudioInfo audio = processorParam().getAudioInfo();
    tagSFrame frame;
    initParamFrame(frame, SParamFrameTarget{}, kAudioVolume, 37);
    putPayloadU8(frame, 17, audio.speakerVolume);
    putPayloadU8(frame, 19, audio.headphoneVolume);
    return {sendSFrameWrapper_ex(frame, "setAuidoVolume_ex")};
}

// The builder's lock is released when it returns, so the list is handed to the dispatcher without
// it. An empty list, as with no master groups, sends nothing.
void sendAudioChoice() { sendFrameList(setAuidoChoice_ex()); }

// The list holds one wrapper, so it goes out as a raw frame and not as a serial one.
void sendAudioVolume() { sendFrameList(setAuidoVolume_ex()); }
