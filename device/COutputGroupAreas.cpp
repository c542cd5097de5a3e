// Output-port areas of an output group and the default output layout that
// binds the ports of the present boards to a group.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/LogRateLimit.h"
#include "device/CDeviceSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"

namespace {

// Area ids come from one counter for the whole process and are never reused.
std::atomic<uint32_t> g_nextAreaId{6655};

tagSOGOutputPortArea areaOfPort(const COutputPortSimulator* port, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    const uint64_t loc = port->getPortLocation();
    tagSOGOutputPortArea a{};
    a.boardSlot = static_cast<uint16_t>(loc & 0xFFFF);
    a.boardType = static_cast<int8_t>((loc >> 16) & 0xFF);
    a.boardIdx = 0;
    a.videoType = static_cast<int8_t>((loc >> 32) & 0xFF);
    a.videoIdx = static_cast<uint8_t>((loc >> 40) & 0xFF);
    a.x = x;
    a.y = y;
    a.width = w;
    a.height = h;
    return a;
}

// The LED ports that a group binds by default: up to 12 per usable LED
// output board whose first port has an owning board (with `pulledToo`, of the
// boards that are out as well).
template <typename Fn>
void forEachDefaultLedPort(bool log, Fn fn, bool pulledToo = false) {
    const auto boards = CDeviceSimulator::getInstance()->getLedOutputBoardList(!pulledToo);
    for (COutputBoardSimulator* board : boards) {
        const auto ports = board->getOutputPorts();
        if (ports.empty() || !ports.front()->getBoard()) continue;
        if (log)
            ZELVO_LOG_LIMITED(spdlog::level::info,
                              "outputGroupOutputInfoInit output port cnt = {}, netportBoardList cnt={}", ports.size(),
                              boards.size());
        for (size_t i = 0; i < ports.size() && i < 12; ++i) fn(ports[i], i);
    }
}

}  // namespace

int COutputGroup::addOutputPortArea(tagSOGOutputPortArea area, bool keepId) {
    if (keepId) {
        // Ids read back from the parameter files stay taken: the counter
        // moves past them so that a new area never repeats one.
        uint32_t next = g_nextAreaId.load();
        while (area.id >= next && area.id != UINT32_MAX && !g_nextAreaId.compare_exchange_weak(next, area.id + 1)) {
        }
    } else {
        // After a wrap of the counter, skip the ids this group still holds.
        const auto held = [this](uint32_t id) {
            return std::any_of(m_areas.begin(), m_areas.end(), [id](const tagSOGOutputPortArea& a) { return a.id == id; });
        };
        do {
            area.id = g_nextAreaId.fetch_add(1);
        } while (held(area.id));
    }
    m_areas.push_back(area);
    return 1;
}

int COutputGroup::updateOutputPortArea(uint32_t areaId, const tagSOGOutputPortArea& area) {
    for (auto& a : m_areas) {
        if (a.id != areaId || std::memcmp(&a, &area, sizeof(area)) == 0) continue;
        a = area;
        return 1;
    }
    return 0;
}

int COutputGroup::deleteOutputPortArea(uint32_t areaId) {
    for (auto it = m_areas.begin(); it != m_areas.end(); ++it) {
        if (it->id == areaId) {
            m_areas.erase(it);
            return 1;
        }
    }
    return 0;
}

int COutputGroup::getOutputPortArea(uint32_t areaId, tagSOGOutputPortArea& out) const {
    for (const auto& a : m_areas) {
        if (a.id == areaId) {
            out = a;
            return 1;
        }
    }
    return 0;
}

int COutputGroup::getOutputPortAreaByPort(uint64_t portLocation, tagSOGOutputPortArea& out) const {
    const uint8_t videoIdx = static_cast<uint8_t>((portLocation >> 40) & 0xFF);
    for (const auto& a : m_areas) {
        if (a.videoIdx == videoIdx) {
            out = a;
            return 1;
        }
    }
    return 0;
}

int COutputGroup::clearOutputPortAreas() {
    if (m_areas.empty()) return 0;
    m_areas.clear();
    return 1;
}

int COutputGroup::setOutputPortJoint(const tagSOGPortJoint& joint) {
    // The areas always go; losing them is a change even when the joint bytes
    // stay the same, so that it is saved and reported.
    const bool hadAreas = !m_areas.empty();
    m_areas.clear();
    tagSOGPortJoint& cur = m_info.fixed.portJoint;
    const bool jointChanged = std::memcmp(&cur, &joint, sizeof(joint)) != 0;
    cur = joint;
    return (jointChanged || hadAreas) ? 1 : 0;
}

void COutputGroup::outputGroupOutputInfoInit() {
    m_areas.clear();
    tagSOGPortJoint& joint = m_info.fixed.portJoint;
    joint = {0, 1, 0, 0};
    if (m_canvasType != 2) {
        if (m_screenType != 0) {
            forEachDefaultLedPort(true, [this](COutputPortSimulator* port, size_t i) {
                addOutputPortArea(areaOfPort(port, static_cast<int32_t>(i % 12 % 4 * 416),
                                             static_cast<int32_t>(i % 12 % 3 * 312), 416, 312),
                                  false);
                port->setOutputGroup(this);
            });
            joint.lineCnt = 1;
            joint.columnCnt = static_cast<uint8_t>(m_areas.size());
        } else {
            // No board object is made for video output boards, so an LCD group
            // finds no output ports to bind.
            const size_t n = m_areas.size();
            joint.columnCnt = static_cast<uint8_t>(n / 2);
            joint.lineCnt = static_cast<uint8_t>(n / 2 ? n / (n / 2) : 0);
            ZELVO_LOG_LIMITED(spdlog::level::info, "{}: columnCnt={}, lineCnt={}", "outputGroupOutputInfoInit",
                              +joint.columnCnt, +joint.lineCnt);
        }
    }
    joint.portCnt = static_cast<uint8_t>(m_areas.size());
}

void COutputGroup::bindOutputPorts() {
    if (m_canvasType == 2 || m_screenType == 0) return;
    forEachDefaultLedPort(false, [this](COutputPortSimulator* port, size_t) { port->setOutputGroup(this); });
    bool made = false;
    forEachDefaultLedPort(false, [&made](COutputPortSimulator*, size_t) { made = true; }, true);
    m_holdsUnmadePorts = !made;
}

void COutputGroup::bindOutputPorts(const std::vector<COutputPortSimulator*>& ports) {
    if (m_canvasType == 2 || m_screenType == 0 || ports.empty()) return;
    forEachDefaultLedPort(false, [this, &ports](COutputPortSimulator* port, size_t) {
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) port->setOutputGroup(this);
    });
}

// A board that is out keeps its ports' binding for its return: a group saved
// meanwhile still holds them.
bool COutputGroup::holdsOutputPorts() const {
    bool held = m_holdsUnmadePorts;
    forEachDefaultLedPort(
        false, [this, &held](COutputPortSimulator* port, size_t) { held = held || port->getOutputGroup() == this; },
        true);
    return held;
}

void COutputGroup::resetLayersAndOutputAreas() {
    initDefaultLayers(false);
    outputGroupOutputInfoInit();
}
