#include "params/files/CLoadAllParam.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/CBaseEvent.h"
#include "core/CConfigure.h"
#include "core/CWorkerManager.h"

CLoadAllParam::~CLoadAllParam() { detachEvents(); }

std::vector<std::string> CLoadAllParam::findSavedPackages() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(CConfigure().getSaveParamDir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && name.find("zip") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool CLoadAllParam::powerOnLoadParam() {
    const std::vector<std::string> packages = findSavedPackages();
    if (packages.empty()) {
        spdlog::info("{}: no saved parameter package", __func__);
        return false;
    }
    // Kept on disk untouched: a later version that reads them loads them.
    spdlog::warn("{}: {} saved parameter packages, none loaded: this version cannot read them", __func__,
                 packages.size());
    return false;
}

void CLoadAllParam::onEventFinished(const std::shared_ptr<CBaseEvent>& event) {
    if (!event || event->getType() != EWorkerEventType_Osd) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
}
