#pragma once
// The quick (complex-layout) file of one output group: its path, the 24-byte
// information record the host gave with its first write, the state of the
// last CRC check and the operation under way. The data-block writers read it
// through these getters; the file size is measured on the reader side of the
// file's gate, so a writer never changes the file under a reader.
// Thread-safe.
#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

class CQuickFile {
public:
    using Info = std::array<uint8_t, 24>;

    CQuickFile(std::string path, const Info& info);

    Info getInfo() const { return m_info; }
    // 0 not checked yet, 1 last CRC check matched, 2 it failed.
    uint8_t getFileState() const { return m_fileState.load(); }
    // 0 idle, 1 read, 2 crc, 5 write, 6 delete.
    uint8_t getCurrentOp() const { return m_currentOp.load(); }
    // Bytes in the file; 0 when it cannot be measured.
    uint32_t getFileSize() const;
    const std::string& getPath() const { return m_path; }

    void setFileState(uint8_t state) { m_fileState = state; }
    void setCurrentOp(uint8_t op) { m_currentOp = op; }

private:
    const std::string m_path;
    const Info m_info;
    std::atomic<uint8_t> m_fileState{0};
    std::atomic<uint8_t> m_currentOp{0};
    mutable std::shared_mutex m_gate;
};
