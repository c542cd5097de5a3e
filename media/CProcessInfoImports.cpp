// The import and export jobs of the host's file notices. Staging, checking
// and loading the files belong to the parameter-file and upgrade work that
// is not built yet; until then each job says so when it runs.
#include <spdlog/spdlog.h>

#include "media/CProcessInfoHandle.h"

namespace {

void notAvailable(const char* job, const tagSProcessParam& param) {
    spdlog::warn("CProcessInfoHandle/{}: the job is not available yet (serial {}, type {}, id {})", job,
                 param.requestSerial, param.backupType, param.backupId);
}

}  // namespace

void CProcessInfoHandle::importUpgradeFile() { notAvailable(__func__, m_processParam); }

void CProcessInfoHandle::importLogoFileInfo() { notAvailable(__func__, m_processParam); }

void CProcessInfoHandle::importBackupFile() { notAvailable(__func__, m_processParam); }

void CProcessInfoHandle::importExportBackup() { notAvailable(__func__, m_processParam); }
