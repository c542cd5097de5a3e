// Arbitrary parameter documents through every mapper's load, as the loaders
// hand them over: the bytes are parsed as JSON (a parse error ends the input)
// and the JSON library's exceptions are caught as the loaders catch them. Each
// load gets its own copy, then every mapper saves what the model now holds.
// The chassis has the boards the documents of the corpus name: input boards
// 3/16 and 4/0x24 (IP), a net-port board 24/0x84, the preview board and
// output group 1 (the group documents load into group 1). Every
// input starts from a fresh chassis, so a crash reproduces from its input.
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "params/store/CStoreProfile.h"
#include "params/store/CStoreSecuityParam.h"

namespace {

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    char root[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (mkdtemp(root)) setenv("ZELVO_ROOT", root, 1);
    return true;
}

void buildChassis() {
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

std::unique_ptr<CBaseStoreParam> makeMapper(int kind) {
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
constexpr int kMappers = 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const nlohmann::json parsed = nlohmann::json::parse(data, data + size, nullptr, false);
    if (parsed.is_discarded()) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());  // as the loaders and savers hold it
    buildChassis();
    for (int kind = 0; kind < kMappers; ++kind) {
        nlohmann::json document = parsed;
        try {
            makeMapper(kind)->loadParam(document);
        } catch (const nlohmann::json::exception&) {
            // A malformed document ends its load, as in the loaders.
        }
    }
    for (int kind = 0; kind < kMappers; ++kind) {
        nlohmann::json document;
        makeMapper(kind)->saveParam(document);
        (void)document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
