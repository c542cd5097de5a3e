// Built-in forms of the quick-file services the device model needs.
#include "device/ModelServices.h"
#include "media/CQuickFileOpHandle.h"

bool IModelServices::hasQuickFile(uint8_t groupIdx) { return getQuickFile(groupIdx) != nullptr; }

void IModelServices::postQuickFileDelete(uint8_t groupIdx) {
    std::vector<uint8_t> item(kQuickFileInfoSize, 0);
    item[1] = groupIdx;
    auto job = std::make_shared<CQuickFileOpHandle>(6, std::move(item), true);
    job->setDeleteTarget(getQuickFile(groupIdx));
    CQuickFileOpHandle::post(job);
}
