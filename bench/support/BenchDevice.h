#pragma once
// What the in-process benchmarks start from: logging off, a fresh data root
// under /tmp (removed when the object goes) and the default device model
// (one output group, as a first start makes it).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COGPresetScene.h"
#include "device/COutputGroup.h"

class BenchDevice {
public:
    BenchDevice() {
        spdlog::set_level(spdlog::level::off);
        char root[] = "/tmp/zelvo-bench-XXXXXX";
        if (mkdtemp(root)) m_root = root;
        setenv("ZELVO_ROOT", m_root.c_str(), 1);
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::getInstance();
        CDeviceSimulatorHelper::getInstance()->initDefaultOutputGroups();
    }
    ~BenchDevice() {
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }
    BenchDevice(const BenchDevice&) = delete;
    BenchDevice& operator=(const BenchDevice&) = delete;
    bool ok() const { return !m_root.empty(); }

private:
    std::string m_root;
};

// The large device of the parameter benchmarks: 16 output groups, each with
// 128 preset scenes of 9 full-HD layers.
inline void fillLargeDevice() {
    constexpr int kLargeGroups = 16;
    constexpr int kLayersPerPreset = 9;
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    for (int g = 0; g < kLargeGroups; ++g) {
        COutputGroup* group = helper->getOutputGroup(static_cast<uint8_t>(g));
        if (!group) group = helper->addOutputGroup(static_cast<uint8_t>(g), 1, 0);
        if (!group) continue;
        for (uint16_t id = 0; id < 128; ++id) {
            COGPresetScene preset(id);
            if (!group->getDesignatedPresetScene(id, preset)) continue;
            CPresetSceneOGInfo info = preset.fetchPresetSceneOGInfo();
            info.OGLayerInfo.resize(kLayersPerPreset);
            for (int i = 0; i < kLayersPerPreset; ++i) {
                info.OGLayerInfo[i] = {};
                info.OGLayerInfo[i].layerId = static_cast<uint32_t>(i);
                info.OGLayerInfo[i].width = 1920;
                info.OGLayerInfo[i].height = 1080;
            }
            preset.setPresetSceneOGInfo(info);
            preset.setPresetSceneFlags(0);
            group->setDesignatedPresetScene(id, preset);
        }
    }
}
