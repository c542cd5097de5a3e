#include "media/CQuickFile.h"

#include <mutex>

#include "core/FileUtils.h"

CQuickFile::CQuickFile(std::string path, const Info& info) : m_path(std::move(path)), m_info(info) {}

uint32_t CQuickFile::getFileSize() const {
    std::shared_lock<std::shared_mutex> reader(m_gate);
    const int64_t size = zelvo::getFileSize(m_path);
    return size > 0 && size <= INT64_C(0xFFFFFFFF) ? static_cast<uint32_t>(size) : 0;
}
