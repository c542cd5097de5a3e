/*
 * Holds one swappable model pointer and falls back to a built-in default while it is null, so
 * callers get a usable reference.
 */
#include "protocol/HostFrameModel.h"

#include <atomic>

namespace {

class DefaultHostFrameModel : public IHostFrameModel {
public:
    bool isDeviceParamReady() override { return true; }
    bool isFirmwareUpgrading() override { return false; }
    bool isCascadeLinkUp() override { return false; }
    void setLastRequester(const _stFrameWrapper&) override {}
};

DefaultHostFrameModel g_default;
// Constant-initialised, so a model registered by another file's static initialiser is not reset to
// null afterwards.
std::atomic<IHostFrameModel*> g_model{nullptr};

}  // namespace

IHostFrameModel& hostFrameModel() {
    IHostFrameModel* model = g_model.load();
    return model ? *model : g_default;
}

IHostFrameModel* setHostFrameModel(IHostFrameModel* model) { return g_model.exchange(model); }
