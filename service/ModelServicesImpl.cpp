// The service's model services: the bus, the worker pool, receiving cards and
// monitoring, and their registration at program start.
#include "service/ModelServicesImpl.h"

#include "service/CApplication.h"
#include "core/CThreadManager.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "fpga/RcvFrames.h"
#include "monitor/IMonitorManager.h"
#include "monitor/MonitorMessage.h"

// Carries calls from the device model to the bus, the receiving-card sender, the pool, the monitor
// and the upload thread. Methods that reach the application's managers ask isApplicationCreated
// first, so without the application the pool is null and the other calls do nothing.
void ModelServicesImpl::publishBoardChange() {
    MonitorMessage::tagMonitorBoardChange message;
    message.boardChanged = 1;
    SelfMessager::publish(getMessageTopic(EMessageTopic_MonitorBoardChange), message);
}

CWorkerManager* ModelServicesImpl::workerPool() { return isApplicationCreated() ? getWorkerManager() : nullptr; }

// The leading :: picks the free function; without it the call would find this member and recurse.
void ModelServicesImpl::sendToRcv(uint16_t portIdx, uint8_t option, int flag, const uint8_t* data, uint16_t length,
                                  int interval) {
    ::sendToRcv(portIdx, option, flag, data, length, interval);
}

void ModelServicesImpl::delayMonitorStart(int delayMs) {
    if (!isApplicationCreated()) return;
    if (IMonitorManager* monitor = getMonitorManager()) monitor->delayStart(delayMs);
}

void ModelServicesImpl::uploadRcvFileBlocks(int32_t kind, const std::vector<uint16_t>& codes) {
    if (!isApplicationCreated()) return;
    CThreadManager* threads = getThreadManager();
    if (CActiveUploadDataThread* upload = threads ? threads->getActiveUploadThread() : nullptr)
        upload->uploadRcvFileProtocolBlocks(kind, codes, 0, {});
}

namespace {
// Never destroyed: threads that outlive main may still call the model.
ModelServicesImpl& g_serviceModelServices = *new ModelServicesImpl;
// The comma expression calls setModelServices for its effect and yields true. The reference above
// is initialised first, as both stand in this order in one file.
[[maybe_unused]] const bool g_serviceModelServicesSet = (setModelServices(&g_serviceModelServices), true);
}  // namespace
