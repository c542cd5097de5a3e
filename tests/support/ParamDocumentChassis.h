#pragma once
// The chassis the parameter-document corpus (fuzz/corpus/param_documents)
// names, and one mapper of each kind for it: input boards 3/16 and 4/0x24
// (IP), a net-port board 24/0x84, the preview board and output group 1 (the
// group documents load into group 1). Shared by the fuzz target and the
// tests that run the corpus; the caller holds the model mutex.
#include <memory>

#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "params/store/CStoreProfile.h"
#include "params/store/CStoreSecuityParam.h"

namespace paramdocs {

// A fresh chassis with those boards and group.
inline void buildChassis() {
    CDeviceSimulator::resetInstanceForTesting();
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    auto* in = static_cast<CInputBoardSimulator*>(sim->createSubBoard(3, 3, 16, 0, 4, 1, 0, 0));
    in->setDisabled(0);
    in->addInputPort(0x10, 0, 0);
    in->addInputPort(0x40, 1, 1);
    auto* ip = static_cast<CInputBoardSimulator*>(sim->createSubBoard(4, 4, 0x24, 0, 4, 1, 0, 0));
    ip->setDisabled(0);
    ip->addInputPort(0x24, 0, 0);
    auto* net = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(24, 24, 0x84, 0, 5, 1, 0, 0));
    net->setDisabled(0);
    for (uint8_t i = 0; i < 3; ++i) net->addNetport(0x82, i, 0, i);
    CDeviceSimulatorHelper::getInstance()->addOutputGroup(1, 1, 0);
}

inline constexpr int kMappers = 10;

// Mapper `kind` (0 to kMappers - 1) of that chassis.
inline std::unique_ptr<CBaseStoreParam> makeMapper(int kind) {
    switch (kind) {
        case 0: return std::make_unique<CStoreBasicParam>(false);
        case 1: return std::make_unique<CStoreBasicParam>(true);
        case 2: return std::make_unique<CStoreProfile>();
        case 3: return std::make_unique<CStoreSecuityParam>();
        case 4: return std::make_unique<CStorePreviewBoardParam>();
        case 5: return std::make_unique<CStoreInputBoardParam>(3, 16);
        case 6: return std::make_unique<CStoreInputBoardParam>(4, 0x24);
        case 7: return std::make_unique<CStoreOutputBoardParam>(24, 0x84);
        case 8: return std::make_unique<CStoreOutputGroupParam>(1, "");
        default: return std::make_unique<CStorePresetSceneParam>(1);
    }
}

}  // namespace paramdocs
