#pragma once
// The quick (complex-layout) file of one output group, "complexLayout.bin"
// under the temporary directory: its path, the 24-byte information record the
// host gave with its first write (byte 1 the group index), the state of the
// last CRC check and the operation under way. Reads, CRC checks and size
// measurements go through the reader side of the file's gate, writes and the
// removal through the writer side; a waiting writer holds new readers back.
//
// The quick files of all groups live in one process-wide table (the free
// functions below). The table's lookups are short and thread-safe; the jobs
// and the package loader's folder swap are serialised by the quick-file lock.
// Lock order: the model mutex, then the quick-file lock, then the table;
// nothing holding the quick-file lock waits for the model mutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ReaderWriterGate.h"
#include "media/CQuickFileVersion.h"

class CQuickFile {
public:
    using Info = std::array<uint8_t, 24>;

    CQuickFile(std::string path, const Info& info);

    Info getInfo() const { return m_info; }
    // 0 not checked yet, 1 last CRC check matched, 2 it failed.
    uint8_t getFileState() const { return m_fileState.load(); }
    // 0 idle, 1 read, 2 crc, 5 write, 6 delete.
    uint8_t getCurrentOp() const { return m_currentOp.load(); }
    const std::string& getPath() const { return m_path; }
    void setFileState(uint8_t state) { m_fileState = state; }
    void setCurrentOp(uint8_t op) { m_currentOp = op; }

    // Bytes in the file; 0 when it cannot be measured or passes 32 bits.
    uint32_t getFileSize() const;
    // Bytes in the file (0 when it is missing); -1 when it cannot be examined.
    int64_t measureFileSize() const;

    // One version of the file as a read saw it: the version's size and the
    // CRC-32 of the range read. While a view is held, a write that would
    // change bytes of that version goes to a new file that replaces the old
    // one by rename: the view goes on reading the bytes its CRC covers,
    // however long its answer takes, unless the storage budget needs the
    // old version's room back (media/CQuickFileVersion.h).
    struct SReadView {
        uint32_t size = 0;
        uint32_t crc = 0;
        std::shared_ptr<CQuickFileVersion> version;
    };
    enum class ERead { Opened, OutOfRange, Failed };
    // Opens the file for reading the range and makes its view; OutOfRange
    // (the size in the view) when the range passes the end of the file.
    ERead openRange(uint32_t start, uint32_t length, SReadView& view);
    // The range's CRC-32, compared with `expected`: file state 1 when equal,
    // else 2. Gives the computed CRC.
    uint32_t crcFile(uint32_t start, uint32_t length, uint32_t expected);
    enum class EWrite { Written, PastEnd, Failed };
    // Writes the bytes at `start` of a file the host declares `total` bytes
    // long, making missing folders. A write at 0 declaring another total
    // than the file's (or into an empty file) starts the file anew; any other
    // write goes in place, and one starting past the end is refused (it would
    // leave a gap). A write that changes bytes a read view holds goes to a
    // new file renamed over this one. The file's size before the write into
    // `size`.
    EWrite write(uint32_t start, const uint8_t* data, uint32_t length, uint32_t total, int64_t& size);
    // Deletes the file when it is a regular file.
    void remove();

    // The bytes the file counts against a package's copied files
    // (storagebudget): the total the write that started it declared, raised by
    // any later write past it; a file this run did not start, its size. Kept
    // in the budget's ledger under the group of info byte 1.
    uint64_t countedBytes() const { return m_counted.load(); }
    // What the file would count once write() took that write.
    uint64_t countedAfterWrite(uint32_t start, uint32_t length, uint32_t total) const;
    // A write was refused for want of room in the package: the rest of that
    // file is refused too (its check fails) until a write at 0 starts anew.
    bool isStorageRefused() const { return m_storageRefused.load(); }
    void setStorageRefused(bool refused) { m_storageRefused = refused; }

    // Runs `work` on the reader side of the gate: copies of the file's folder
    // see no write half done.
    template <typename Work>
    void onReaderSide(Work&& work) const {
        zelvo::ReaderWriterGate::Reader reader(m_gate);
        work();
    }

private:
    uint32_t rangeCrc(uint32_t start, uint32_t length) const;
    // The file's current version while a view holds it (and it has not ended).
    std::shared_ptr<CQuickFileVersion> viewedVersion() const;
    // The write as a new file renamed over the old one: the old bytes
    // copied first unless `fresh`. Writer side of the gate.
    bool writeAside(uint32_t start, const uint8_t* data, uint32_t length, bool fresh);
    // Whether a write at 0 declaring `total` starts the file anew, for a file
    // of `size` bytes (writer side of the gate, or the quick-file lock held).
    bool startsAnew(uint32_t start, uint32_t total, int64_t size) const;
    void count(uint64_t bytes);

    const std::string m_path;
    const Info m_info;
    std::atomic<uint8_t> m_fileState{0};
    std::atomic<uint8_t> m_currentOp{0};
    mutable zelvo::ReaderWriterGate m_gate;
    // The total the write that started the file declared; 0 for a file this
    // run did not start (restored from a package): its size stands for it.
    uint32_t m_declaredSize = 0;  // writer side of the gate
    // The version the read views of the current file share, held by them
    // alone; a new version starts without one.
    // The CRC of the range checked last, while no write or removal came
    // since: a host that checks the same range again is answered without
    // reading the file again.
    struct SCheckedRange {
        bool valid = false;
        uint32_t start = 0, length = 0, crc = 0;
    };
    mutable std::mutex m_checkedMutex;
    SCheckedRange m_checked;
    mutable std::mutex m_versionMutex;
    std::weak_ptr<CQuickFileVersion> m_version;
    std::atomic<uint64_t> m_counted{0};
    std::atomic<bool> m_storageRefused{false};
};

// Largest quick file the host may declare; the file sits in RAM (the
// temporary directory) and in every parameter package.
inline constexpr uint32_t kQuickFileMaxSize = 32u * 1024 * 1024;
inline constexpr const char* kQuickFileName = "complexLayout.bin";

// <tmp>/videoProcessor/quickFile/ogComplexLayout/og<group>/complexLayout.bin
std::string getQuickFilePath(int groupIdx);

// The group's quick file, or none.
std::shared_ptr<CQuickFile> getQuickFile(int groupIdx);
// Registers a quick file for the group of info byte 1, replacing the one it had.
void createQuickFile(const std::string& path, const CQuickFile::Info& info);
// Removes the group's quick file: its file goes and the table forgets it.
// With `only` set, acts only while that is the file registered (a removal
// posted earlier spares a file registered since).
void deleteQuickFile(int groupIdx, const std::shared_ptr<CQuickFile>& only = nullptr);
// The quick-file lock: held for a whole job and around a folder swap.
std::unique_lock<std::mutex> lockQuickFileJobs();
