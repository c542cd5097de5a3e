#include "core/CFpgaInfoFile.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/DeviceRoot.h"

CFpgaInfoFile::CFpgaInfoFile(std::string fixedPath) : m_fixedPath(std::move(fixedPath)) {}

bool CFpgaInfoFile::addReport(const uint8_t* data, size_t size) {
    // Bytes 17 and 18 are inside every report the SPI link hands on (at least
    // 32 bytes); anything shorter is not a report.
    if (m_written || !data || size < 19) return false;

    const uint8_t partCount = data[17];
    const uint8_t partIndex = data[18];
    nlohmann::json& parts = m_record["fpgaInfo"];
    if (!parts.is_array()) parts = nlohmann::json::array();
    while (parts.size() <= partIndex) parts.push_back(nullptr);
    nlohmann::json& element = parts[partIndex];
    if (!element.is_array()) element = nlohmann::json::array();
    // Positions beyond this report keep what an earlier, longer one left.
    for (size_t i = 0; i < size; ++i) {
        if (i < element.size())
            element[i] = data[i];
        else
            element.push_back(data[i]);
    }

    if (partIndex + 1 != partCount) return false;

    const std::string path = platform::devicePath(m_fixedPath);
    const std::string text = m_record.dump();
    m_record = nlohmann::json();
    m_written = true;

    // Written beside the target and renamed over it, so a reader never sees
    // half a file.
    const std::string temp = path + ".tmp";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        spdlog::error("{}: cannot write {}", __func__, path);
        std::remove(temp.c_str());
        return true;
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        spdlog::error("{}: cannot write {}: {}", __func__, path, ec.message());
        std::remove(temp.c_str());
    }
    return true;
}
