/*
 * Holds the device-wide parameters and run-time states of the model: network, names, EDID, input
 * binds and groups, hot backup, audio, status bits and the progress of file jobs. Setters with an
 * int result compare first and return 1 when something changed, 0 when it did not or the id is
 * unknown. Lists are searched by an 8-bit id that the add methods hand out. A file job first gets
 * a ticket, then begins its record, then reports progress with that ticket. Process, background
 * image and OSD states have a mutex each; the other methods here take no lock themselves.
 */
#include "device/CBasicData.h"
#include "device/FixedText.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "core/LogRateLimit.h"
#include "platform/ByteWriter.h"
#include "device/ModelServices.h"

namespace {

// Lets a setter report in one call whether the model changed, which its own result then passes on.
template <typename T>
int storeIfChanged(T& field, T value) {
    if (field == value) return 0;
    field = value;
    return 1;
}

int storeFixedText(uint8_t* field, const uint8_t* text, size_t width) { return fixedtext::store(field, text, width); }

// Returns the end iterator when no entry has the id, so callers compare with end() before they use
// the result.
template <typename Vec>
auto findById(Vec& v, uint8_t id) {
    return std::find_if(v.begin(), v.end(), [id](const auto& e) { return e.id == id; });
}

// Appends an entry under the lowest id from 1 that no entry holds. Ids are
// 8-bit: with 1 to 255 all taken nothing is added and the out id is 1.
template <typename Entry>
bool appendWithLowestFreeId(std::vector<Entry>& list, uint8_t& id) {
    std::set<uint8_t> used;
    for (const Entry& e : list) used.insert(e.id);
    // Wider than the 8-bit id so that it can reach 256 and end the search; a uint8_t would wrap to
    // 0 with all ids taken. With ids 1, 2 and 4 in use the search stops at 3.
    unsigned candidate = 1;
    while (candidate <= 255 && used.count(static_cast<uint8_t>(candidate))) ++candidate;
    if (candidate > 255) {
        id = 1;
        return false;
    }
    id = static_cast<uint8_t>(candidate);
    // Everything but the id starts from the value-initialised entry; name and contents follow
    // through the setters.
    Entry entry{};
    entry.id = id;
    list.push_back(entry);
    return true;
}

// Erasing frees the id at once: the next add may hand the same number to a different entry, so an
// id kept elsewhere must not outlive its entry.
template <typename Entry>
int eraseById(std::vector<Entry>& list, uint8_t id) {
    auto it = findById(list, id);
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

// Leaves out untouched when the id is unknown, so the caller has to test the result first.
template <typename Entry>
int copyById(const std::vector<Entry>& list, uint8_t id, Entry& out) {
    auto it = findById(list, id);
    if (it == list.end()) return 0;
    out = *it;
    return 1;
}

// The ids come in list order, not sorted: an id that was freed and handed out again stands at the
// end. The add helper stops at 255 distinct ids, which still fits the 8-bit count.
template <typename Entry>
void listIds(const std::vector<Entry>& list, uint8_t& count, std::vector<uint8_t>& ids) {
    ids.clear();
    for (const Entry& e : list) ids.push_back(e.id);
    count = static_cast<uint8_t>(ids.size());
}

}  // namespace

// Status word 16 has bit 4 set and bit 6 clear, the pairing that setUsbStatus maintains, and 20 is
// the lowest speed setFanSpeed accepts. Both are set here and not in setDefaultParam, so a later
// reset to defaults leaves them as they are.
CBasicData::CBasicData() {
    m_statusWord = 16;
    m_fanSpeed = 20;
    m_processStates.max_load_factor(1.0f);
    m_bgImageProcess.max_load_factor(1.0f);
    m_osdProcess.max_load_factor(1.0f);
    setDefaultParam(false, false, false);
}

// Runs at construction and again on a reset, so it writes over live values. The three flags spare
// the network, EDID and image library. Status word, fan speed, keyed parameters, automatic
// brightness, vsync data, process states and file progress are not reset here.
void CBasicData::setDefaultParam(bool keepNetwork, bool keepEdid, bool keepImageLib) {
    if (!keepNetwork) {
        m_network.dhcp = 0;
        const uint8_t ip[4] = {192, 168, 1, 10}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1};
        std::memcpy(m_network.ip, ip, 4);
        std::memcpy(m_network.mask, mask, 4);
        std::memcpy(m_network.gateway, gw, 4);
        m_network.port = 9999;
    }
    // Clearing the whole field first removes the tail of a longer earlier name, as the copy below
    // writes nine bytes without a terminator.
    std::memset(m_deviceName, 0, sizeof(m_deviceName));
    std::memcpy(m_deviceName, "Processor", 9);
    m_misc[0] = 0;
    m_misc[1] = 0;
    m_misc[2] = 0;  // device (working) mode
    m_misc[3] = 1;  // fiber mode

    static const uint8_t kMask[16] = {0x00, 0x00, 0x00, 0x16, 0x0E, 0x6F, 0x8E, 0x6F,
                                      0x01, 0x00, 0xA2, 0x21, 0xD7, 0xFA, 0x30, 0xD2};
    static const uint8_t kSet[16] = {0xAD, 0x7F, 0x88, 0x29, 0xF1, 0x90, 0x71, 0x80,
                                     0x12, 0x9B, 0x5C, 0x9E, 0x20, 0x05, 0x03, 0x24};
    // A bit set in kSet ends up 1. Where kSet has 0, a mask bit of 1 keeps the old value and a
    // mask bit of 0 clears it, so running the reset twice gives the same bytes as running it once.
    for (int i = 0; i < 16; ++i) m_capability[i] = static_cast<uint8_t>((m_capability[i] & kMask[i]) | kSet[i]);
    // Does the same masking on a 32-bit little-endian word at any byte offset: the loop starts at
    // the highest byte, and putLe32 writes the result back in the same order.
    auto rw32 = [this](size_t off, uint32_t andMask, uint32_t orMask) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | m_capability[off + i];
        v = (v & andMask) | orMask;
        zelvo::putLe32(m_capability.data() + off, v);
    };
    // Clears bit 22 and sets bits 7, 8, 18, 25 and 31; the remaining bits of the word keep their
    // values.
    rw32(16, 0xFFBFFFFF, 0x82040180);
    rw32(20, 0xFFFFFFFF, 0x00000200);
    m_capability[24] &= static_cast<uint8_t>(~1);

    static const uint8_t kBlock4[48] = {
        0x06, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x40, 0x00, 0x00,
        0x00, 0x40, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The first four bytes of the block are not part of the defaults and stay as they are.
    std::memcpy(m_fixedBlock.data() + 4, kBlock4, sizeof(kBlock4));

    // Replaces the low three bits with 6, which clears bit 0 and sets bits 1 and 2; the upper
    // thirteen bits survive.
    m_featureWord = static_cast<uint16_t>((m_featureWord & ~7) | 6);
    m_netportGroups.enable = 0;
    for (auto& g : m_netportGroups.groups) {
        g.bright = 10000;
        std::memset(g.name, 0, sizeof(g.name));
        std::memset(g.content, 0, sizeof(g.content));
    }
    m_outputPortsDisabled = 0;
    m_activeOutputBoardKind = 1;
    m_value16a = 2;
    if (!keepEdid) {
        m_edid.freq = 6000;
        m_edid.width = 1920;
        m_edid.height = 1080;
        // The mask clears bits 0, 1 and 8 to 13, then bit 9 is set, so bits 8 to 13 together read
        // 2. Bits 2 to 7, 14 and 15 are kept.
        m_edid.flags = static_cast<uint16_t>((m_edid.flags & 0xC0FC) | 0x0200);
    }
    m_spare2 = 0;
    m_layoutControl[0] = 0;
    // Sets the low three bits to 3 and keeps the upper five; the next line clears bits 0, 4 and 5
    // of the third byte.
    m_layoutControl[1] = static_cast<uint8_t>((m_layoutControl[1] & ~7) | 3);
    m_layoutControl[2] &= static_cast<uint8_t>(~0x31);
    m_ipcList.clearIpcInfo();
    if (!keepImageLib) m_imageLib.resetImageLibInfo();
    m_inputGroups.clear();
    m_inputBinds.clear();
    m_dataBackup = {};
    m_edidTarget = {};
    m_funcSwitch = 0;
    // Resets the requested source type and the volumes. The stored source id and the pair written
    // by setAppliedAudioSource stay, so the record of what was applied survives a reset.
    m_audio.sourceType = 255;
    m_audio.speakerVolume = 0;
    m_audio.headphoneVolume = 0;

    m_hotBackup.globalEnable = 0;
    // Without this clear, a second reset would append ids 1 and 2 again, and findById would reach
    // just the first of each. In both default pairs the two video ids differ in their last number
    // alone: 0 and 1, then 2 and 3.
    m_hotBackup.pairs.clear();
    m_hotBackup.pairs.push_back({1, 0, {16, 0x18, 0, 0x22, 0}, {16, 0x18, 0, 0x22, 1}});
    m_hotBackup.pairs.push_back({2, 0, {16, 0x18, 0, 0x20, 2}, {16, 0x18, 0, 0x20, 3}});
}

// Copies the parameters of another set into this one. The status word and the file progress
// records are not copied, so tickets of jobs running against this object stay valid across the
// call.
void CBasicData::assign(const CBasicData& other) {
    // Self-assignment has to stop here: further down it would lock the same mutex twice and copy
    // arrays onto themselves.
    if (&other == this) return;
    m_network = other.m_network;
    std::memcpy(m_deviceName, other.m_deviceName, sizeof(m_deviceName));
    m_edid = other.m_edid;
    std::memcpy(m_misc, other.m_misc, sizeof(m_misc));
    m_netportGroups = other.m_netportGroups;
    m_fpgaVsync = other.m_fpgaVsync;
    m_keyedParams = other.m_keyedParams;
    m_inputBinds = other.m_inputBinds;
    m_inputGroups = other.m_inputGroups;
    m_dataBackup = other.m_dataBackup;
    m_edidTarget = other.m_edidTarget;
    m_ipcList = other.m_ipcList;
    m_hotBackup = other.m_hotBackup;
    m_capability = other.m_capability;
    m_fixedBlock = other.m_fixedBlock;
    m_funcSwitch = other.m_funcSwitch;
    m_featureWord = other.m_featureWord;
    std::memcpy(m_autoBright, other.m_autoBright, sizeof(m_autoBright));
    m_outputPortsDisabled = other.m_outputPortsDisabled;
    m_activeOutputBoardKind = other.m_activeOutputBoardKind;
    m_spare1 = other.m_spare1;
    m_value16a = other.m_value16a;
    m_fanSpeed = other.m_fanSpeed;
    m_value16b = other.m_value16b;
    m_spare2 = other.m_spare2;
    std::memcpy(m_layoutControl, other.m_layoutControl, sizeof(m_layoutControl));
    {
        // Locks both objects' mutexes together with deadlock avoidance, so two assignments in
        // opposite directions cannot block each other. The three maps are copied under separate
        // locks and are not one common snapshot.
        std::scoped_lock lock(m_processMutex, other.m_processMutex);
        m_processStates = other.m_processStates;
    }
    {
        std::scoped_lock lock(m_bgImageMutex, other.m_bgImageMutex);
        m_bgImageProcess = other.m_bgImageProcess;
    }
    {
        std::scoped_lock lock(m_osdMutex, other.m_osdMutex);
        m_osdProcess = other.m_osdProcess;
    }
    m_audio = other.m_audio;
    // The image library is the live link to its application: a loaded set
    // carries none of it.
    if (other.m_imageLib.isImageLibReady() && !other.m_imageLib.isImageLibUpdating() &&
        !(m_imageLib.isImageLibReady() && m_imageLib.isImageLibUpdating()))
        CImageLibInfo::copyImageLibInfo(m_imageLib, other.m_imageLib);
}

int CBasicData::setNetworkParam(const tagSNetworkParam& p) {
    if (std::memcmp(&m_network, &p, sizeof(p)) == 0) return 0;
    m_network = p;
    return 1;
}

int CBasicData::setDeviceName(const uint8_t name[64]) { return storeFixedText(m_deviceName, name, 64); }

int CBasicData::setDeviceEdid(const tagSOGEDIDInfo& edid) {
    if (std::memcmp(&m_edid, &edid, sizeof(edid)) == 0) return 0;
    m_edid = edid;
    return 1;
}

int CBasicData::setDeviceMode(uint8_t mode) { return storeIfChanged(m_misc[2], mode); }
int CBasicData::setFiberMode(uint8_t mode) { return storeIfChanged(m_misc[3], mode); }

// Packs the four bytes with index 0 lowest: device mode 2 and fiber mode 1 give 0x01020000. The
// cast keeps the top byte from being shifted into the sign bit of an int.
uint32_t CBasicData::getMiscParam() const {
    return m_misc[0] | m_misc[1] << 8 | m_misc[2] << 16 | uint32_t(m_misc[3]) << 24;
}

int CBasicData::setNetportGroupEnable(uint8_t enable) { return storeIfChanged(m_netportGroups.enable, enable); }

// An empty list or one of more than six entries is refused whole. An index above 5 ends the loop,
// but earlier entries stay applied: with indexes 0, 7, 1 group 0 alone is renamed.
int CBasicData::setNetportGroupNames(std::span<const tagSNetportGroupTextEntry> entries) {
    if (entries.empty() || entries.size() > 6) return 0;
    int changed = 0;
    for (const auto& e : entries) {
        if (e.index > 5) break;
        changed |= storeFixedText(m_netportGroups.groups[e.index].name, e.text, 32);
    }
    return changed;
}

int CBasicData::setNetportGroupContents(std::span<const tagSNetportGroupTextEntry> entries) {
    if (entries.empty() || entries.size() > 6) return 0;
    int changed = 0;
    for (const auto& e : entries) {
        if (e.index > 5) break;
        uint8_t* content = m_netportGroups.groups[e.index].content;
        // Contents are compared and stored as 32 raw bytes, whereas names go through
        // storeFixedText.
        if (std::memcmp(content, e.text, 32) != 0) {
            std::memcpy(content, e.text, 32);
            changed = 1;
        }
    }
    return changed;
}

int CBasicData::setNetportGroupBrightness(std::span<const tagSNetportGroupBrightEntry> entries) {
    if (entries.empty() || entries.size() > 6) return 0;
    int changed = 0;
    for (const auto& e : entries) {
        if (e.index > 5) break;
        tagSNetportGroupInfo& g = m_netportGroups.groups[e.index];
        if (g.bright != e.bright) {
            g.bright = e.bright;
            changed = 1;
        }
    }
    return changed;
}

// Replaces name, content and brightness in one go; an index above 5 is ignored, and the caller is
// not told whether anything changed.
void CBasicData::setNetportGroupInfo(uint16_t index, const tagSNetportGroupInfo& group) {
    if (index <= 5) m_netportGroups.groups[index] = group;
}

bool CBasicData::addInputBind(uint8_t& id) { return appendWithLowestFreeId(m_inputBinds, id); }

bool CBasicData::addInputGroup(uint8_t& id) { return appendWithLowestFreeId(m_inputGroups, id); }

int CBasicData::deleteInputBind(uint8_t id) { return eraseById(m_inputBinds, id); }

int CBasicData::deleteInputGroup(uint8_t id) { return eraseById(m_inputGroups, id); }

int CBasicData::setInputBindName(uint8_t id, const uint8_t name[32]) {
    auto it = findById(m_inputBinds, id);
    if (it == m_inputBinds.end()) return 0;
    return storeFixedText(it->name, name, 32);
}

int CBasicData::setInputGroupName(uint8_t id, const uint8_t name[32]) {
    auto it = findById(m_inputGroups, id);
    if (it == m_inputGroups.end()) return 0;
    return storeFixedText(it->name, name, 32);
}

// Updates geometry and ports but leaves the id and name of the stored bind alone, even where the
// given record holds others.
int CBasicData::setInputBindInfo(uint8_t id, const tagSInputBindInfo& bind) {
    auto it = findById(m_inputBinds, id);
    if (it == m_inputBinds.end()) return 0;
    // The sizes must match before memcmp may read that many bytes, and the empty test keeps it
    // from being given the null data pointer of an empty vector. The same ports in another order
    // count as a change.
    const bool samePorts = it->ports.size() == bind.ports.size() &&
                           (bind.ports.empty() || std::memcmp(it->ports.data(), bind.ports.data(),
                                                              bind.ports.size() * sizeof(tagSInputBindPortInfo)) == 0);
    if (samePorts && it->w == bind.w && it->h == bind.h && it->iw == bind.iw && it->ih == bind.ih &&
        it->row == bind.row && it->column == bind.column)
        return 0;
    it->w = bind.w;
    it->h = bind.h;
    it->iw = bind.iw;
    it->ih = bind.ih;
    it->row = bind.row;
    it->column = bind.column;
    it->ports = bind.ports;
    return 1;
}

// The result 0 covers both an unknown id and equal members. The name is left alone and changes
// through setInputGroupName.
int CBasicData::setInputGroupMembers(uint8_t id, const tagSInputGroupInfo& group) {
    auto it = findById(m_inputGroups, id);
    if (it == m_inputGroups.end() || it->members == group.members) return 0;
    it->members = group.members;
    return 1;
}

int CBasicData::getInputBind(uint8_t id, tagSInputBindInfo& out) const { return copyById(m_inputBinds, id, out); }

int CBasicData::getInputGroup(uint8_t id, tagSInputGroupInfo& out) const { return copyById(m_inputGroups, id, out); }

void CBasicData::getInputBindIds(uint8_t& count, std::vector<uint8_t>& ids) const { listIds(m_inputBinds, count, ids); }

void CBasicData::getInputGroupIds(uint8_t& count, std::vector<uint8_t>& ids) const {
    listIds(m_inputGroups, count, ids);
}

int CBasicData::setDataBackupParam(uint8_t power, uint8_t frequency, uint32_t timeOfDay) {
    // Unpacks hour, minute and second from the low byte upwards and ignores the top byte:
    // 0x00001E0C is 12:30:00. getDataBackupTime packs them in the same order.
    const uint8_t hour = timeOfDay & 0xFF, minute = (timeOfDay >> 8) & 0xFF, second = (timeOfDay >> 16) & 0xFF;
    if (m_dataBackup.power == power && m_dataBackup.frequency == frequency && m_dataBackup.hour == hour &&
        m_dataBackup.minute == minute && m_dataBackup.second == second)
        return 0;
    m_dataBackup.power = power;
    m_dataBackup.frequency = frequency;
    m_dataBackup.hour = hour;
    m_dataBackup.minute = minute;
    m_dataBackup.second = second;
    // Stamped on a real change alone; sending the same schedule again returns earlier and keeps
    // the old start time.
    m_dataBackup.startTime = static_cast<uint64_t>(modelServices().systemSeconds());
    return 1;
}

uint32_t CBasicData::getDataBackupTime() const {
    return m_dataBackup.hour | m_dataBackup.minute << 8 | m_dataBackup.second << 16;
}

bool CBasicData::addInputHotBackup(uint8_t& id) {
    // This limit applies before the id search. On this path id is not written, while a failed
    // search sets it to 1, so callers must go by the result and not by the id.
    if (m_hotBackup.pairs.size() >= kMaxInputHotBackupPairs) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} pairs held, no more are added", "addInputHotBackup",
                          kMaxInputHotBackupPairs);
        return false;
    }
    return appendWithLowestFreeId(m_hotBackup.pairs, id);
}

int CBasicData::setInputHotBackupEnable(uint8_t id, uint8_t enable) {
    auto it = findById(m_hotBackup.pairs, id);
    if (it == m_hotBackup.pairs.end()) return 0;
    return storeIfChanged(it->enable, enable);
}

// The entry is found through the id argument; the id inside pair is neither compared nor copied.
int CBasicData::setInputHotBackupInfo(uint8_t id, const tagSInputHotBackupInfo& pair) {
    auto it = findById(m_hotBackup.pairs, id);
    if (it == m_hotBackup.pairs.end()) return 0;
    if (it->enable == pair.enable && it->mainVideo == pair.mainVideo && it->backupVideo == pair.backupVideo) return 0;
    it->enable = pair.enable;
    it->mainVideo = pair.mainVideo;
    it->backupVideo = pair.backupVideo;
    return 1;
}

int CBasicData::setInputHotBackupGlobalEnable(uint8_t enable) { return storeIfChanged(m_hotBackup.globalEnable, enable); }

int CBasicData::deleteInputHotBackup(uint8_t id) { return eraseById(m_hotBackup.pairs, id); }

// Stores the requested source apart from the one setAppliedAudioSource records, so the two can
// differ until the applied one is updated.
int CBasicData::setAudioSource(uint8_t type, const tagSVideoId& source) {
    if (m_audio.sourceType == type && m_audio.source == source) return 0;
    m_audio.sourceType = type;
    m_audio.source = source;
    return 1;
}

int CBasicData::setAudioVolume(uint8_t speaker, uint8_t headphone) {
    if (m_audio.speakerVolume == speaker && m_audio.headphoneVolume == headphone) return 0;
    m_audio.speakerVolume = speaker;
    m_audio.headphoneVolume = headphone;
    return 1;
}

int CBasicData::setAppliedAudioSource(uint8_t type, const tagSVideoId& source) {
    if (m_audio.appliedSourceType == type && m_audio.appliedSource == source) return 0;
    m_audio.appliedSourceType = type;
    m_audio.appliedSource = source;
    return 1;
}

int CBasicData::setKeyedParam(uint8_t key, const tagSKeyedParamValue& value) {
    // The lookup inserts a missing key. Setting a new key to all zeros therefore returns 0, yet
    // the key exists from then on.
    tagSKeyedParamValue& cur = m_keyedParams[key];  // a new key starts all 0
    if (std::memcmp(&cur, &value, sizeof(value)) == 0) return 0;
    cur = value;
    return 1;
}

// Any non-zero flag sets bit 0; the other bits of the switch byte are preserved.
int CBasicData::setDualDeviceBackup(uint8_t flag) {
    const uint8_t next = static_cast<uint8_t>(flag ? (m_funcSwitch | 1) : (m_funcSwitch & ~1));
    return storeIfChanged(m_funcSwitch, next);
}

// Byte 0 is lowest and the top byte stays 0: the bytes 0, 3, 0 give 0x300.
uint32_t CBasicData::getLayoutControl() const {
    return m_layoutControl[0] | m_layoutControl[1] << 8 | m_layoutControl[2] << 16;
}

void CBasicData::setStatusBit(int bit, uint8_t flag) {
    if (flag)
        m_statusWord = static_cast<uint16_t>(m_statusWord | (1u << bit));
    else
        m_statusWord = static_cast<uint16_t>(m_statusWord & ~(1u << bit));
}

// Bit 5 follows up and bit 6 follows down, of which the lowest bit counts. Bit 4 is the opposite
// of bit 6 and is rewritten when bit 6 changes. From the initial 16, a call with 1, 1 gives 96 and
// returns 1; a call with 1, 0 after that gives 48.
int CBasicData::setUsbStatus(uint8_t up, uint8_t down) {
    const uint16_t before = m_statusWord;
    setStatusBit(5, up & 1);
    if (((m_statusWord >> 6) & 1) != (down & 1)) {
        setStatusBit(6, down & 1);
        setStatusBit(4, (down & 1) == 0);
    }
    return before != m_statusWord ? 1 : 0;
}

int CBasicData::setFanSpeed(uint8_t percent) {
    // A speed below 20 is dropped, not raised to 20, and the result looks the same as for an
    // unchanged speed.
    if (percent < 20) return 0;
    return storeIfChanged(m_fanSpeed, percent);
}

int CBasicData::setAutoBright(uint16_t packed) {
    // The low byte is the enable value and the high byte the level: 0x3201 gives enable 1 and
    // level 50.
    const uint8_t enable = packed & 0xFF, level = packed >> 8;
    if (m_autoBright[0] == enable && m_autoBright[1] == level) return 0;
    m_autoBright[0] = enable;
    m_autoBright[1] = level;
    return 1;
}

int CBasicData::setOutputPortsDisabled(uint8_t disabled) { return storeIfChanged(m_outputPortsDisabled, disabled); }
int CBasicData::setActiveOutputBoardKind(uint8_t kind) { return storeIfChanged(m_activeOutputBoardKind, kind); }

int CBasicData::setFpgaVsyncInfo(uint8_t flag, float rate) {
    // Jitter of up to 0.01 around the stored rate is no change. As the stored rate stays put
    // meanwhile, slow drift is still picked up once it exceeds that distance.
    if (m_fpgaVsync.flag == flag && std::fabs(m_fpgaVsync.rate - rate) <= 0.01f) return 0;
    m_fpgaVsync.flag = flag;
    m_fpgaVsync.rate = rate;
    return 1;
}

// The key is a byte copy of the start of the link, so two links that agree in those bytes share
// one progress record.
CBasicData::FileProgressKey CBasicData::fileProgressKey(const tagSRequesterLink& link) {
    FileProgressKey key{};
    std::memcpy(key.data(), &link, key.size());
    return key;
}

namespace {

// The value 255 in either result marks a stage that has not ended. A record counts as finished,
// and may be replaced by another host's, once both results differ from it.
bool underWay(const tagSFileProgressInfo& record) {
    return record.transferResult == 255 || record.processResult == 255;
}

}  // namespace

// Finds the owner's record or makes room for one. The owner's own record is returned even while
// under way; other hosts' records are dropped just when the table is full, starting with the
// finished one that has the lowest job number. Null means that the table is full of unfinished
// jobs.
CBasicData::SFileProgressEntry* CBasicData::placeFor(const tagSRequesterLink& owner) {
    const FileProgressKey key = fileProgressKey(owner);
    if (auto it = m_fileProgress.find(key); it != m_fileProgress.end()) return &it->second;
    if (m_fileProgress.size() >= kFileProgressHosts) {
        // Only a finished record gives way: the job of a running or waiting
        // one still writes it, and its host waits to read how it ended.
        auto oldest = m_fileProgress.end();
        for (auto it = m_fileProgress.begin(); it != m_fileProgress.end(); ++it)
            if (!underWay(it->second.record) && (oldest == m_fileProgress.end() || it->second.begun < oldest->second.begun))
                oldest = it;
        if (oldest == m_fileProgress.end()) return nullptr;
        m_fileProgress.erase(oldest);
    }
    return &m_fileProgress[key];
}

// Answers whether placeFor would find a place, without creating or dropping a record. Both must
// keep the same conditions, or a job could be admitted and then get no record.
bool CBasicData::canBeginFileProgress(const tagSRequesterLink& owner) const {
    if (m_fileProgress.size() < kFileProgressHosts || m_fileProgress.count(fileProgressKey(owner))) return true;
    return std::any_of(m_fileProgress.begin(), m_fileProgress.end(),
                       [](const auto& place) { return !underWay(place.second.record); });
}

// Returns an empty ticket when no place was found, so callers test the ticket before they start
// the job.
tagSFileProgressTicket CBasicData::beginFileProgress(const tagSRequesterLink& owner, uint8_t type,
                                                     uint8_t transferResult, uint8_t processResult) {
    const tagSFileProgressTicket ticket = reserveFileProgress(owner);
    return beginFileProgress(ticket, type, transferResult, processResult) ? ticket : tagSFileProgressTicket{};
}

bool CBasicData::beginFileProgress(const tagSFileProgressTicket& reserved, uint8_t type, uint8_t transferResult,
                                   uint8_t processResult) {
    SFileProgressEntry* entry = reserved ? placeFor(reserved.owner) : nullptr;
    if (!entry) return false;
    entry->record = {};
    entry->record.type = type;
    entry->record.transferResult = transferResult;
    entry->record.processResult = processResult;
    // From here on the reserved ticket is the one that matches this record; a ticket of the
    // owner's earlier job fails the comparison in recordOf.
    entry->begun = reserved.job;
    m_latestFileProgress = fileProgressKey(reserved.owner);
    return true;
}

// Lets the host read why its request was refused, without disturbing running work: a full table
// drops the refusal instead of evicting a record, and a record still under way is left as it is.
void CBasicData::endRefusedFileProgress(const tagSRequesterLink& owner, const tagSFileProgressInfo& refused) {
    const FileProgressKey key = fileProgressKey(owner);
    auto it = m_fileProgress.find(key);
    if (it == m_fileProgress.end()) {
        if (m_fileProgress.size() >= kFileProgressHosts) return;
        it = m_fileProgress.emplace(key, SFileProgressEntry{}).first;
    } else if (underWay(it->second.record)) {
        return;
    }
    it->second.record = refused;
    // A new number keeps tickets of the owner's finished job from writing over the refusal, and
    // makes the record the youngest when placeFor looks for one to drop.
    it->second.begun = ++m_fileProgressBegun;
    m_latestFileProgress = key;
}

// Owner and job number must both match. A late report from a job whose record was replaced or
// dropped therefore finds nothing and cannot alter the newer record.
CBasicData::SFileProgressEntry* CBasicData::recordOf(const tagSFileProgressTicket& ticket) {
    if (!ticket) return nullptr;
    auto it = m_fileProgress.find(fileProgressKey(ticket.owner));
    return it != m_fileProgress.end() && it->second.begun == ticket.job ? &it->second : nullptr;
}

// Returns 0 for a stale ticket as well as for unchanged values, so 0 does not prove that the
// record still exists.
int CBasicData::setFileTransferProgress(const tagSFileProgressTicket& ticket, uint8_t result, uint16_t progress) {
    SFileProgressEntry* entry = recordOf(ticket);
    if (!entry) return 0;
    tagSFileProgressInfo& record = entry->record;
    if (record.transferResult == result && record.transferProgress == progress) return 0;
    record.transferResult = result;
    record.transferProgress = progress;
    return 1;
}

int CBasicData::setFileProcessProgress(const tagSFileProgressTicket& ticket, uint8_t result, uint16_t progress) {
    SFileProgressEntry* entry = recordOf(ticket);
    if (!entry) return 0;
    tagSFileProgressInfo& record = entry->record;
    if (record.processResult == result && record.processProgress == progress) return 0;
    record.processResult = result;
    record.processProgress = progress;
    return 1;
}

std::optional<tagSFileProgressInfo> CBasicData::getFileProgressOf(const tagSFileProgressTicket& ticket) const {
    if (!ticket) return std::nullopt;
    auto it = m_fileProgress.find(fileProgressKey(ticket.owner));
    // No value means that the record was cleared, dropped for another host or taken over by a
    // newer job of the same owner.
    if (it == m_fileProgress.end() || it->second.begun != ticket.job) return std::nullopt;
    return it->second.record;
}

// A reader gets its own record first, then the one begun or refused last by any host, and an empty
// record when neither exists.
tagSFileProgressInfo CBasicData::getFileProgressInfo(const tagSRequesterLink& reader) const {
    if (auto own = m_fileProgress.find(fileProgressKey(reader)); own != m_fileProgress.end()) return own->second.record;
    if (auto latest = m_fileProgress.find(m_latestFileProgress); latest != m_fileProgress.end())
        return latest->second.record;
    return {};
}

// Jobs still running keep their tickets, but their reports return 0 from now on. The job counter
// is not reset here, so numbers of old tickets are not handed out a second time.
void CBasicData::clearFileProgress() {
    m_fileProgress.clear();
    m_latestFileProgress = {};
}

void CBasicData::setProcessState(int32_t id, uint32_t state) {
    std::lock_guard<std::mutex> lock(m_processMutex);
    m_processStates[id] = state;
}

// Returns false and leaves state untouched for an id that was never set, which tells it apart from
// a stored 0.
bool CBasicData::getProcessState(int32_t id, uint32_t& state) const {
    std::lock_guard<std::mutex> lock(m_processMutex);
    auto it = m_processStates.find(id);
    if (it == m_processStates.end()) return false;
    state = it->second;
    return true;
}

// Keeps one image id per group; a later call replaces the earlier one.
void CBasicData::setBgImageProcess(uint8_t group, uint32_t imageId) {
    std::lock_guard<std::mutex> lock(m_bgImageMutex);
    m_bgImageProcess[group] = imageId;
}

bool CBasicData::getBgImageProcess(uint8_t group, uint32_t& imageId) const {
    std::lock_guard<std::mutex> lock(m_bgImageMutex);
    auto it = m_bgImageProcess.find(group);
    if (it == m_bgImageProcess.end()) return false;
    imageId = it->second;
    return true;
}

void CBasicData::setOsdProcess(uint8_t group, uint32_t osdId, uint8_t osdType) {
    std::lock_guard<std::mutex> lock(m_osdMutex);
    // Id and type are stored as one pair under the lock, so getOsdProcess cannot return the id of
    // one call with the type of another.
    m_osdProcess[group] = {osdId, osdType};
}

bool CBasicData::getOsdProcess(uint8_t group, uint32_t& osdId, uint8_t& osdType) const {
    std::lock_guard<std::mutex> lock(m_osdMutex);
    auto it = m_osdProcess.find(group);
    if (it == m_osdProcess.end()) return false;
    osdId = it->second.first;
    osdType = it->second.second;
    return true;
}
