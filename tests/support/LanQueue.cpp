/*
 * Blocks a test until the LAN output thread is idle, handing waitUntilBeatingWhileProgressing an
 * idle check and a progress value that restarts the stall time whenever it changes.
 */
#include "tests/support/LanQueue.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/ApplicationParts.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputManager.h"
#include "platform/EmulatedFpga.h"

namespace zelvotest {

bool waitForLanQueueEmpty(std::initializer_list<TcpHostClient*> hosts, std::chrono::milliseconds stall) {
    if (!isApplicationCreated()) return true;
    COutputManager* outputs = getOutputManager();
    auto* lan = outputs ? dynamic_cast<CFpgaLanOutputThread*>(outputs->getOutputThread(FrameChannelType_ATF_LAN))
                        : nullptr;
    if (!lan) return true;
    const platform::EmulatedFpga& fpga = platform::EmulatedFpga::instance();
    // The shift binds before the xor, so 3 pending and 2 written give 2097152 + 3: either count
    // moving changes the value.
    const bool empty = waitUntilBeatingWhileProgressing(
        [&] { return lan->isIdle(); },
        [&] { return uint64_t(lan->getPendingFrameCount()) ^ fpga.framesWritten() << 20; }, hosts, stall);
    if (!empty) {
        const std::size_t queued = lan->getPendingFrameCount();
        ADD_FAILURE() << "frames left queued: " << queued << (queued == 0 ? ", a pass not yet sent" : "");
    }
    return empty;
}

}  // namespace zelvotest
