#pragma once
// The processor's own parameters (network, name, EDID, modes, net-port groups,
// input bindings and groups, backup schedule, IP-camera sources, input hot
// backup, capability bits, audio) and its run-time status (USB and front-panel
// bits, fan speed, FPGA vsync, file progress, the state of long operations).
// One instance lives in CDeviceSimulatorHelper.
// Guarded by the model mutex, except the three progress maps, which have their
// own mutexes because background jobs report into them. Setters return 1 when
// they stored something different and 0 otherwise, unless said otherwise.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/CImageLibInfo.h"
#include "device/CIpcListData.h"
#include "device/CVideoSource.h"
#include "device/RequesterLink.h"

// Ids of long operations; the busy flags of CDeviceSimulatorHelper use the
// same numbers.
enum EDeviceWorkStatus : int32_t {
    DeviceWork_StartupInfo = 1,
    DeviceWork_FirmwareUpgrade = 2,
    DeviceWork_UDiskImport = 3,
    DeviceWork_Osd = 5,
    DeviceWork_FactoryReset = 6,
    DeviceWork_BackupRequest = 10,
    DeviceWork_UDiskScan = 11,
    DeviceWork_EdidSetting = 12,
    DeviceWork_BackupFile = 15,
    DeviceWork_BackgroundImage = 16,
    DeviceWork_OsdLogo = 18,
    DeviceWork_PresetLoad = 19,
    DeviceWork_ImageLibImport = 23,
};

#pragma pack(push, 1)
// State of a long operation, passed and stored as one 32-bit value.
struct tagSDeviceWorkProcessInfo {
    uint8_t result;     // 255 running, 0 success, other values failure
    uint8_t spare;
    uint16_t progress;  // 1/100 percent
};
static_assert(sizeof(tagSDeviceWorkProcessInfo) == 4);

struct tagSNetworkParam {
    uint8_t dhcp;
    uint8_t ip[4];
    uint8_t mask[4];
    uint8_t gateway[4];
    uint16_t port;
    uint8_t further[17];
};
static_assert(sizeof(tagSNetworkParam) == 32);

struct tagSNetportGroupInfo {
    uint16_t bright;  // 0-10000
    uint8_t name[32];
    uint8_t content[32];
};
static_assert(sizeof(tagSNetportGroupInfo) == 66);

struct tagSNetportGroupParam {
    uint8_t enable;
    tagSNetportGroupInfo groups[6];
};
static_assert(sizeof(tagSNetportGroupParam) == 397);

// An entry of the net-port group name and content commands.
struct tagSNetportGroupTextEntry {
    uint16_t index;
    uint8_t text[32];
};
static_assert(sizeof(tagSNetportGroupTextEntry) == 34);

struct tagSNetportGroupBrightEntry {
    uint16_t index;
    uint16_t bright;
};
static_assert(sizeof(tagSNetportGroupBrightEntry) == 4);

struct tagSFpgaVsyncInfo {
    uint8_t flag;
    float rate;  // Hz
};
static_assert(sizeof(tagSFpgaVsyncInfo) == 5);

struct tagSKeyedParamValue {
    uint16_t value;
    uint8_t bytes[3];
};
static_assert(sizeof(tagSKeyedParamValue) == 5);

struct tagSInputBindPortInfo {
    uint16_t slot;
    uint8_t boardType;
    uint8_t inputType;
    uint8_t inputIdx;
    uint8_t clipId;
    uint8_t spare[2];
    uint32_t posWidth, posHeight, signalWidth, signalHeight;
};
static_assert(sizeof(tagSInputBindPortInfo) == 24);

struct tagSInputBindHead {
    uint8_t id;
    uint8_t name[32];
    uint8_t reserved[6];
    uint32_t w, h, iw, ih;
    uint16_t row, column;
};
static_assert(sizeof(tagSInputBindHead) == 59);

struct tagSInputGroupHead {
    uint8_t id;
    uint8_t reserved[6];
    uint8_t name[32];
};
static_assert(sizeof(tagSInputGroupHead) == 39);

struct tagSDataBackupParam {
    uint8_t power;
    uint8_t frequency;  // days
    uint8_t hour, minute, second;
    uint64_t startTime;  // seconds since the epoch
};
static_assert(sizeof(tagSDataBackupParam) == 13);

struct tagSInputHotBackupInfo {
    uint8_t id;
    uint8_t enable;
    tagSVideoId mainVideo;
    tagSVideoId backupVideo;
};
static_assert(sizeof(tagSInputHotBackupInfo) == 14);

struct tagSFileProgressInfo {
    uint8_t type;
    uint8_t transferResult;
    uint16_t transferProgress;  // 1/100 percent
    uint8_t processResult;
    uint16_t processProgress;
};
static_assert(sizeof(tagSFileProgressInfo) == 7);

struct tagSAudioInfo {
    uint8_t sourceType;
    tagSVideoId source;
    uint8_t speakerVolume;
    uint8_t headphoneVolume;
    uint8_t appliedSourceType;
    tagSVideoId appliedSource;
};
static_assert(sizeof(tagSAudioInfo) == 16);
#pragma pack(pop)

struct tagSInputBindInfo : tagSInputBindHead {
    std::vector<tagSInputBindPortInfo> ports;
};

struct tagSInputGroupInfo : tagSInputGroupHead {
    std::vector<tagSVideoId> members;
};

struct tagSInputHotBackupList {
    uint8_t globalEnable = 0;
    std::vector<tagSInputHotBackupInfo> pairs;
};

class CBasicData {
public:
    static constexpr size_t kCapabilitySize = 25;
    static constexpr size_t kFixedBlockSize = 52;

    CBasicData();
    CBasicData(const CBasicData&) = delete;
    CBasicData& operator=(const CBasicData&) = delete;
    ~CBasicData() = default;

    void setDefaultParam(bool keepNetwork, bool keepEdid, bool keepImageLib);
    // Replaces the parameters by a loaded set; the status word, the file
    // progress and the image-library state of this record stay.
    void assign(const CBasicData& other);

    // Network, name, EDID, modes.
    int setNetworkParam(const tagSNetworkParam& p);
    tagSNetworkParam getNetworkParam() const { return m_network; }
    int setDeviceName(const uint8_t name[64]);
    const uint8_t* getDeviceName() const { return m_deviceName; }
    int setDeviceEdid(const tagSOGEDIDInfo& edid);
    tagSOGEDIDInfo getDeviceEdid() const { return m_edid; }
    int setDeviceMode(uint8_t mode);
    int setFiberMode(uint8_t mode);
    // byte 2 device mode, byte 3 fiber mode
    uint32_t getMiscParam() const;
    uint8_t getDeviceMode() const { return m_misc[2]; }
    // Working mode 2 runs without monitoring; every other mode with it.
    bool monitoringWanted() const { return getDeviceMode() != 2; }

    // Net-port groups.
    int setNetportGroupEnable(uint8_t enable);
    int setNetportGroupNames(std::span<const tagSNetportGroupTextEntry> entries);
    int setNetportGroupContents(std::span<const tagSNetportGroupTextEntry> entries);
    int setNetportGroupBrightness(std::span<const tagSNetportGroupBrightEntry> entries);
    void setNetportGroupInfo(uint16_t index, const tagSNetportGroupInfo& group);
    tagSNetportGroupParam getNetportGroupParam() const { return m_netportGroups; }

    // Input bindings and groups (ids from 1).
    bool addInputBind(uint8_t& id);
    bool addInputGroup(uint8_t& id);
    int deleteInputBind(uint8_t id);
    int deleteInputGroup(uint8_t id);
    int setInputBindName(uint8_t id, const uint8_t name[32]);
    int setInputGroupName(uint8_t id, const uint8_t name[32]);
    int setInputBindInfo(uint8_t id, const tagSInputBindInfo& bind);
    int setInputGroupMembers(uint8_t id, const tagSInputGroupInfo& group);
    int getInputBind(uint8_t id, tagSInputBindInfo& out) const;
    int getInputGroup(uint8_t id, tagSInputGroupInfo& out) const;
    std::vector<tagSInputBindInfo> getInputBindList() const { return m_inputBinds; }
    const std::vector<tagSInputBindInfo>& inputBinds() const { return m_inputBinds; }
    const std::vector<tagSInputGroupInfo>& inputGroups() const { return m_inputGroups; }
    std::vector<tagSInputGroupInfo> getInputGroupList() const { return m_inputGroups; }
    void setInputBindList(const std::vector<tagSInputBindInfo>& list) { m_inputBinds = list; }
    void setInputGroupList(const std::vector<tagSInputGroupInfo>& list) { m_inputGroups = list; }
    void getInputBindIds(uint8_t& count, std::vector<uint8_t>& ids) const;
    void getInputGroupIds(uint8_t& count, std::vector<uint8_t>& ids) const;

    // Data backup schedule.
    int setDataBackupParam(uint8_t power, uint8_t frequency, uint32_t timeOfDay);
    void setDataBackupStartTime(uint64_t seconds) { m_dataBackup.startTime = seconds; }
    uint8_t getDataBackupPower() const { return m_dataBackup.power; }
    uint8_t getDataBackupFrequency() const { return m_dataBackup.frequency; }
    // hour | minute << 8 | second << 16
    uint32_t getDataBackupTime() const;
    uint64_t getDataBackupStartTime() const { return m_dataBackup.startTime; }

    // Input hot backup (ids from 1). The parameter document holds five
    // pairs: a sixth is refused (false, logged).
    static constexpr size_t kMaxInputHotBackupPairs = 5;
    bool addInputHotBackup(uint8_t& id);
    // The pairs as a document keeps them (parameter loading).
    void setInputHotBackupPairs(const std::vector<tagSInputHotBackupInfo>& pairs) { m_hotBackup.pairs = pairs; }
    int setInputHotBackupEnable(uint8_t id, uint8_t enable);
    int setInputHotBackupInfo(uint8_t id, const tagSInputHotBackupInfo& pair);
    int setInputHotBackupGlobalEnable(uint8_t enable);
    int deleteInputHotBackup(uint8_t id);
    tagSInputHotBackupList getInputHotBackupInfo() const { return m_hotBackup; }

    // Audio.
    int setAudioSource(uint8_t type, const tagSVideoId& source);
    int setAudioVolume(uint8_t speaker, uint8_t headphone);
    int setAppliedAudioSource(uint8_t type, const tagSVideoId& source);
    tagSAudioInfo getAudioInfo() const { return m_audio; }

    // Other.
    int setKeyedParam(uint8_t key, const tagSKeyedParamValue& value);
    std::map<uint8_t, tagSKeyedParamValue> getKeyedParams() const { return m_keyedParams; }
    int setDualDeviceBackup(uint8_t flag);
    uint8_t getDualDeviceBackup() const { return m_funcSwitch; }
    std::array<uint8_t, kCapabilitySize> getCapabilityFlags() const { return m_capability; }
    std::array<uint8_t, kFixedBlockSize> getFixedBlock() const { return m_fixedBlock; }
    uint16_t getFeatureWord() const { return m_featureWord; }
    // first byte in bits 0-7, second in 8-15, third in 16-23
    uint32_t getLayoutControl() const;
    CIpcListData& getIpcListData() { return m_ipcList; }
    const CIpcListData& getIpcListData() const { return m_ipcList; }
    CImageLibInfo& getImageLibInfo() { return m_imageLib; }
    const CImageLibInfo& getImageLibInfo() const { return m_imageLib; }

    // Run-time status.
    int setUsbStatus(uint8_t up, uint8_t down);
    void setFrontPanelInfoReady(uint8_t flag) { setStatusBit(11, flag); }
    void setUDiskInserted(uint8_t flag) { setStatusBit(12, flag); }
    bool isUDiskInserted() const { return (m_statusWord >> 12) & 1; }
    uint16_t getStatusFlags() const { return m_statusWord; }
    int setFanSpeed(uint8_t percent);
    uint8_t getFanSpeed() const { return m_fanSpeed; }
    // enable in bits 0-7, level in bits 8-15
    int setAutoBright(uint16_t packed);
    uint16_t getAutoBright() const { return static_cast<uint16_t>(m_autoBright[0] | m_autoBright[1] << 8); }
    int setOutputPortsDisabled(uint8_t disabled);
    uint8_t getOutputPortsDisabled() const { return m_outputPortsDisabled; }
    int setActiveOutputBoardKind(uint8_t kind);
    uint8_t getActiveOutputBoardKind() const { return m_activeOutputBoardKind; }
    // 0 when the flag is equal and the rates lie within 0.01 Hz.
    int setFpgaVsyncInfo(uint8_t flag, float rate);
    tagSFpgaVsyncInfo getFpgaVsyncInfo() const { return m_fpgaVsync; }
    void setEdidTargetVideo(const tagSVideoId& video) { m_edidTarget = video; }
    tagSVideoId getEdidTargetVideo() const { return m_edidTarget; }
    // The file-progress record (blocks 0x78 and 0x79) is each host's own:
    // a job (an import, an export, a picture upload) writes the record of
    // the host that asked for it, named by the link of its request, and a
    // host reads its own, so a job's result stays readable until that host's
    // next job begins. A reader that never asked reads the record of the job
    // begun last. At most kFileProgressHosts records are kept. A record
    // whose job runs or waits (a half at 255) never gives way: a job begun
    // when every place holds one is refused (no ticket; its command answers
    // busy and writes nothing). Otherwise the finished record begun longest
    // ago goes.
    static constexpr size_t kFileProgressHosts = 64;
    // A job of `owner` begins: its record starts afresh with the operation
    // type and both halves at (result, 0). The ticket is what the job writes
    // through; none when no place is free.
    tagSFileProgressTicket beginFileProgress(const tagSRequesterLink& owner, uint8_t type, uint8_t transferResult,
                                             uint8_t processResult);
    // Whether a job of `owner` would get a place now.
    bool canBeginFileProgress(const tagSRequesterLink& owner) const;
    // For a job that may still be refused after its place was checked: its
    // ticket first, its record (the same as above) once it is accepted, so a
    // refusal never took another host's place.
    tagSFileProgressTicket reserveFileProgress(const tagSRequesterLink& owner) {
        return {owner, ++m_fileProgressBegun};
    }
    bool beginFileProgress(const tagSFileProgressTicket& reserved, uint8_t type, uint8_t transferResult,
                           uint8_t processResult);
    // A job of `owner` refused before it began: `refused` goes into the
    // host's own record when that tells of no job under way, or into a free
    // place; never over another host's record nor the host's own running one.
    void endRefusedFileProgress(const tagSRequesterLink& owner, const tagSFileProgressInfo& refused);
    // 1 when the ticket's record changed; 0 as well once the record tells of
    // another job (its host's next one began, or its place went).
    int setFileTransferProgress(const tagSFileProgressTicket& ticket, uint8_t result, uint16_t progress);
    int setFileProcessProgress(const tagSFileProgressTicket& ticket, uint8_t result, uint16_t progress);
    // The record the ticket's job writes; nothing when it tells of another job.
    std::optional<tagSFileProgressInfo> getFileProgressOf(const tagSFileProgressTicket& ticket) const;
    tagSFileProgressInfo getFileProgressInfo(const tagSRequesterLink& reader) const;
    // Every host's record goes (a fresh device, tests).
    void clearFileProgress();

    // State of long operations (thread-safe).
    void setProcessState(int32_t id, uint32_t state);
    bool getProcessState(int32_t id, uint32_t& state) const;
    void setBgImageProcess(uint8_t group, uint32_t imageId);
    bool getBgImageProcess(uint8_t group, uint32_t& imageId) const;
    void setOsdProcess(uint8_t group, uint32_t osdId, uint8_t osdType);
    bool getOsdProcess(uint8_t group, uint32_t& osdId, uint8_t& osdType) const;

private:
    void setStatusBit(int bit, uint8_t flag);

    tagSNetworkParam m_network{};
    uint8_t m_deviceName[64] = {};
    tagSOGEDIDInfo m_edid{};
    uint8_t m_misc[4] = {};
    tagSNetportGroupParam m_netportGroups{};
    tagSFpgaVsyncInfo m_fpgaVsync{};
    std::map<uint8_t, tagSKeyedParamValue> m_keyedParams;
    std::vector<tagSInputBindInfo> m_inputBinds;
    std::vector<tagSInputGroupInfo> m_inputGroups;
    tagSDataBackupParam m_dataBackup{};
    tagSVideoId m_edidTarget{};
    CIpcListData m_ipcList;
    CImageLibInfo m_imageLib;
    tagSInputHotBackupList m_hotBackup;
    std::array<uint8_t, kCapabilitySize> m_capability{};
    std::array<uint8_t, kFixedBlockSize> m_fixedBlock{};
    uint16_t m_statusWord = 0;
    uint8_t m_funcSwitch = 0;  // bit 0 dual-device backup
    uint16_t m_featureWord = 0;
    uint8_t m_autoBright[2] = {};
    uint8_t m_outputPortsDisabled = 0;
    uint8_t m_activeOutputBoardKind = 0;
    uint8_t m_spare1 = 0;
    uint16_t m_value16a = 0;
    uint8_t m_fanSpeed = 0;
    uint16_t m_value16b = 0;
    uint8_t m_spare2 = 0;
    uint8_t m_layoutControl[3] = {};
    struct SFileProgressEntry {
        tagSFileProgressInfo record{};
        uint64_t begun = 0;  // the order the owners' jobs began
    };
    using FileProgressKey = std::array<uint8_t, sizeof(tagSRequesterLink)>;
    static FileProgressKey fileProgressKey(const tagSRequesterLink& link);
    // The place of `owner`'s next record: its own, a free one, or that of
    // the finished record begun longest ago; null when every place runs.
    SFileProgressEntry* placeFor(const tagSRequesterLink& owner);
    SFileProgressEntry* recordOf(const tagSFileProgressTicket& ticket);
    std::map<FileProgressKey, SFileProgressEntry> m_fileProgress;
    uint64_t m_fileProgressBegun = 0;
    FileProgressKey m_latestFileProgress{};  // the owner whose job began last
    mutable std::mutex m_processMutex;  // A
    std::unordered_map<int32_t, uint32_t> m_processStates;
    mutable std::mutex m_bgImageMutex;  // B
    std::unordered_map<uint8_t, uint32_t> m_bgImageProcess;
    mutable std::mutex m_osdMutex;  // C
    std::unordered_map<uint8_t, std::pair<uint32_t, uint8_t>> m_osdProcess;
    tagSAudioInfo m_audio{};
};
