/*
 * Answers the receiving-card library's calls from a JSON description of ports and their cards.
 * Calls that refresh compare the file's stamp and size with those last seen and rebuild the port
 * list when they differ; lookups by port index then read that list. Each card becomes a binary
 * record, filled key by key through the field table. One mutex guards the list, and a process-wide
 * pointer decides whether this library or an installed one is used.
 */
#include "platform/RcvCardFileLibrary.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/DeviceRoot.h"
#include "platform/FileStamp.h"

namespace platform {
namespace {

constexpr int32_t kFailed = -1;
constexpr const char* kWho = "RcvCardFileLibrary";

// A missing key or a value that is no number gives 0; a fraction is cut, so 2.7 gives 2.
int32_t intOf(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    return static_cast<int32_t>(it->get<int64_t>());
}

// Writes one key of a card; false when its value is not a number (or, for
// byte fields, a boolean).
bool writeField(SRcvCardInfo& card, const SRcvCardField& field, const nlohmann::json& value) {
    // Both forms are kept: integer fields take `integer`, F32 takes `number` with its fraction.
    double number = 0;
    int64_t integer = 0;
    if (value.is_boolean()) {
        if (field.type != ERcvCardFieldType::Byte) return false;
        integer = value.get<bool>() ? 1 : 0;
        number = double(integer);
    } else if (value.is_number_float()) {
        number = value.get<double>();
        // Held within range for the integer fields: a float past 64 bits
        // (1e39, say) is no integer to convert.
        constexpr double kTop = 9.2e18;
        integer = static_cast<int64_t>(std::clamp(number, -kTop, kTop));
    } else if (value.is_number_unsigned()) {
        // Tested before is_number_integer, which holds for unsigned values too. `number` comes
        // from the unsigned value, as `integer` turns negative from 2^63 on.
        integer = static_cast<int64_t>(value.get<uint64_t>());
        number = double(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        integer = value.get<int64_t>();
        number = double(integer);
    } else {
        return false;
    }
    // The casts keep the low bits and do not limit the value: 300 in a Byte field is stored as 44,
    // and -1 in a U16 field as 65535.
    switch (field.type) {
        case ERcvCardFieldType::Byte:
            card.write(field.offset, static_cast<uint8_t>(integer));
            break;
        case ERcvCardFieldType::U16:
            card.write(field.offset, static_cast<uint16_t>(integer));
            break;
        case ERcvCardFieldType::I32:
            card.write(field.offset, static_cast<int32_t>(integer));
            break;
        case ERcvCardFieldType::U32:
            card.write(field.offset, static_cast<uint32_t>(integer));
            break;
        case ERcvCardFieldType::F32:
            card.write(field.offset, static_cast<float>(number));
            break;
    }
    return true;
}

SRcvCardInfo cardOf(const nlohmann::json& description, size_t position) {
    SRcvCardInfo card;
    // Written before the keys are applied, so a key for the same field replaces the position.
    card.write(RcvCard_recvIndex, static_cast<uint32_t>(position));
    if (!description.is_object()) {
        spdlog::warn("{}: card {} is not an object; its record stays zero", kWho, position);
        return card;
    }
    // An unknown key or a wrong value costs only that key; the rest of the card is still filled.
    for (const auto& [key, value] : description.items()) {
        const SRcvCardField* field = findRcvCardField(key);
        if (!field) {
            spdlog::warn("{}: card {} has the unknown key \"{}\"", kWho, position, key);
        } else if (!writeField(card, *field, value)) {
            spdlog::warn("{}: card {} key \"{}\" is not a number", kWho, position, key);
        }
    }
    return card;
}

RcvCardFileLibrary g_standIn;
// Null means that none is installed and g_standIn answers.
std::atomic<IRcvCardLibrary*> g_installed{nullptr};

}  // namespace

IRcvCardLibrary& rcvCardLibrary() {
    // Loaded once, so that the pointer tested is the pointer used even if another thread installs
    // a library in between.
    IRcvCardLibrary* installed = g_installed.load();
    return installed ? *installed : g_standIn;
}

// Only the pointer is kept: the library must outlive its use. Null goes back to the file's
// library.
void setRcvCardLibrary(IRcvCardLibrary* library) { g_installed = library; }

std::string RcvCardFileLibrary::descriptionFile() { return dataRoot() + "/platform/receiving-cards.json"; }

// The caller holds m_mutex. A negative stamp is taken as no file and leaves no ports.
void RcvCardFileLibrary::refreshLocked() {
    const std::string path = descriptionFile();
    uint64_t size = 0;
    const int64_t stamp = fileStamp(path, size);
    // The size is compared as well, so a rewrite that keeps the stamp but changes the length is
    // noticed. Without a file the size does not matter.
    if (stamp == m_fileStamp && (stamp < 0 || size == m_fileSize)) return;
    // Recorded before parsing, so a broken file is warned about once and not parsed again until it
    // changes.
    m_fileStamp = stamp;
    m_fileSize = size;
    m_ports.clear();
    if (stamp < 0) return;

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json description;
    try {
        description = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        spdlog::warn("{}: {} does not parse ({}); no ports", kWho, path, e.what());
        return;
    }
    const auto ports = description.is_object() ? description.find("ports") : description.end();
    if (!description.is_object() || ports == description.end() || !ports->is_array()) {
        spdlog::warn("{}: {} has no \"ports\" list; no ports", kWho, path);
        return;
    }
    size_t cardCount = 0;
    for (const nlohmann::json& entry : *ports) {
        // An entry that is no object is still added, without cards, because a port's place in the
        // list is its absolute index: dropping entry 0 would turn port 1 into port 0.
        Port port;
        if (entry.is_object()) {
            port.mark.boardId = intOf(entry, "boardId");
            port.mark.boardType = intOf(entry, "boardType");
            port.mark.interfaceId = intOf(entry, "interfaceId");
            const auto cards = entry.find("cards");
            if (cards != entry.end() && cards->is_array()) {
                // A card that is no object keeps its place too, since callers ask for cards by
                // position.
                for (size_t i = 0; i < cards->size(); ++i) port.cards.push_back(cardOf((*cards)[i], i));
            }
        }
        cardCount += port.cards.size();
        m_ports.push_back(std::move(port));
    }
    spdlog::info("{}: {} ports with {} cards read from {}", kWho, m_ports.size(), cardCount, path);
}

// The caller holds m_mutex. Device 0 is the only one; the negative test comes before the cast,
// which would make -1 a huge index.
const RcvCardFileLibrary::Port* RcvCardFileLibrary::portLocked(int32_t device, int32_t absPortIndex) const {
    if (device != 0 || absPortIndex < 0 || size_t(absPortIndex) >= m_ports.size()) return nullptr;
    return &m_ports[size_t(absPortIndex)];
}

int32_t RcvCardFileLibrary::VekSetIsUseLoopbackIP(int32_t) { return 0; }

// Nothing is searched for; the ports are read by the calls that refresh.
int32_t RcvCardFileLibrary::VekSearchAllDeviceWithObject(int32_t) { return 0; }

// One device is reported even when the file is missing or describes no ports.
int32_t RcvCardFileLibrary::VekGetDeviceCounts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    return 1;
}

int32_t RcvCardFileLibrary::VekProcessorVDetectBoardCountInfo(int32_t device) { return device == 0 ? 0 : kFailed; }

int32_t RcvCardFileLibrary::VekProcessorVDetectAllOutputPortInfo(int32_t device) {
    return device == 0 ? 0 : kFailed;
}

// Matches boardId and interfaceId but not boardType; of two ports with the same pair, the first is
// found.
int32_t RcvCardFileLibrary::VekProcessorVGetAbsPortIndexByPortMark(int32_t device, SRcvPortKey key,
                                                                   int32_t* absPortIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    if (device != 0 || !absPortIndex) return kFailed;
    for (size_t i = 0; i < m_ports.size(); ++i) {
        if (m_ports[i].mark.boardId == key.boardId && m_ports[i].mark.interfaceId == key.interfaceId) {
            *absPortIndex = static_cast<int32_t>(i);
            return 0;
        }
    }
    return kFailed;
}

// Another device has 0 ports here, not kFailed. The second argument is ignored.
int32_t RcvCardFileLibrary::VekProcessorVGetPortCount(int32_t device, int32_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refreshLocked();
    return device == 0 ? static_cast<int32_t>(m_ports.size()) : 0;
}

// Does not refresh, so an index from an earlier call is not shifted by this one. The list must
// have been loaded before by a call that refreshes, such as VekProcessorVGetPortCount.
int32_t RcvCardFileLibrary::VekProcessorVGetPortMarkByAbsPortIndex(int32_t device, int32_t absPortIndex,
                                                                   SRcvPortMark* mark) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Port* port = portLocked(device, absPortIndex);
    if (!port || !mark) return kFailed;
    *mark = port->mark;
    return 0;
}

int32_t RcvCardFileLibrary::VekReceiverDetectOneFast(int32_t device, int32_t absPortIndex, int32_t cardIndex,
                                                     const void** record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before any check, so a failed call leaves null and not an old pointer.
    if (record) *record = nullptr;
    const Port* port = portLocked(device, absPortIndex);
    if (!port || !record || cardIndex < 0 || size_t(cardIndex) >= port->cards.size()) return kFailed;
    *record = port->cards[size_t(cardIndex)].bytes.data();
    return 0;
}

}  // namespace platform

// Compares the whole name, case included; null tells cardOf that the key is unknown.
const SRcvCardField* findRcvCardField(std::string_view name) {
    for (const SRcvCardField& field : kRcvCardFields) {
        if (name == field.name) return &field;
    }
    return nullptr;
}
