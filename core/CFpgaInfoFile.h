#pragma once
// The FPGA information file "/data/local/fpgainfo": the raw bytes of the first
// complete multi-part report of a run, as one JSON object
// {"fpgaInfo": [[bytes of part 0], [bytes of part 1], ...]} (parts that sent
// nothing are null). Written at most once per run. Used on the main thread
// only (the SPI interrupt callback); not thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class CFpgaInfoFile {
public:
    explicit CFpgaInfoFile(std::string fixedPath = "/data/local/fpgainfo");

    // Takes one report (byte 17 = part count, byte 18 = part index). Until the
    // file was written in this run, its bytes go into the record; the first
    // last part writes the record. True when this call wrote the file (or
    // tried: a file that cannot be opened still counts as written).
    bool addReport(const uint8_t* data, size_t size);

    bool written() const { return m_written; }

private:
    std::string m_fixedPath;
    nlohmann::json m_record;
    bool m_written = false;
};
