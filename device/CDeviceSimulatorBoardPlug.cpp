#include "device/CDeviceSimulatorHelper.h"

void CDeviceSimulatorHelper::hotPlugLoadParam(const tagSBoardChangeRecord&) {}
void CDeviceSimulatorHelper::dealBoardChange(const tagSBoardChangeRecord&) {}
