#pragma once
// The output-group commands as a host sends them over TCP to the service's
// main loop in the test process. Group 0 starts with the nine default layers
// (4567 background, 4568-4573 video, 4574 subtitle, 4575 logo) and empty OSD
// and background slots; its parameter batch is held open, so the codes a
// command pushes stay readable in the group instead of going to the FPGA.
// OSD jobs are recorded instead of run.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "media/COsdHandle.h"
#include "tests/commands/device/DeviceLoop.h"

namespace group10test {

using zelvotest::Bytes;

constexpr uint32_t kBackgroundLayer = 4567, kVideoLayer = 4568, kSubtitleLayer = 4574, kLogoLayer = 4575;

inline void put(Bytes& b, size_t at, uint32_t v, size_t size = 4) {
    if (b.size() < at + size) b.resize(at + size, 0);
    zelvo::putLe(b, at, v, size);
}

// The 24-byte layer list header and the records behind it.
inline Bytes layerList(uint8_t group, uint32_t subblockLen, uint32_t layerCnt, const std::vector<Bytes>& records,
                       bool byPosition = false) {
    Bytes p(24, 0);
    p[0] = group;
    p[4] = byPosition ? 1 : 0;
    put(p, 8, subblockLen);
    put(p, 20, layerCnt);
    for (const Bytes& r : records) p.insert(p.end(), r.begin(), r.end());
    return p;
}

// A record of `size` bytes naming `layer`, with `value` of `width` bytes at offset 8.
inline Bytes valueRecord(uint32_t layer, uint32_t value, size_t width = 1, size_t size = 12) {
    Bytes r(size, 0);
    put(r, 0, layer);
    if (size >= 8 + width) put(r, 8, value, width);
    return r;
}

// A layer list command whose records all have `size` bytes.
inline Bytes listCommand(uint32_t code, const std::vector<Bytes>& records, uint8_t group = 0,
                         uint16_t serial = 0x0201) {
    const uint32_t size = records.empty() ? 12 : static_cast<uint32_t>(records.front().size());
    return devicetest::command(code, layerList(group, size, static_cast<uint32_t>(records.size()), records), serial);
}

struct SJob {
    uint8_t operation, groupIdx, osdId;
    uint16_t serial;
};

class JobRecorder : public CWorker {
public:
    void process(const std::shared_ptr<CBaseEvent>& event) override {
        auto job = std::dynamic_pointer_cast<COsdHandle>(event);
        if (!job) return;
        std::lock_guard<std::mutex> lock(mutex());
        jobs().push_back({static_cast<uint8_t>(job->m_operation), job->m_groupIdx, static_cast<uint8_t>(job->m_osdId),
                          job->m_hostSerial});
    }
    bool match(const std::shared_ptr<CBaseEvent>& event) override {
        return event && event->getType() == EWorkerEventType_Osd;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<SJob>& jobs() {
        static std::vector<SJob> j;
        return j;
    }
};

class Group10Loop : public devicetest::DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        CWorkerManager::registerWorkerFactory(EWorkerEventType_Osd, [] { return std::make_unique<JobRecorder>(); });
        {
            std::lock_guard<std::mutex> lock(JobRecorder::mutex());
            JobRecorder::jobs().clear();
        }
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper = CDeviceSimulatorHelper::getInstance();
        m_wasReady = helper->isDeviceParamReady();
        helper->setDeviceParamReady(true);
        for (uint8_t idx : {uint8_t(0), uint8_t(1)})
            if (helper->getOutputGroup(idx)) helper->deleteOutputGroup(idx);
        group = helper->addOutputGroup(0, 1, 1);  // leads a double-canvas pair
        group->resetOGLayers(true);
        group->setParamDeferred(true);
        uploadsSoFar();
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (uint8_t idx : {uint8_t(0), uint8_t(1)})
                if (helper->getOutputGroup(idx)) helper->deleteOutputGroup(idx);
            helper->setDeviceParamReady(m_wasReady);
        }
        CWorkerManager::registerWorkerFactory(EWorkerEventType_Osd, [] { return std::make_unique<COsdWorker>(); });
        DeviceLoop::TearDown();
    }

    // A second group paired with group 0 as its double canvas.
    COutputGroup* addPartner() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COutputGroup* partner = helper->addOutputGroup(1, 1, 0);
        partner->resetOGLayers(true);
        partner->setParamDeferred(true);
        group->setDoubleCanvasValid(1);
        group->setDoubleCanvasMapCanvas(1);
        return partner;
    }

    tagSOGLayerInfo layer(uint32_t id, COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSOGLayerInfo l{};
        EXPECT_EQ((g ? g : group)->getOGLayer(id, l), 1) << id;
        return l;
    }
    void editLayer(uint32_t id, void (*edit)(tagSOGLayerInfo&)) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSOGLayerInfo l{};
        group->getOGLayer(id, l);
        edit(l);
        group->setOGLayer(id, l, false);
    }
    std::vector<uint32_t> order() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<uint32_t> ids;
        for (const auto& l : group->getOGLayers()) ids.push_back(+l.layerId);
        return ids;
    }
    // The codes stored by the open batch since the last look, as "23,28".
    std::string pushed(COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::string out;
        for (EFpgaParamType c : (g ? g : group)->takeDeferredParamTypes())
            out += (out.empty() ? "" : ",") + std::to_string(int(c));
        return out;
    }
    // The uploads queued since the last look: "g0:36" for a group's block (with
    // "[9]" for an indexed one), "10cb" for a device block; serials in `serials`.
    std::vector<std::string> queued(std::vector<uint16_t>* serials = nullptr) {
        std::vector<std::string> out;
        for (const tagSUploadBlock& r : uploadsSoFar()) {
            if (!r.isProtocolBlock) continue;
            char line[32];
            if (r.oneOutputGroup)
                std::snprintf(line, sizeof line, "g%u:%x", r.outputGroupIdx, r.aProtocolBlock);
            else
                std::snprintf(line, sizeof line, "%x", r.aProtocolBlock);
            std::string s = line;
            if (r.outputGroupItemKind) s += "[" + std::to_string(r.outputGroupItemKind) + "]";
            out.push_back(s);
            if (serials) serials->push_back(r.hostSerial);
        }
        return out;
    }
    std::vector<SJob> jobs() {
        std::lock_guard<std::mutex> lock(JobRecorder::mutex());
        return JobRecorder::jobs();
    }
    bool waitForJobs(size_t count) {
        return zelvotest::waitUntil([&] { return jobs().size() >= count; });
    }

    CDeviceSimulatorHelper* helper = nullptr;
    COutputGroup* group = nullptr;

private:
    bool m_wasReady = false;
};

}  // namespace group10test
