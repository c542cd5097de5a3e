// The service's forms of the quick-file model services.
#include "service/ModelServicesImpl.h"
#include "media/CQuickFileOpHandle.h"

// Looks up a group's quick file and turns a delete into a posted job.
bool ModelServicesImpl::hasQuickFile(uint8_t groupIdx) { return getQuickFile(groupIdx) != nullptr; }

void ModelServicesImpl::postQuickFileDelete(uint8_t groupIdx) {
    std::vector<uint8_t> item(kQuickFileInfoSize, 0);
    item[1] = groupIdx;
    auto job = std::make_shared<CQuickFileOpHandle>(6, std::move(item), true);
    // Looked up before posting, so the job carries the file found at request time.
    job->setDeleteTarget(getQuickFile(groupIdx));
    CQuickFileOpHandle::post(job);
}
