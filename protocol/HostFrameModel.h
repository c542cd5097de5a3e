#pragma once
// What the host command frame needs to know of the device model: whether its
// power-on load has applied, whether a firmware upgrade runs, whether a
// downstream cascade link is up, and where the last forwarded command came
// from. The command folders register the implementation before main runs;
// without one (tests that register none) the device is ready, nothing is
// upgrading, no cascade link is up and the requester is not recorded.
//
// Thread-safe: the registered model is swapped atomically; the model itself
// is called with the model lock held.
#include "core/FrameWrapper.h"

class IHostFrameModel {
public:
    virtual ~IHostFrameModel() = default;
    // The device-ready flag: set once the power-on job has loaded the saved
    // parameters and pushed them ("setDeviceParamReady ready").
    virtual bool isDeviceParamReady() = 0;
    // Busy flag 2 of the device model.
    virtual bool isFirmwareUpgrading() = 0;
    // Bit 6 of the device status word: a cascaded device is connected.
    virtual bool isCascadeLinkUp() = 0;
    // Records the channel type, descriptor and peer of a forwarded request,
    // through which the cascaded devices' answers find their way back.
    virtual void setLastRequester(const _stFrameWrapper& request) = 0;
};

// The registered model, or a default that answers false and records nothing.
IHostFrameModel& hostFrameModel();
// Registers `model` (not owned; null restores the default) and returns the
// one registered before.
IHostFrameModel* setHostFrameModel(IHostFrameModel* model);
