#include "media/CQuickFile.h"

#include <fstream>
#include <map>

#include "core/CConfigure.h"
#include "core/Crc32.h"
#include "core/FileUtils.h"

namespace {

// The op byte for the time of one operation.
class CurrentOp {
public:
    CurrentOp(CQuickFile& file, uint8_t op) : m_file(file) { m_file.setCurrentOp(op); }
    ~CurrentOp() { m_file.setCurrentOp(0); }
    CurrentOp(const CurrentOp&) = delete;
    CurrentOp& operator=(const CurrentOp&) = delete;

private:
    CQuickFile& m_file;
};

struct QuickFileTable {
    std::mutex jobs;
    std::mutex map;
    std::map<int, std::shared_ptr<CQuickFile>> files;
};

QuickFileTable& table() {
    // Never destroyed: jobs may still run while the process exits.
    static QuickFileTable* t = new QuickFileTable();
    return *t;
}

}  // namespace

CQuickFile::CQuickFile(std::string path, const Info& info) : m_path(std::move(path)), m_info(info) {}

uint32_t CQuickFile::getFileSize() const {
    const int64_t size = measureFileSize();
    return size > 0 && size <= INT64_C(0xFFFFFFFF) ? static_cast<uint32_t>(size) : 0;
}

int64_t CQuickFile::measureFileSize() const {
    zelvo::ReaderWriterGate::Reader reader(m_gate);
    return zelvo::getFileSize(m_path);
}

bool CQuickFile::read(uint32_t start, uint32_t length, uint8_t* data, uint32_t& crc) {
    zelvo::ReaderWriterGate::Reader reader(m_gate);
    CurrentOp op(*this, 1);
    if (!zelvo::readFileRange(m_path, data, length, start)) return false;
    // The CRC of the bytes answered, read once.
    uint32_t state = 0;
    crc = zelvo::crc32Calc(state, data, length, true);
    return true;
}

uint32_t CQuickFile::rangeCrc(uint32_t start, uint32_t length) const {
    std::ifstream in(m_path, std::ios::binary);
    return zelvo::calcStreamRangeCrc32(in, start, uint64_t(start) + length);
}

uint32_t CQuickFile::crcFile(uint32_t start, uint32_t length, uint32_t expected) {
    uint32_t crc = 0;
    {
        zelvo::ReaderWriterGate::Reader reader(m_gate);
        CurrentOp op(*this, 2);
        crc = rangeCrc(start, length);
    }
    setFileState(crc == expected ? 1 : 2);
    return crc;
}

bool CQuickFile::write(uint32_t start, const uint8_t* data, uint32_t length) {
    zelvo::ReaderWriterGate::Writer writer(m_gate);
    CurrentOp op(*this, 5);
    return zelvo::writeFileAt(m_path, data, length, start);
}

void CQuickFile::remove() {
    zelvo::ReaderWriterGate::Writer writer(m_gate);
    CurrentOp op(*this, 6);
    zelvo::removeRegularFile(m_path);
}

std::string getQuickFilePath(int groupIdx) {
    return CConfigure().getTmpDir() + "/videoProcessor/quickFile/ogComplexLayout/og" + std::to_string(groupIdx) + "/" +
           kQuickFileName;
}

std::shared_ptr<CQuickFile> getQuickFile(int groupIdx) {
    QuickFileTable& t = table();
    std::lock_guard<std::mutex> lock(t.map);
    auto it = t.files.find(groupIdx);
    return it == t.files.end() ? nullptr : it->second;
}

void createQuickFile(const std::string& path, const CQuickFile::Info& info) {
    auto file = std::make_shared<CQuickFile>(path, info);
    QuickFileTable& t = table();
    std::lock_guard<std::mutex> lock(t.map);
    t.files[info[1]] = std::move(file);
}

void deleteQuickFile(int groupIdx, const std::shared_ptr<CQuickFile>& only) {
    std::shared_ptr<CQuickFile> file;
    {
        QuickFileTable& t = table();
        std::lock_guard<std::mutex> lock(t.map);
        auto it = t.files.find(groupIdx);
        if (it == t.files.end() || (only && it->second != only)) return;
        file = std::move(it->second);
        t.files.erase(it);
    }
    file->remove();
}

std::unique_lock<std::mutex> lockQuickFileJobs() { return std::unique_lock<std::mutex>(table().jobs); }
