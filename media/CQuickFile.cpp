#include "media/CQuickFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <vector>

#include "core/CConfigure.h"
#include "core/Crc32.h"
#include "core/FileUtils.h"
#include "device/StorageBudget.h"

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

CQuickFile::CQuickFile(std::string path, const Info& info) : m_path(std::move(path)), m_info(info) {
    const int64_t size = zelvo::getFileSize(m_path);
    m_counted = size > 0 ? uint64_t(size) : 0;
}

void CQuickFile::count(uint64_t bytes) {
    m_counted = bytes;
    storagebudget::setFileBytes(storagebudget::EFileKind::QuickFile, m_info[1], 0, bytes);
}

bool CQuickFile::startsAnew(uint32_t start, uint32_t total, int64_t size) const {
    const uint64_t declared = m_declaredSize ? m_declaredSize : uint64_t(size);
    return start == 0 && (size == 0 || total != declared);
}

uint64_t CQuickFile::countedAfterWrite(uint32_t start, uint32_t length, uint32_t total) const {
    const int64_t size = zelvo::getFileSize(m_path);
    if (size < 0) return m_counted.load();
    if (startsAnew(start, total, size)) return std::max<uint64_t>(total, length);
    if (start > uint64_t(size)) return m_counted.load();
    return std::max<uint64_t>(m_counted.load(), uint64_t(start) + length);
}

uint32_t CQuickFile::getFileSize() const {
    const int64_t size = measureFileSize();
    return size > 0 && size <= INT64_C(0xFFFFFFFF) ? static_cast<uint32_t>(size) : 0;
}

int64_t CQuickFile::measureFileSize() const {
    zelvo::ReaderWriterGate::Reader reader(m_gate);
    return zelvo::getFileSize(m_path);
}

int CQuickFile::openRange(uint32_t start, uint32_t length, uint32_t& crc) {
    zelvo::ReaderWriterGate::Reader reader(m_gate);
    CurrentOp op(*this, 1);
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // In bounded pieces: a range of any size costs one small buffer.
    std::vector<uint8_t> piece(std::min<uint32_t>(length, 64 * 1024));
    uint32_t state = 0;
    crc = zelvo::crc32Calc(state, nullptr, 0, true);
    for (uint32_t done = 0; done < length;) {
        const size_t size = std::min<size_t>(piece.size(), length - done);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, piece.data() + got, size - got, static_cast<off_t>(uint64_t(start) + done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.begin() + static_cast<std::ptrdiff_t>(size), 0);
        crc = zelvo::crc32Calc(state, piece.data(), size, false);
        done += static_cast<uint32_t>(size);
    }
    return fd;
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

CQuickFile::EWrite CQuickFile::write(uint32_t start, const uint8_t* data, uint32_t length, uint32_t total,
                                     int64_t& size) {
    zelvo::ReaderWriterGate::Writer writer(m_gate);
    CurrentOp op(*this, 5);
    size = zelvo::getFileSize(m_path);
    if (size < 0) return EWrite::Failed;
    if (startsAnew(start, total, size)) {
        // Counted before the bytes land: a save meanwhile never holds more
        // than the budget saw.
        count(std::max<uint64_t>(total, length));
        if (!zelvo::writeFileAt(m_path, data, length, 0)) return EWrite::Failed;
        m_declaredSize = total;
        return EWrite::Written;
    }
    if (start > uint64_t(size)) return EWrite::PastEnd;
    count(std::max<uint64_t>(m_counted.load(), uint64_t(start) + length));
    return zelvo::writeFileInPlace(m_path, data, length, start) ? EWrite::Written : EWrite::Failed;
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
    storagebudget::setFileBytes(storagebudget::EFileKind::QuickFile, info[1], 0, file->countedBytes());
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
    storagebudget::setFileBytes(storagebudget::EFileKind::QuickFile, static_cast<uint8_t>(groupIdx), 0, 0);
    file->remove();
}

std::unique_lock<std::mutex> lockQuickFileJobs() { return std::unique_lock<std::mutex>(table().jobs); }
