// A probe command for PC runs and the end-to-end tests: it logs each call and
// acknowledges with result 0 and value 3. It is registered only on a PC data
// root, so the device's command set is unchanged.
#include <spdlog/spdlog.h>

#include "core/LogRateLimit.h"
#include "platform/DeviceRoot.h"
#include "protocol/CClassRegistry.h"
#include "protocol/HostGroupFrames.h"

namespace {

class CHostToArmFrame040205 : public CHostToArmFrame04 {
public:
    using CHostToArmFrame04::CHostToArmFrame04;

    // It reads and changes nothing of the device.
    bool needsLoadedModel() const override { return false; }

    std::list<FrameWrapperPtr> localProcess() override {
        ++m_calls;
        ZELVO_LOG_LIMITED(spdlog::level::info, "{}: probe call {} serial=0x{:04x} channel={}", getClassName(), m_calls,
                          m_hostSerial,
                          m_frame->channelType);
        send(host_answer_immediately(0, 3));
        return {};
    }

private:
    uint64_t m_calls = 0;
};

struct ProbeRegistration {
    ProbeRegistration() {
        if (platform::isPcRoot())
            registerClassCreator("CHostToArmFrame040205", &zelvo::detail::createObject<CHostToArmFrame040205>);
    }
};
const ProbeRegistration s_probeRegistration;

}  // namespace
