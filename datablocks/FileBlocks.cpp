/*
 * Builds the blocks that tell the host about files: backups found on disk, transfer progress, a
 * quick file's state, receiving-card files and the built-in typefaces. Each writer that produces a
 * block first checks the room, then clears its header or the whole block, then fills fields at
 * fixed offsets. Blocks of known length get their prefix at once; the backup and file-name lists
 * append records and set the length afterwards, stopping before it would exceed 16 bits. Device
 * state is reached through withHelper, which holds the model mutex only while its callback runs,
 * so directory scans and most of the writing happen outside it.
 */
#include "datablocks/FileBlocks.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/CConfigure.h"
#include "core/LogRateLimit.h"
#include "platform/Charset.h"
#include "core/ModelLock.h"
#include "datablocks/AnswerBlockWriter.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CRcvFileManager.h"
#include "media/CQuickFile.h"
#include "protocol/CArmToHostAnswer.h"

namespace {

constexpr uint16_t kDataBackup = 0x84;
// Backup records start at 24, earlier than the CBlockWriter::kRecordStart of 32 that the file-name
// and typeface lists use.
constexpr size_t kBackupRecordStart = 24;
constexpr size_t kBackupRecordSize = 48;
constexpr size_t kBackupNameWidth = 32;

constexpr uint16_t kImportFile = 0x78;
constexpr uint16_t kExportFile = 0x79;

constexpr uint16_t kSaveFileInfo = 0x8d;
constexpr uint16_t kSaveFileInfoLength = 39;

constexpr uint16_t kRcvFileInfo = 0x8f;
constexpr uint16_t kRcvCountLength = 100;
constexpr size_t kRcvNameRecordSize = 70;
constexpr size_t kRcvNameWidth = CRcvFileManager::kMaxNameBytes;

constexpr uint16_t kTypefaceList = 0x8e;
constexpr size_t kTypefaceRecordSize = 100;
constexpr size_t kTypefaceNameWidth = 32;
constexpr size_t kTypefaceFileWidth = 64;

// Runs f on the helper under the model mutex and returns its result by value. The plain auto
// return type drops references, so a callback that wants to hand out a member object must return a
// pointer to it.
template <class F>
auto withHelper(F&& f) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return f(*CDeviceSimulatorHelper::getInstance());
}

// Zeroes `length` bytes from `at`: the bytes no field names read as zero,
// whatever the buffer held before.
void clearBytes(CArmToHostAnswer& answer, size_t at, size_t length) {
    const std::span<uint8_t> buffer = answer.answerBuffer();
    // Returning here keeps the subtraction below from wrapping around; a length that runs past the
    // buffer is cut to what is left.
    if (at >= buffer.size()) return;
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), std::min(length, buffer.size() - at), 0);
}

struct SBackupRecord {
    std::string name;  // GB2312
    struct tm time {};
    bool timeKnown = false;
};

// The decimal index of a backup file name; false when it does not fit 32 bits.
bool parseBackupIndex(const std::string& digits, uint32_t& index) {
    // Both tests matter: an overflow sets ec, and ptr == end demands that the whole text was used.
    // "007" gives 7, while "4294967296" is refused.
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, index);
    return ec == std::errc() && ptr == end;
}

// Lays out one 48-byte record: type, index, the name from 9 up to 41, then the date and time up to
// the last byte at 47.
void writeBackupRecord(CArmToHostAnswer& answer, CBlockWriter& out, size_t at, uint8_t type, uint32_t index, const SBackupRecord& record) {
    out.u8(at, type);
    out.u32(at + 1, index);
    out.text(at + 9, kBackupNameWidth, record.name);
    if (!record.timeKnown) return;
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is sent as
    // 2024 and 1.
    out.u16(at + 41, static_cast<uint16_t>(record.time.tm_year + 1900));
    out.u8(at + 43, static_cast<uint8_t>(record.time.tm_mon + 1));
    out.u8(at + 44, static_cast<uint8_t>(record.time.tm_mday));
    out.u8(at + 45, static_cast<uint8_t>(record.time.tm_hour));
    out.u8(at + 46, static_cast<uint8_t>(record.time.tm_min));
    out.u8(at + 47, static_cast<uint8_t>(record.time.tm_sec));
}

// The reader's own file-progress record, as 0x78 and 0x79 share it.
uint32_t writeFileProgress(CArmToHostAnswer& answer, uint16_t code, uint16_t length, uint32_t recordSize,
                           bool withProcessing) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, length)) return 0;
    clearBytes(answer, 0, length);
    const tagSAnswerRequester asker = answer.getFileProgressReader();
    tagSRequesterLink reader;
    reader.descriptor = asker.descriptor;
    // The size is that of the destination, so the requester's peer array must be at least as
    // large. Descriptor and peer together select whose progress is looked up.
    std::memcpy(reader.peer, asker.peer, sizeof reader.peer);
    const tagSFileProgressInfo progress =
        withHelper([&reader](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getFileProgressInfo(reader); });
    out.prefix(code, length);
    out.u32(8, recordSize);
    out.u8(20, progress.type);
    out.u16(21, progress.transferResult);
    out.u16(23, progress.transferProgress);
    // These two fields end at byte 33, past the 25 bytes that export reserves, so only the longer
    // import form may write them.
    if (withProcessing) {
        out.u16(29, progress.processResult);
        out.u16(31, progress.processProgress);
    }
    return length;
}

struct STypeface {
    const char* displayName;  // UTF-8
    const char* fontFile;
};

// Some literals are split in two because a hex escape swallows every hex digit after it: without
// the break, the E of ExtraLight or the C of CN would become part of the escape.
const STypeface kTypefaces[] = {
    {"\xE9\xBB\x91\xE4\xBD\x93", "SourceHanSansCN-Normal.otf"},
    {"\xE9\xBB\x91\xE4\xBD\x93Light", "SourceHanSansCN-Light.otf"},
    {"\xE9\xBB\x91\xE4\xBD\x93" "ExtraLight", "SourceHanSansCN-ExtraLight.otf"},
    {"\xE9\xBB\x91\xE4\xBD\x93Medium", "SourceHanSansCN-Medium.otf"},
    {"\xE9\xBB\x91\xE4\xBD\x93Heavy", "SourceHanSansCN-Heavy.otf"},
    {"\xE5\xAE\x8B\xE4\xBD\x93", "SourceHanSerifSC-Bold.otf"},
    {"\xE5\xAE\x8B\xE4\xBD\x93Light", "SourceHanSerifSC-Light.otf"},
    {"\xE5\xAE\x8B\xE4\xBD\x93" "ExtraLight", "SourceHanSerifSC-ExtraLight.otf"},
    {"\xE5\xAE\x8B\xE4\xBD\x93Medium", "SourceHanSerifSC-Medium.otf"},
    {"\xE5\xAE\x8B\xE4\xBD\x93Heavy", "SourceHanSerifSC-Heavy.otf"},
    {"\xE5\xAE\x8B\xE4\xBD\x93SemiBold", "SourceHanSerifSC-SemiBold.otf"},
    {"Source\xC2\xA0Han\xC2\xA0Serif\xC2\xA0SC", "SourceHanSerifSC-Regular.otf"},
    {"Source\xC2\xA0Han\xC2\xA0Sans\xC2\xA0" "CN", "SourceHanSansCN-Regular.otf"},
};
constexpr size_t kTypefaceCount = sizeof kTypefaces / sizeof kTypefaces[0];
// The block's length depends on the row count, 32 + 13 * 100 = 1332, so adding a typeface means
// updating this check and the one in writeTypefaceList.
static_assert(kTypefaceCount == 13);

}  // namespace

// Reads the schedule from the model, scans the two backup folders into maps ordered by index, then
// writes automatic backups followed by manual ones. The scan touches no model data and runs
// without the mutex.
uint32_t writeDataBackup(CArmToHostAnswer& answer) {
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, kBackupRecordStart)) return 0;
    clearBytes(answer, 0, kBackupRecordStart);
    const auto [power, frequency, timeOfDay] = withHelper([](CDeviceSimulatorHelper& h) {
        const CBasicData& basic = h.getProcessorParam();
        return std::make_tuple(basic.getDataBackupPower(), basic.getDataBackupFrequency(), basic.getDataBackupTime());
    });
    // Marker and code are written singly here because the length is known only after the last
    // record; length16 supplies it at the end.
    out.u32(0, CBlockWriter::kBlockMarker);
    out.u16(4, kDataBackup);
    out.u32(8, kBackupRecordSize);
    out.u8(16, power);
    out.u8(17, frequency);
    // The low three bytes go out lowest first: 0x030201 becomes 01, 02, 03.
    out.u8(18, static_cast<uint8_t>(timeOfDay));
    out.u8(19, static_cast<uint8_t>(timeOfDay >> 8));
    out.u8(20, static_cast<uint8_t>(timeOfDay >> 16));

    namespace fs = std::filesystem;
    // Compiled once and kept for later calls. The first group is greedy, so "a_idx1_idx2.zip"
    // splits into the name "a_idx1" and the index 2.
    static const std::regex kBackupName("(.+)_idx(\\d+)\\.zip");
    std::map<uint32_t, SBackupRecord> automatic, manual;
    size_t found = 0;
    // Backups lie right inside their two folders; the rest of the backup
    // directory (the image library's files among it) is not walked.
    const fs::path backUpDir = CConfigure().getBackUpDataDir();
    for (auto [folder, list] : {std::pair{"autoBackUp", &automatic}, std::pair{"manualBackUp", &manual}}) {
        std::error_code ec;
        // With the error_code overload a missing or unreadable folder sets ec instead of throwing;
        // the loop is then skipped and the other folder is still scanned.
        fs::directory_iterator it(backUpDir / folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code typeError;
            // A failed type query also returns false, so such an entry is passed over and the scan
            // goes on. The same holds for directories.
            if (!it->is_regular_file(typeError)) continue;
            const fs::path& path = it->path();
            const std::string name = zelvo::utf8ToGb2312(path.filename().string());
            std::smatch match;
            // The pattern is matched against the converted name, since that is the form sent to
            // the host; a conversion that yields nothing drops the file.
            if (name.empty() || !std::regex_match(name, match, kBackupName)) continue;
            uint32_t index = 0;
            // An index that does not fit the record is no backup this block can name.
            if (!parseBackupIndex(match[2].str(), index)) continue;
            SBackupRecord record;
            record.name = match[1].str().substr(0, kBackupNameWidth);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
                // The time sent is the file's last access, converted to the device's local time
                // zone. If stat or the conversion fails, the backup is still listed and timeKnown
                // stays false.
                const time_t accessed = st.st_atime;
                record.timeKnown = localtime_r(&accessed, &record.time) != nullptr;
            }
            (*list)[index] = std::move(record);
            ++found;
        }
    }

    size_t end = kBackupRecordStart;
    // Appends one list at the shared end offset and returns false once a record no longer fits,
    // which tells the caller to stop.
    auto writeList = [&](const std::map<uint32_t, SBackupRecord>& list, uint8_t type) {
        for (const auto& [index, record] : list) {
            // The second test keeps the length within 16 bits: 1364 records end at 24 + 1364 * 48
            // = 65496, and one more would reach 65544.
            if (!out.fits(end, kBackupRecordSize) || end + kBackupRecordSize > 0xFFFF) return false;
            writeBackupRecord(answer, out, end, type, index, record);
            end += kBackupRecordSize;
        }
        return true;
    };
    // Manual backups follow only when every automatic one was written, so a full buffer never
    // leaves a gap in the order.
    if (writeList(automatic, 0)) writeList(manual, 1);
    // Counts the matching files found on disk, not the records written, so it can exceed what the
    // block holds.
    out.u16(12, static_cast<uint16_t>(found));
    out.length16(static_cast<uint16_t>(end));
    return static_cast<uint32_t>(end);
}

uint32_t writeImportFile(CArmToHostAnswer& answer) { return writeFileProgress(answer, kImportFile, 33, 25, true); }

uint32_t writeExportFile(CArmToHostAnswer& answer) { return writeFileProgress(answer, kExportFile, 25, 17, false); }

uint32_t writeSaveFileInfo(CArmToHostAnswer& answer) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} start...", "detect8d");
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, kSaveFileInfoLength)) return 0;
    clearBytes(answer, 0, kSaveFileInfoLength);
    out.prefix(kSaveFileInfo, kSaveFileInfoLength);
    // Holding the shared pointer keeps the file object alive until the last field is read.
    const std::shared_ptr<CQuickFile> file = answer.getSaveFile();
    // Without a file the full 39-byte block still goes out, with byte 32 left at zero; the 1
    // written there below marks that a file is present.
    if (!file) return kSaveFileInfoLength;
    const CQuickFile::Info info = file->getInfo();
    out.u8(8, info[0]);
    // Element 1 of the info is not sent, so byte 9 stays zero; elements 2 to 15 land at 10 to 23.
    out.bytes(10, info.data() + 2, 14);
    out.u8(32, 1);
    const uint8_t op = file->getCurrentOp();
    // Folds the operation into three values: 0 stays 0, 1 to 4 become 1, and anything higher
    // becomes 2.
    out.u8(33, op == 0 ? 0 : op <= 4 ? 1 : 2);
    const uint8_t state = file->getFileState();
    // The states are renumbered for the host: 2 is sent as 1, 1 as 3, and any other as 0.
    out.u8(34, state == 2 ? 0x01 : state == 1 ? 0x03 : 0x00);
    out.u32(35, file->getFileSize());
    return kSaveFileInfoLength;
}

uint32_t DetectRcvFileCntInfoAnswer(CArmToHostAnswer& answer) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "rcvfile DetectRcvFileCntInfoAnswer start");
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, kRcvCountLength)) return 0;
    clearBytes(answer, 0, kRcvCountLength);
    out.prefix(kRcvFileInfo, kRcvCountLength);
    out.u32(8, 68);
    out.u8(12, 1);
    // The mutex covers only fetching the pointer; the calls on the manager below run after it has
    // been released.
    CRcvFileManager& files = *withHelper([](CDeviceSimulatorHelper& h) { return &h.getRcvFileManager(); });
    out.u8(29, files.getImportState());
    out.u8(30, static_cast<uint8_t>(files.getImportProgress()));
    // A finished send or save reads 100 until the next one is accepted.
    out.u8(31, static_cast<uint8_t>(files.getSendProgress()));
    const uint16_t inUdisk = static_cast<uint16_t>(files.getUdiskRcvFileCount());
    // One copy of the list supplies both the count and the ids, so the two agree even if files
    // change meanwhile.
    const std::vector<uint16_t> ids = files.getRcvFileIdList();
    const uint16_t inDevice = static_cast<uint16_t>(ids.size());
    out.u16(32, inUdisk);
    out.u16(34, inDevice);
    ZELVO_LOG_LIMITED(spdlog::level::info, "{} pRcvFileCntInfo->rcvFileCntInUdisk = {},pRcvFileCntInfo->rcvFileCntInDevice = {}",
                 "DetectRcvFileCntInfoAnswer", inUdisk, inDevice);
    // From 36 to the block's end at 100 there is room for 32 two-byte ids, so kMaxDeviceFiles must
    // not exceed 32. The count at 34 is not capped by it.
    for (size_t i = 0; i < ids.size() && i < CRcvFileManager::kMaxDeviceFiles; ++i) out.u16(36 + 2 * i, ids[i]);
    ZELVO_LOG_LIMITED(spdlog::level::info, "rcvfile DetectRcvFileCntInfoAnswer end");
    return kRcvCountLength;
}

uint32_t DetectRcvFileNameInfoAnswer(CArmToHostAnswer& answer) {
    ZELVO_LOG_LIMITED(spdlog::level::info, "rcvfile DetectRcvFileNameInfoAnswer start");
    CBlockWriter out = answerBlockWriter(answer);
    if (!out.fits(0, CBlockWriter::kRecordStart)) return 0;
    clearBytes(answer, 0, CBlockWriter::kRecordStart);
    CRcvFileManager& files = *withHelper([](CDeviceSimulatorHelper& h) { return &h.getRcvFileManager(); });
    size_t end = CBlockWriter::kRecordStart;
    size_t written = 0;
    for (uint16_t id : files.getRcvFileIdList()) {
        // Keeps the end offset within the 16-bit length: 935 records end at 32 + 935 * 70 = 65482,
        // and the next would pass 65535.
        if (!out.fits(end, kRcvNameRecordSize) || end + kRcvNameRecordSize > 0xFFFF) break;
        // Declared inside the loop so that a lookup that leaves it untouched gives an empty name,
        // not the previous file's.
        std::string name;
        files.getRcvFileNameById(id, name);
        clearBytes(answer, end, kRcvNameRecordSize);
        out.u16(end, id);
        out.text(end + 6, kRcvNameWidth, name);
        end += kRcvNameRecordSize;
        ++written;
    }
    // The header is filled after the loop because length and count depend on how many records
    // fitted; files left out are not counted.
    out.prefix(kRcvFileInfo, static_cast<uint16_t>(end));
    out.u32(8, kRcvNameRecordSize);
    out.u8(12, 2);
    out.u16(13, static_cast<uint16_t>(written));
    ZELVO_LOG_LIMITED(spdlog::level::info, "rcvfile DetectRcvFileNameInfoAnswer end");
    return static_cast<uint32_t>(end);
}

// Both forms carry the code 0x8f; the host tells them apart by byte 12, which is 1 for counts and
// 2 for names. Any other kind leaves the buffer untouched.
uint32_t writeRcvFileInfo(CArmToHostAnswer& answer) {
    switch (answer.getRcvFileKind()) {
        case 1: return DetectRcvFileCntInfoAnswer(answer);
        case 2: return DetectRcvFileNameInfoAnswer(answer);
        default: return 0;
    }
}

uint32_t writeJsonFile(CArmToHostAnswer&) { return 0; }

uint32_t writeTypefaceList(CArmToHostAnswer& answer) {
    constexpr size_t kLength = CBlockWriter::kRecordStart + kTypefaceCount * kTypefaceRecordSize;
    static_assert(kLength == 1332);
    CBlockWriter out = answerBlockWriter(answer);
    // The list is sent whole or not at all, unlike the file lists above, which stop at the last
    // record that fits.
    if (!out.fits(0, kLength)) return 0;
    clearBytes(answer, 0, kLength);
    out.prefix(kTypefaceList, kLength);
    out.tableHeader(kTypefaceRecordSize, kTypefaceCount);
    size_t at = CBlockWriter::kRecordStart;
    for (const STypeface& face : kTypefaces) {
        // The stored UTF-8 name is converted to GBK for the host. Name and file take 32 + 64 = 96
        // bytes, and the last 4 of each record keep the zeros from clearBytes.
        out.text(at, kTypefaceNameWidth, zelvo::utf8ToGbk(face.displayName));
        out.text(at + kTypefaceNameWidth, kTypefaceFileWidth, face.fontFile);
        at += kTypefaceRecordSize;
    }
    return kLength;
}
