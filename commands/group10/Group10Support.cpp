/*
 * Finds output groups and their partners, fits and checks host texts, wraps the immediate answer
 * and guards shared background work. Group lookups and busy flags both go through the
 * CDeviceSimulatorHelper singleton, so handlers see the same state. A busy claim is taken on
 * construction and given back on destruction unless a job took it over.
 */
#include "commands/group10/Group10Support.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/ApplicationParts.h"
#include "core/CThreadManager.h"
#include "core/LogText.h"
#include "platform/Charset.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "device/COutputGroup.h"

namespace group10 {

COutputGroup* outputGroup(uint8_t groupIdx) { return CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx); }

COutputGroup* partnerOf(const COutputGroup& group) {
    uint8_t idx = 0;
    if (!group.getDoubleCanvasMapCanvas(idx)) return nullptr;
    COutputGroup* partner = outputGroup(idx);
    return partner == &group ? nullptr : partner;
}

std::string logSafe(const std::string& text) {
    return zelvo::logText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string fitGb2312Field(const std::string& text, size_t width) {
    size_t end = 0;
    while (end < text.size()) {
        const size_t step = static_cast<unsigned char>(text[end]) >= 0x80 ? 2 : 1;
        // The extra 1 is the terminating zero. With width 4 and two two-byte characters, the first
        // fits (0 + 2 + 1 = 3) and the second does not (2 + 2 + 1 = 5), so two bytes are kept.
        if (end + step + 1 > width) break;
        end += step;
    }
    // A lone high byte at the end of the text still steps by 2, leaving end one past the size; the
    // clamp undoes that.
    return text.substr(0, std::min(end, text.size()));
}

std::optional<std::string> keptGb2312Name(const std::string& name) {
    const std::string kept = zelvo::utf8ToGb2312(zelvo::gb2312ToUtf8(name));
    if (kept != name) return std::nullopt;
    return kept;
}

std::list<FrameWrapperPtr> answer(SOutputGroupRequest& request, uint32_t result, uint16_t value, const void* extra,
                                  size_t extraLength) {
    FrameWrapperPtr frame = request.command.host_answer_immediately(result, value, extra, extraLength);
    if (!frame) return {};
    return {frame};
}

CWorkerManager* workerPool() { return isApplicationCreated() ? getWorkerManager() : nullptr; }

CBusyClaim::CBusyClaim(int32_t kind)
    : m_kind(kind), m_held(CDeviceSimulatorHelper::getInstance()->tryWorkBusy(kind)) {}

CBusyClaim::~CBusyClaim() {
    // A claim that failed must not clear the flag, which belongs to the job that holds it.
    if (m_held) CDeviceSimulatorHelper::getInstance()->setWorkBusy(m_kind, false);
}

void pauseCyclicPresets() {
    if (CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread()) cyclic->pending();
}

void refreshCyclicPresets() {
    if (CLoadPresetSceneCyclicallyThread* cyclic = cyclicThread()) cyclic->refreshCycleState();
}

}  // namespace group10
