/*
 * Keeps one output group's quick file on disk and finds it again through a process-wide table.
 * Each read or CRC check enters the reader side of the gate and each write or removal the writer
 * side, so a change never runs beside them. A successful read leaves with a shared version of the
 * file, and the file itself keeps only a weak reference to it. A later write looks that version up
 * to choose between writing in place and building a replacement. Writes and removals also clear
 * the remembered CRC, and the byte count goes to the storage budget before the data is written.
 */
#include "media/CQuickFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // Declared after the gate's lock in each method, so it is destroyed first: the op byte is back
    // at 0 before the gate opens.
    CurrentOp(CQuickFile& file, uint8_t op) : m_file(file) { m_file.setCurrentOp(op); }
    ~CurrentOp() { m_file.setCurrentOp(0); }
    CurrentOp(const CurrentOp&) = delete;
    CurrentOp& operator=(const CurrentOp&) = delete;

private:
    CQuickFile& m_file;
};

// `map` guards `files`, while `jobs` is what lockQuickFileJobs() hands out. Entries are shared, so
// a file taken from the table stays usable after it is erased.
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
    // A missing or unmeasurable file counts 0. The ledger is not touched here: createQuickFile()
    // reports the figure.
    const int64_t size = zelvo::getFileSize(m_path);
    m_counted = size > 0 ? uint64_t(size) : 0;
}

void CQuickFile::count(uint64_t bytes) {
    m_counted = bytes;
    storagebudget::setFileBytes(storagebudget::EFileKind::QuickFile, m_info[1], 0, bytes);
}

// With 5000 bytes declared and 1000 written so far, a repeated write at 0 declaring 5000 goes in
// place, while one declaring 1000 starts anew. With nothing declared, the size on disk is compared
// instead.
bool CQuickFile::startsAnew(uint32_t start, uint32_t total, int64_t size) const {
    const uint64_t declared = m_declaredSize ? m_declaredSize : uint64_t(size);
    return start == 0 && (size == 0 || total != declared);
}

// Takes the same branches as write(), so the figure admitted is the one counted later. Writes that
// would fail or leave a gap keep the count; with 1000 counted, 200 bytes at 900 give 1100.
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

CQuickFile::ERead CQuickFile::openRange(uint32_t start, uint32_t length, SReadView& view) {
    zelvo::ReaderWriterGate::Reader reader(m_gate);
    CurrentOp op(*this, 1);
    std::shared_ptr<CQuickFileVersion> version;
    {
        // Made and published at once: a write never misses a view.
        std::lock_guard<std::mutex> lock(m_versionMutex);
        // The weak reference yields a version only while some view still holds it; otherwise the
        // path is opened again.
        version = m_version.lock();
        if (!version || version->hasEnded()) {
            const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return ERead::Failed;
            struct stat st {};
            // Opening read-only succeeds on a directory too, so the type is checked on the
            // descriptor, which is the very file that will be read.
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                return ERead::Failed;
            }
            version = std::make_shared<CQuickFileVersion>(fd, m_path);
            m_version = version;
        }
    }
    // The size of the very version read.
    const int64_t size = version->size();
    if (size < 0 || size > INT64_C(0xFFFFFFFF)) return ERead::Failed;
    view.size = static_cast<uint32_t>(size);
    // Added in 64 bits: start 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass.
    if (uint64_t(start) + length > view.size) return ERead::OutOfRange;
    // In bounded pieces: a range of any size costs one small buffer.
    std::vector<uint8_t> piece(std::min<uint32_t>(length, 64 * 1024));
    uint32_t state = 0;
    // Starts the running state that the loop carries from piece to piece. For length 0 the loop is
    // skipped and this result is the answer.
    uint32_t crc = zelvo::crc32Calc(state, nullptr, 0, true);
    for (uint32_t done = 0; done < length;) {
        // A length of 150000 is read as 65536, 65536 and 18928 bytes.
        const size_t n = std::min<size_t>(piece.size(), length - done);
        if (!version->readAt(uint64_t(start) + done, piece.data(), n)) return ERead::Failed;
        crc = zelvo::crc32Calc(state, piece.data(), n, false);
        done += static_cast<uint32_t>(n);
    }
    view.version = std::move(version);
    view.crc = crc;
    return ERead::Opened;
}

// The returned pointer keeps the version alive for the caller, even if its last view ends
// meanwhile.
std::shared_ptr<CQuickFileVersion> CQuickFile::viewedVersion() const {
    std::lock_guard<std::mutex> lock(m_versionMutex);
    std::shared_ptr<CQuickFileVersion> version = m_version.lock();
    return version && !version->hasEnded() ? version : nullptr;
}

// The new content is finished under the side name before the rename, so a failed copy or write
// leaves the current file as it was.
bool CQuickFile::writeAside(uint32_t start, const uint8_t* data, uint32_t length, bool fresh) {
    const std::string next = m_path + ".next";
    const bool written = fresh ? zelvo::writeFileAt(next, data, length, 0)
                               : zelvo::copyRegularFile(m_path, next) &&
                                     zelvo::writeFileInPlace(next, data, length, start);
    if (!written || !zelvo::renameFile(next, m_path)) {
        zelvo::removeRegularFile(next);
        return false;
    }
    // The views keep the old version; the new one has none yet.
    std::lock_guard<std::mutex> lock(m_versionMutex);
    // Without this, openRange() would give new reads the old bytes for as long as an old view
    // lives.
    m_version.reset();
    return true;
}

uint32_t CQuickFile::rangeCrc(uint32_t start, uint32_t length) const {
    std::ifstream in(m_path, std::ios::binary);
    return zelvo::calcStreamRangeCrc32(in, start, uint64_t(start) + length);
}

// The CRC is remembered, not the verdict: the same range checked with another `expected` is
// compared afresh without reading the file.
uint32_t CQuickFile::crcFile(uint32_t start, uint32_t length, uint32_t expected) {
    uint32_t crc = 0;
    {
        zelvo::ReaderWriterGate::Reader reader(m_gate);
        CurrentOp op(*this, 2);
        // Held through the calculation, so of two simultaneous checks of one range the second
        // finds the first one's result.
        std::lock_guard<std::mutex> checked(m_checkedMutex);
        if (m_checked.valid && m_checked.start == start && m_checked.length == length) {
            crc = m_checked.crc;
        } else {
            crc = rangeCrc(start, length);
            m_checked = {true, start, length, crc};
        }
    }
    setFileState(crc == expected ? 1 : 2);
    return crc;
}

CQuickFile::EWrite CQuickFile::write(uint32_t start, const uint8_t* data, uint32_t length, uint32_t total,
                                     int64_t& size) {
    zelvo::ReaderWriterGate::Writer writer(m_gate);
    CurrentOp op(*this, 5);
    {
        std::lock_guard<std::mutex> checked(m_checkedMutex);
        // Cleared before anything can fail, because even a failed write may have changed some
        // bytes.
        m_checked = {};
    }
    size = zelvo::getFileSize(m_path);
    if (size < 0) return EWrite::Failed;
    const bool anew = startsAnew(start, total, size);
    if (!anew && start > uint64_t(size)) return EWrite::PastEnd;
    // Counted before the bytes land: a save meanwhile never holds more than
    // the budget saw.
    count(anew ? std::max<uint64_t>(total, length) : std::max<uint64_t>(m_counted.load(), uint64_t(start) + length));
    // Bytes appended change nothing a view reads; any other change of a
    // viewed version is made on a new file, the old one lent to its views
    // while the budget has room for it.
    const std::shared_ptr<CQuickFileVersion> viewed = viewedVersion();
    // leave() is asked last, only when viewed bytes would change. In a viewed file of 1000 bytes,
    // a write at 1000 appends in place and one at 900 goes aside; if leave() declines, that one
    // goes in place too.
    const bool aside = viewed && (anew ? size > 0 : start < uint64_t(size)) && viewed->leave(uint64_t(size));
    bool written = false;
    if (aside) {
        written = writeAside(anew ? 0 : start, data, length, anew);
        // The path still holds the viewed version, so its leaving is taken back.
        if (!written) viewed->stay();
    } else {
        written = anew ? zelvo::writeFileAt(m_path, data, length, 0)
                       : zelvo::writeFileInPlace(m_path, data, length, start);
    }
    if (!written) return EWrite::Failed;
    // Set only after success: a failed start leaves the earlier total for the next write at 0 to
    // be compared with.
    if (anew) m_declaredSize = total;
    return EWrite::Written;
}

void CQuickFile::remove() {
    zelvo::ReaderWriterGate::Writer writer(m_gate);
    {
        std::lock_guard<std::mutex> checked(m_checkedMutex);
        m_checked = {};
    }
    CurrentOp op(*this, 6);
    // Answers under way keep reading what they began: the bytes are theirs.
    const std::shared_ptr<CQuickFileVersion> viewed = viewedVersion();
    // Measured before the removal, while the path still leads to the bytes the views hold.
    const int64_t size = zelvo::getFileSize(m_path);
    if (viewed && size > 0) viewed->leave(uint64_t(size));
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

// Replacing an entry only drops the table's reference; the old object's remove() is not called, so
// nothing on disk is deleted here.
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
        // Moved out so that remove(), which may wait for readers at the gate, runs without the
        // table's mutex and lookups of other groups go on.
        file = std::move(it->second);
        t.files.erase(it);
    }
    storagebudget::setFileBytes(storagebudget::EFileKind::QuickFile, static_cast<uint8_t>(groupIdx), 0, 0);
    file->remove();
}

// The caller owns the lock and frees it by destroying the result. The mutex is not recursive, so a
// thread holding it must not ask again.
std::unique_lock<std::mutex> lockQuickFileJobs() { return std::unique_lock<std::mutex>(table().jobs); }
