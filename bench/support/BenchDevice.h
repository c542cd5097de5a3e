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
