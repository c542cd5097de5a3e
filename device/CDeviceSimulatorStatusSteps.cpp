#include "device/CDeviceSimulatorHelper.h"

// The status steps that follow the inputs, layers, temperature and vsync of
// the device come with the status-step handling; until then a report runs
// them as steps that change nothing.
void CDeviceSimulatorHelper::dealHdrStatusChange() {}
void CDeviceSimulatorHelper::autoSetSubBoardLayerInfo() {}
void CDeviceSimulatorHelper::dealInputVideoAutoClip() {}
void CDeviceSimulatorHelper::dealInputHotBackupSwitch() {}
void CDeviceSimulatorHelper::dealGroupInputSignalChange() {}
void CDeviceSimulatorHelper::dealDeviceAutoBrightChange() {}
void CDeviceSimulatorHelper::dealDeviceTemperatureChange() {}
void CDeviceSimulatorHelper::dealLayerLowVsyncDelayStatus(int) {}
