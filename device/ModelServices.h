#pragma once
// What the device model needs from outside itself: the bus message of a board
// change, the bridge's MAC address, the clocks, and the services of the
// folders above it (FPGA frames, parameter loads and saves, uploads to the
// hosts, media jobs, the worker pool, monitoring). They go through this one
// interface, so the model reaches no folder above it and tests can record the
// calls. This class's own forms reach core only (network utilities, RTC,
// clocks) and do nothing for the folders above; the service's implementation
// (service/ModelServicesImpl.h) is registered when the program starts. The
// registered object must outlive every model call.
// Thread-safe: the registration is an atomic pointer swap.
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <memory>
#include <vector>

// The requesting connection of an upload (core/FrameWrapper.h).
struct _stFrameWrapper;
using FrameWrapperPtr = std::shared_ptr<_stFrameWrapper>;
class CWorkerManager;

class IModelServices {
public:
    virtual ~IModelServices() = default;

    // The key the board uploads name a board by: board type over slot.
    static constexpr uint32_t boardKey(uint8_t boardType, uint16_t slot) { return uint32_t(boardType) << 16 | slot; }

    // MAC address of a network interface ("br0"); false when it cannot be read.
    virtual bool readNetworkMacAddress(const std::string& iface, uint8_t mac[6]);

    // Write the real-time clock, then the system clock, from a broken-down
    // local time. Each returns false when the clock could not be set.
    virtual bool setRtcTime(const struct tm& time);
    virtual bool setSystemTime(const struct tm& time);

    // Sleeps on the calling thread (a test turns it into virtual time).
    virtual void sleepMillis(int64_t ms);
    // Nanoseconds of the monotonic clock.
    virtual int64_t steadyNanos();
    // Milliseconds of a monotonic service clock.
    virtual int64_t steadyMillis();
    // Seconds since the epoch (wall clock).
    virtual int64_t systemSeconds();

    // The services of the folders above the model. Here they do nothing (no
    // quick file, a pause that only sleeps, no worker pool); the service's
    // implementation reaches the real ones.

    // "MonitorBoardChange" on the message bus, change flag 1 and second field 0.
    virtual void publishBoardChange() {}

    // Quick (complex-layout) file of an output group: whether one exists, and
    // posting the background job that deletes it (the file registered now,
    // not one a package load brings back before the job runs).
    virtual bool hasQuickFile(uint8_t groupIdx) { return false; }
    virtual void postQuickFileDelete(uint8_t groupIdx) {}

    // Preset loading: FPGA pushes, pictures, saves, uploads and its clock.
    // SetParamToFpga for the listed groups; `mode` is its vsync flag.
    virtual void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int mode) {}
    // The codes a start pushes for a screen (those of the device alone and
    // the start's blanking left out).
    virtual std::set<int> screenParamTypesAtStart() { return {}; }
    // One picture step of a load: 37/38 logo parameters/picture, 70/71
    // background parameters/picture.
    virtual void sendPresetPicture(int code, const std::vector<uint8_t>& groups) {}
    // The vsync batch of the listed groups (the builders walk every master group).
    virtual void sendVsync(const std::vector<uint8_t>& groups) {}
    // The preview board's source list to the preview application.
    virtual void sendPreviewBoardSourceInfo() {}
    // Uploads name the request's host serial and requesting connection.
    virtual void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                    const FrameWrapperPtr& requester = {}) {}
    virtual void uploadProcessInfo(int32_t kind, uint16_t hostSerial, const FrameWrapperPtr& requester = {}) {}
    virtual void uploadOutputGroupDetails(uint8_t groupIdx, uint16_t hostSerial,
                                          const FrameWrapperPtr& requester = {}) {}
    virtual void uploadInputBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                        const FrameWrapperPtr& requester = {}) {}
    virtual void uploadPreviewBoardBlocks(uint32_t boardKey, const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                          const FrameWrapperPtr& requester = {}) {}
    // In-use changes of backgrounds (0x3c), logo and subtitle OSDs (0x42,
    // 0x3b) and library images (0xbb1), queued without a requester.
    virtual void uploadOutputGroupImageBlocks(uint8_t groupIdx, const std::vector<uint32_t>& ids) {}
    virtual void uploadOutputGroupItemBlock(uint8_t groupIdx, uint16_t code, uint32_t itemId) {}
    virtual void uploadImageLibBlocks(const std::vector<uint32_t>& imageIds) {}
    // Media jobs (OSD and background pictures), for the request that started
    // the job: its progress of `kind` for an output group (block 0x8a), blocks
    // of one item of a group (0x3b subtitle, 0x42 logo), blocks of a group
    // with an item kind (0x33 counts, 0x3c with background ids).
    virtual void uploadOutputGroupProcessInfo(int32_t kind, uint8_t groupIdx, uint16_t hostSerial,
                                              const FrameWrapperPtr& requester) {}
    virtual void uploadOutputGroupItemBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes, uint32_t itemId,
                                             uint16_t hostSerial, const FrameWrapperPtr& requester) {}
    virtual void uploadOutputGroupKindBlocks(uint8_t groupIdx, uint8_t itemKind, const std::vector<uint32_t>& itemIds,
                                             const std::vector<uint16_t>& codes, uint16_t hostSerial,
                                             const FrameWrapperPtr& requester) {}
    // A media job's pause: false, at once or as soon as it happens, when the
    // service stops (a test turns it into virtual time).
    virtual bool pauseJob(int64_t ms);
    // Board plug: the saved parameters of a plugged board, an output group's
    // data blocks and preset scenes for the hosts, and the cyclic preset
    // thread (paused while preset scenes are checked again, then refreshed).
    virtual void loadInputBoardParam(uint16_t slot, uint8_t boardType) {}
    virtual void loadOutputBoardParam(uint16_t slot, uint8_t boardType) {}
    virtual void loadPreviewBoardParam() {}
    virtual void uploadOutputGroupBlocks(uint8_t groupIdx, const std::vector<uint16_t>& codes) {}
    virtual void uploadOutputGroupPresetScenes(uint8_t groupIdx) {}
    virtual void pauseCyclicPresets() {}
    virtual void refreshCyclicPresets() {}
    // Status steps: the main board's auto-brightness value to the hosts and
    // the fan speed of the basic parameters to the fans. The service's
    // auto-brightness form reads the main board's value itself and pushes it
    // to the cascade MCU.
    virtual void sendAutoBright(uint16_t value) {}
    virtual void setFanPwm() {}
    virtual void requestSaveAllOutputBoards() {}
    virtual void requestSaveOutputGroup(uint8_t groupIdx) {}
    virtual void requestSavePreviewBoard() {}
    virtual void requestSaveInputBoard(uint16_t slot, uint8_t boardType) {}
    // The pool that runs background jobs (preset loads); none here.
    virtual CWorkerManager* workerPool() { return nullptr; }
    // Receiving cards: one command to the cards behind an output port
    // (0xFFFF all ports), holding their monitoring for `delayMs` while
    // commands go out, and queueing block codes of a receiving-card file kind
    // for the hosts.
    virtual void sendToRcv(uint16_t portIdx, uint8_t option, int flag, const uint8_t* data, uint16_t length,
                           int interval) {}
    virtual void delayMonitorStart(int delayMs) {}
    virtual void uploadRcvFileBlocks(int32_t kind, const std::vector<uint16_t>& codes) {}
};

// The registered services, or this class's own forms.
IModelServices& modelServices();

// Registers `services` (nullptr restores this class's own forms); returns the
// previous registration (nullptr when none was active).
IModelServices* setModelServices(IModelServices* services);
