#include "tests/support/JobPairs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/FileUtils.h"
#include "device/CRcvFileManager.h"
#include "platform/EmulatedFlashChip.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/BackupPackages.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UpgradeHost.h"

namespace jobpairs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<SRigKind> kRigKinds = {
    {EJobKind::BackupImport},
    {EJobKind::FirmwareImport},
    {EJobKind::LogoImport},
    {EJobKind::UDiskImport},
    {EJobKind::Restore},
    {EJobKind::ManualBackup},
    // The host sets a schedule due in a few seconds.
    {EJobKind::AutoBackup},
    {EJobKind::Export},
    {EJobKind::ChipUpgrade},
    {EJobKind::RcvImport},
    {EJobKind::RcvSend},
    {EJobKind::RcvSave},
    {EJobKind::RcvDelete},
    {EJobKind::BackupRename},
    {EJobKind::BackupDelete},
    // Of the base picture: the next picture under its name, or its thumbnail.
    {EJobKind::PictureUpload},
    {EJobKind::ThumbnailRead},
    // The staged logo to the emulated front panel.
    {EJobKind::FrontPanelUpgrade},
    {EJobKind::StartupLoad, true},
};

namespace {

constexpr const char* kBase = "PairBase";
constexpr const char* kImported = "PairImported";
constexpr const char* kStored = "PairStored";

// The firmware the staged-files jobs race on: the main board's FPGA as a
// flash chip of its image's size; the old package staged before each run,
// the next one imported in it, from the web folder or the U disk. The next
// one carries a block for a board the chassis lacks, so that its copy and
// check last long enough for the other job to come inside them.
constexpr uint32_t kImageSize = 128u << 10;
constexpr uint32_t kChipAddress = 0x20000;
constexpr uint64_t kPaddingSize = 4u << 20;
const zelvotest::UpgradeChipKey kFpga{0xF0, 0xF0, 1, 0};
constexpr uint8_t kChipRunning = 255;
// The front-panel logos: small 24-bit pictures, stored bottom-up as a
// paint program saves them, each a picture of its own (a panel run writes
// a page of the picture every few milliseconds). The
// panel's flash holds the picture a run wrote at its logo's address: a
// 16-byte head (width and height) and the rows top first, two bytes a
// pixel (RGB565, the high byte first).
constexpr int32_t kLogoWidth = 160;
constexpr int32_t kLogoHeight = 120;
constexpr uint32_t kPanelLogoAddress = 0x00500000;
constexpr size_t kPanelLogoHead = 16;

uint32_t logoColour(bool next, uint32_t x, uint32_t fromTop) {
    return next ? (x * 255 / kLogoWidth) << 16 | 0x40 << 8 | (fromTop * 255 / kLogoHeight)
                : (fromTop * 255 / kLogoHeight) << 16 | (x * 255 / kLogoWidth) << 8 | 0xC0;
}

Bytes logoBmp(bool next) {
    zelvotest::BmpSpec spec;
    spec.width = kLogoWidth;
    spec.height = kLogoHeight;
    const size_t stride = (static_cast<size_t>(kLogoWidth) * 3 + 3) / 4 * 4;
    spec.pixels.assign(stride * kLogoHeight, 0);
    for (uint32_t stored = 0; stored < uint32_t(kLogoHeight); ++stored)
        for (uint32_t x = 0; x < uint32_t(kLogoWidth); ++x) {
            const uint32_t c = logoColour(next, x, kLogoHeight - 1 - stored);
            uint8_t* p = &spec.pixels[stride * stored + 3 * x];
            p[0] = static_cast<uint8_t>(c);  // blue, green, red
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
        }
    return zelvotest::bmpBytes(spec);
}

Bytes panelLogo(bool next) {
    Bytes image(kPanelLogoHead, 0);
    image[4] = uint8_t(kLogoWidth);
    image[5] = uint8_t(kLogoWidth >> 8);
    image[6] = uint8_t(kLogoHeight);
    image[7] = uint8_t(kLogoHeight >> 8);
    for (uint32_t y = 0; y < uint32_t(kLogoHeight); ++y)
        for (uint32_t x = 0; x < uint32_t(kLogoWidth); ++x)
            for (uint8_t b : zelvotest::rgb565(logoColour(next, x, y))) image.push_back(b);
    return image;
}
// The U disk's receiving-card files: one the cards are sent and saved
// from, one a delete takes, and a big one that makes an import last.
constexpr const char* kRcvJobFile = "job.rcvcmd";
constexpr const char* kRcvGoneFile = "gone.rcvcmd";
constexpr size_t kRcvBigSize = 2u << 20;
// The image library's base picture (id 1 on the fresh root) and the next
// picture a pair's upload puts under its name.
constexpr const char* kPictureName = "base.png";
constexpr uint32_t kPictureId = 1;
constexpr uint8_t kPictureOperation = 12;  // the upload's type in block 0x78

bool isRcvKind(EJobKind kind) { return jobKind(kind).command >> 8 == 0x0086; }

// Block 0x8f kind 1: the receiving-card jobs' counts.
struct SRcvCounts {
    int importState = -1, importProgress = -1, sendProgress = -1;
};
SRcvCounts rcvCounts(const Bytes& counts) {
    if (counts.size() != 100) return {};
    return {counts[29], counts[30], counts[31]};
}

// The device's receiving-card files (block 0x8f kind 2): id and name.
std::vector<std::pair<int, std::string>> rcvFilesOf(const Bytes& block) {
    std::vector<std::pair<int, std::string>> files;
    if (block.size() < 32) return files;
    const size_t count = block[13] | block[14] << 8;
    for (size_t i = 0; i < count && 32 + 70 * (i + 1) <= block.size(); ++i) {
        const char* field = reinterpret_cast<const char*>(block.data() + 32 + 70 * i + 6);
        files.emplace_back(block[32 + 70 * i] | block[33 + 70 * i] << 8, std::string(field, strnlen(field, 64)));
    }
    return files;
}
constexpr uint8_t kUDiskImportFailed = 10;  // block 0x6e byte 14

Bytes hostCommand(uint16_t mainType, uint8_t subCmd, const Bytes& payload, uint16_t serial) {
    hostframes::Header header;
    header.mainType = mainType;
    header.subCmd = subCmd;
    header.flags = 0x04;  // answer asked
    header.serial = serial;
    return hostframes::frame(header, payload);
}

int answerResult(const Bytes& got, const Bytes& request) {
    const Bytes answer = zelvotest::immediateAnswerTo(got, request);
    return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
}

// Taken: answered done, or not answered (the backup thread does not answer
// the requests it takes).
bool accepted(int answer) { return answer == 0 || answer == -1; }

bool busyFlag(const Bytes& basic, int id) { return basic.size() >= 252 && (basic[248 + id / 8] >> (id % 8)) & 1; }

uint32_t le(const Bytes& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// A host's read of picture `id`'s thumbnail of type 2 (block 0x0cb1), as a
// block read that asks for no immediate answer.
Bytes thumbnailRead(uint32_t id, uint16_t serial) {
    Bytes request(30, 0);
    request[6] = 0xB1;
    request[7] = 0x0C;
    request[25] = 2;
    for (int i = 0; i < 4; ++i) request[26 + i] = static_cast<uint8_t>(id >> (8 * i));
    hostframes::Header header;
    header.mainType = 0x0001;
    header.subCmd = 0x00;
    header.flags = 0;
    header.serial = serial;
    return hostframes::frame(header, request);
}

// The thumbnail record of the read `serial` within `bytes` (its answer
// parts in order), or empty while not whole.
Bytes thumbnailIn(const Bytes& bytes, uint16_t serial) {
    Bytes record;
    size_t parts = 0;
    for (size_t at = 0; at + 26 <= bytes.size();) {
        const size_t length = le(bytes, at + 3, 2);
        if (length < 5 || at + length > bytes.size()) break;
        const uint8_t* f = bytes.data() + at;
        if (f[0] == 0xF9 && f[1] == 0x00 && f[2] == 0x01 && length >= 26 && le(bytes, at + 16, 2) == serial &&
            le(bytes, at + 14, 2) == parts) {
            record.insert(record.end(), f + 26, f + length);
            if (++parts == le(bytes, at + 12, 2)) return record;
        }
        at += length;
    }
    return {};
}

unsigned statesOf(EJobKind kind) { return jobKind(kind).states; }

// The idx of a stored backup's file name ("<name>_idx<idx>.zip"); -1 if none.
int idxOf(const std::string& file) {
    const size_t at = file.rfind("_idx");
    if (at == std::string::npos || !file.ends_with(".zip")) return -1;
    return std::atoi(file.c_str() + at + 4);
}

std::vector<std::string> sortedFiles(const std::string& dir) {
    std::vector<std::string> files = zelvo::listRegularFiles(dir);
    std::sort(files.begin(), files.end());
    return files;
}

zelvotest::FwChipImage fpgaImage(uint16_t version, uint8_t mask) {
    zelvotest::FwChipImage chip;
    chip.boardType = kFpga.boardType;
    chip.chipTypeCode = 1;  // class 1
    chip.versionMajor = version;
    chip.data.resize(kImageSize);
    for (uint32_t i = 0; i < kImageSize; ++i)
        chip.data[i] = static_cast<uint8_t>(zelvotest::FwPackageBuilder::patternByte(i) ^ mask);
    return chip;
}

Bytes fileTail(const std::string& path, uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - 4));
    Bytes trailer(4);
    in.read(reinterpret_cast<char*>(trailer.data()), 4);
    return in.gcount() == 4 ? trailer : Bytes();
}

// The numbers of a record as recordOf() prints it.
std::vector<int> recordFields(const std::string& record) {
    std::vector<int> fields;
    for (size_t at = 0; at < record.size();) {
        if (!std::isdigit(static_cast<unsigned char>(record[at]))) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < record.size() && std::isdigit(static_cast<unsigned char>(record[end]))) ++end;
        fields.push_back(std::atoi(record.c_str() + at));
        at = end;
    }
    return fields;
}

// The host's record tells its job done.
bool toldDone(EJobKind kind, const std::string& record) {
    const std::vector<int> f = recordFields(record);
    switch (kind) {
        case EJobKind::BackupImport:
        case EJobKind::Export: return f.size() >= 3 && f[0] == 4 && f[1] == 0 && f[2] == 10000;
        case EJobKind::FirmwareImport: return f.size() >= 4 && f[0] == 0 && f[1] == 0 && f[3] == 0;
        case EJobKind::LogoImport: return f.size() >= 2 && f[0] == 2 && f[1] == 0;
        case EJobKind::UDiskImport: return record == "status 1";
        case EJobKind::ChipUpgrade: return record == "chip 0";
        case EJobKind::FrontPanelUpgrade: return record == "panel 8 27100000";
        case EJobKind::PictureUpload: return f.size() >= 4 && f[0] == kPictureOperation && f[1] == 0 && f[3] == 0;
        default: return false;
    }
}

// The host's record tells its job failed (refused when the other ran), or
// for a job that answers nothing of its own, its answer, busy, tells it
// (the record is that of the job under way).
bool toldFailed(EJobKind kind, const std::string& record, bool answeredBusy) {
    const std::vector<int> f = recordFields(record);
    switch (kind) {
        case EJobKind::BackupImport:
        case EJobKind::Export:
        case EJobKind::FirmwareImport:
        case EJobKind::LogoImport: {
            if (f.size() >= 2 && f[1] == 14) return true;
            // Answered busy, a job writes no record: its host reads none
            // (a fresh service's) or another job's of its own.
            const int operation = kind == EJobKind::FirmwareImport ? 0 : kind == EJobKind::LogoImport ? 2 : 4;
            const bool none = std::all_of(f.begin(), f.end(), [](int v) { return v == 0; });
            return answeredBusy && (none || f.empty() || f[0] != operation);
        }
        case EJobKind::UDiskImport:
            return answeredBusy || record == "status " + std::to_string(kUDiskImportFailed);
        case EJobKind::ChipUpgrade:
        case EJobKind::FrontPanelUpgrade:
        // Refused at its notice, an upload has no record of its own: its
        // host reads the one begun last.
        case EJobKind::PictureUpload: return answeredBusy;
        case EJobKind::ThumbnailRead: return answeredBusy || record == "no thumbnail";
        // The device's one record of its receiving-card jobs: answered busy,
        // the job's host reads no import of its own running there.
        case EJobKind::RcvImport:
        case EJobKind::RcvSend:
        case EJobKind::RcvSave:
        case EJobKind::RcvDelete: return record.empty() || (answeredBusy && record.find("(255") == std::string::npos);
        default: return record.empty();
    }
}

// A job accepted at its command and refused in its record: a U-disk
// import (it answers nothing of its own), or an import or export told
// failed there (a logo import finds the front panel's run reading the
// staged logo).
bool refusedInRecord(EJobKind kind, const std::string& record) {
    switch (kind) {
        case EJobKind::UDiskImport:
        case EJobKind::BackupImport:
        case EJobKind::FirmwareImport:
        case EJobKind::LogoImport:
        case EJobKind::Export: return toldFailed(kind, record, false);
        default: return false;
    }
}

// The kinds whose runs start from the old package and logo staged and the
// chip erased: those on the staged files, and the front-panel upgrade that
// reads the staged logo.
bool touchesStaged(EJobKind kind) {
    return (statesOf(kind) & JobState_StagedFiles) != 0 || kind == EJobKind::FrontPanelUpgrade;
}

std::optional<EJobKind> kindNamed(const std::string& name) {
    for (const SJobKind& k : kJobKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

}  // namespace

uint16_t senderRecordBlock(EJobKind kind) {
    switch (kind) {
        case EJobKind::BackupImport:
        case EJobKind::FirmwareImport:
        case EJobKind::LogoImport:
        case EJobKind::PictureUpload: return 0x78;
        case EJobKind::Export: return 0x79;
        case EJobKind::UDiskImport:
        case EJobKind::Restore:
        case EJobKind::ManualBackup:
        case EJobKind::AutoBackup:
        case EJobKind::ChipUpgrade:
        case EJobKind::RcvImport:
        case EJobKind::RcvSend:
        case EJobKind::RcvSave:
        case EJobKind::RcvDelete:
        case EJobKind::BackupRename:
        case EJobKind::BackupDelete:
        case EJobKind::ThumbnailRead:
        case EJobKind::FrontPanelUpgrade:
        case EJobKind::StartupLoad: return 0;
    }
    return 0;
}

Bytes pictureUploadWrite(const std::string& name, const Bytes& file, uint16_t& serial, std::optional<uint32_t> crc) {
    auto le32 = [](Bytes& p, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    Bytes notice(56, 0);
    notice[8] = 1;
    le32(notice, 12, static_cast<uint32_t>(file.size()));
    std::memcpy(notice.data() + 24, name.data(), std::min<size_t>(name.size(), 32));
    Bytes write = hostCommand(0x001d, 0x01, notice, ++serial);
    auto piece = [&](uint32_t offset, const Bytes& data, uint8_t last) {
        Bytes p(16, 0);
        p[4] = last;
        le32(p, 8, offset);
        le32(p, 12, static_cast<uint32_t>(data.size()));
        p.insert(p.end(), data.begin(), data.end());
        hostframes::Header header;
        header.mainType = 0x001d;
        header.subCmd = 0x02;
        header.flags = 0;
        header.serial = ++serial;
        const Bytes f = hostframes::frame(header, p);
        write.insert(write.end(), f.begin(), f.end());
    };
    for (size_t at = 0; at < file.size(); at += 1000)
        piece(static_cast<uint32_t>(at), Bytes(file.begin() + long(at), file.begin() + long(std::min(file.size(), at + 1000))), 0);
    Bytes sum(4);
    le32(sum, 0, crc ? *crc : zelvotest::zlibCrc(file));
    piece(0, sum, 1);
    return write;
}

std::vector<EJobKind> pairKinds() {
    std::vector<EJobKind> kinds;
    for (const SRigKind& k : kRigKinds) kinds.push_back(k.kind);
    return kinds;
}

bool firstOnly(EJobKind kind) {
    for (const SRigKind& k : kRigKinds)
        if (k.kind == kind) return k.firstOnly;
    return false;
}

std::string SPair::text() const {
    return std::string(jobKind(first).name) + "," + jobKind(second).name + "," + std::to_string(offsetMs) +
           (behind ? ",behind" : "");
}

std::optional<SPair> SPair::parse(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (parts.size() < 3) return std::nullopt;
    const auto first = kindNamed(parts[0]), second = kindNamed(parts[1]);
    const std::vector<EJobKind> known = pairKinds();
    // Only kinds a pair starts: the others have no starter here.
    for (const auto& kind : {first, second})
        if (!kind || std::find(known.begin(), known.end(), *kind) == known.end()) return std::nullopt;
    if (firstOnly(*second)) return std::nullopt;
    SPair pair{*first, *second, std::atoi(parts[2].c_str()), parts.size() > 3 && parts[3] == "behind"};
    return pair;
}

std::optional<std::vector<SPair>> SPair::parseList(const std::string& text) {
    std::vector<SPair> pairs;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ';');) {
        auto pair = parse(part);
        if (!pair) return std::nullopt;
        pairs.push_back(*pair);
    }
    if (pairs.empty()) return std::nullopt;
    return pairs;
}

static std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += " " + n;
    return s;
}

std::string SEndState::text() const {
    std::string s = "group 0 \"" + group + "\"; backups [";
    for (const auto& b : backups) s += " " + b;
    s += " ]; exported [";
    for (const auto& e : exported) s += " " + e;
    s += std::string(" ]; package ") + (packageLeft ? "left" : "taken");
    s += "; staged " + staged + "; flash " + flash + "; logo " + logo + "; panel " + panel + "; receiving-card files [" + joined(rcvFiles) + " ]" + "; chip list v" + std::to_string(offered);
    s += "; pictures [" + joined(pictures) + " ]; automatic backups [" + joined(autoBackups) + " ]";
    for (int h = 0; h < 2; ++h)
        if (!records[h].empty()) s += "; host " + std::to_string(h) + " reads " + records[h];
    return s;
}

struct Rig::SRun {
    size_t mark = 0;
    EJobKind kinds[2] = {};
    bool started[2] = {false, false};
    int answers[2] = {-1, -1};
    Clock::time_point sent[2];
    Bytes requests[2], got[2];  // what each host sent, and what came back for it
    int idx = -1;  // the stored backup's
    bool placed = false;
    bool placedFirmware = false;
    bool placedLogo = false;
    bool released = false;  // a held start let go on to its load
    int rcvIds[2] = {-1, -1};  // the device's receiving-card files sent or saved, and deleted
    std::string heard[2];      // a thumbnail read's record as its host heard it
    // The log since `mark` of the service a start-up load's restart ended
    // (a job that ran before it took its turn there); `mark` then counts in
    // the new service's log.
    std::string endedLog;
};

Rig::Rig() = default;
Rig::~Rig() = default;

bool Rig::start() {
    m_service = std::make_unique<zelvotest::RestartableService>();
    const std::string root = m_service->root().path();
    // The main board's FPGA as a flash chip of the image's size, the two
    // firmware packages, and a U disk offering the next one.
    platform::SFlashChipConfig fpga;
    fpga.slot = kFpga.slot;
    fpga.boardType = kFpga.boardType;
    fpga.size = kImageSize;
    fpga.address = kChipAddress;
    fs::create_directories(root + "/platform");
    // The front panel's flash as the default chassis has it: the panel's
    // logo runs write there.
    platform::SFlashChipConfig panel;
    panel.slot = 0xF8;
    panel.boardType = 0xF8;
    panel.chipClass = 2;
    panel.size = 0x01000000;
    std::ofstream(root + "/platform/chassis.json")
        << nlohmann::json{{"flashChips",
                           nlohmann::json::array({platform::flashChipJson(fpga), platform::flashChipJson(panel)})}}
               .dump();
    m_flashFile = root + "/platform/flash/240-240-1-0.bin";  // slot, board type, class, index
    auto writeFirmware = [&](const zelvotest::FwPackageBuilder& builder, const zelvotest::FwChipImage& chip,
                             const std::string& path, SFirmware& fw) {
        if (!builder.writeTo(path)) return false;
        fw.size = builder.size();
        fw.trailer = fileTail(path, fw.size);
        fw.image = chip.data;
        fw.version = chip.versionMajor;
        return true;
    };
    const zelvotest::FwChipImage oldChip = fpgaImage(1, 0x00), nextChip = fpgaImage(2, 0xA5);
    zelvotest::FwChipImage padding;
    padding.boardType = 0x99;
    padding.patternSize = kPaddingSize;
    if (!writeFirmware(zelvotest::FwPackageBuilder().chip(oldChip), oldChip, root + "/old.fw", m_oldFw) ||
        !writeFirmware(zelvotest::FwPackageBuilder().introduce(std::string(1000, 'n')).chip(padding).chip(nextChip),
                       nextChip, root + "/next.fw", m_nextFw)) {
        m_failure = "the firmware packages were not written";
        return false;
    }
    for (auto [path, picture] : {std::pair{"/old.png", &m_oldPicture}, std::pair{"/next.png", &m_nextPicture}}) {
        const bool old = picture == &m_oldPicture;
        if (!zelvotest::writePngSample(root + path, old ? 64 : 48, old ? 32 : 48, [old](uint32_t x, uint32_t y) {
                return std::array<uint8_t, 3>{uint8_t(x * 4), uint8_t(y * 8), uint8_t(old ? 128 : 16)};
            })) {
            m_failure = "the pictures were not written";
            return false;
        }
        const std::string bytes = zelvotest::readFile(root + path);
        picture->assign(bytes.begin(), bytes.end());
    }
    m_oldLogo = logoBmp(false);
    m_nextLogo = logoBmp(true);
    m_oldPanel = panelLogo(false);
    m_nextPanel = panelLogo(true);
    zelvotest::writeFile(root + "/old.bmp", std::string(m_oldLogo.begin(), m_oldLogo.end()));
    zelvotest::writeFile(root + "/next.bmp", std::string(m_nextLogo.begin(), m_nextLogo.end()));
    m_panelFile = root + "/platform/flash/248-248-2-0.bin";  // the panel's slot, board type, class, index
    m_disk = std::make_unique<zelvotest::UDiskPlug>(root);
    fs::create_hard_link(root + "/next.fw", m_disk->folder() + "/next.fw");
    std::string rcvCommands;
    for (int i = 0; i < 20; ++i) rcvCommands += "send 01 02\n";
    rcvCommands += "save 0 03\nsave 0 04\n";
    zelvotest::writeFile(m_disk->folder() + "/rcvcmd/" + kRcvJobFile, rcvCommands);
    zelvotest::writeFile(m_disk->folder() + "/rcvcmd/" + kRcvGoneFile, "send 05\n");
    zelvotest::writeFile(m_disk->folder() + "/rcvcmd/big.rcvcmd", std::string(kRcvBigSize, 'x'));
    m_disk->mount();
    if (!m_service->start()) {
        m_failure = "the service did not start:\n" + m_service->output();
        return false;
    }
    m_staged = m_service->at("/data/local/videoProcessor/update/Quend.upgrade.fw");
    m_webFirmware = m_service->at("/data/local/web/upgrade/upgrade.fw");
    m_stagedLogo = m_service->at("/data/local/videoProcessor/update/logo.bmp");
    m_webLogo = m_service->at("/data/local/web/frontBoardUpgrade/logo.bmp");
    m_originDir = m_service->at("/data/local/imageLibrary/origin");
    m_autoDir = m_service->at("/data/local/videoProcessor/backUpData/autoBackUp");
    if (!connectHosts()) {
        m_failure = "no host connection";
        return false;
    }
    m_scratch = m_service->root().path() + "/scratch";
    m_manualDir = m_service->at("/data/local/videoProcessor/backUpData/manualBackUp");
    m_webImport = m_service->at("/data/local/web/backupData/import");
    m_exportDir = m_service->at("/data/local/masterControl/backupData/export");
    m_package = root + "/imported.zip";
    // The package imports bring: the service's own backup of a model whose
    // group 0 is named kImported.
    zelvotest::exchange(m_keeper, hostCommand(0x1070, 0x00, zelvotest::withName({0}, kImported, 64), ++m_serial));
    const Bytes request = hostCommand(0x0020, 0x02, zelvotest::withName({}, "imported", 32), ++m_serial);
    if (answerResult(zelvotest::exchange(m_keeper, request), request) != 0) {
        m_failure = "the backup of the import package was not taken";
        return false;
    }
    std::string made;
    if (!zelvotest::waitUntil(
            [&] {
                for (const std::string& file : sortedFiles(m_manualDir))
                    if (file.starts_with("imported_idx")) made = m_manualDir + "/" + file;
                return !made.empty() && !busyFlag(zelvotest::readDataBlock(m_keeper, 0x60), 10);
            },
            120s)) {
        m_failure = "the import package was not stored:\n" + m_service->output();
        return false;
    }
    fs::copy_file(made, m_package);
    if (zelvotest::groupNameIn(m_package, m_scratch) != kImported) {
        m_failure = "the import package holds another group name";
        return false;
    }
    if (!zelvotest::waitUntil(
            [&] { return zelvotest::uDiskListNames(zelvotest::readDataBlock(m_keeper, 0x6f, 0)).size() == 1; }, 60s)) {
        m_failure = "the U disk's package is not listed";
        return false;
    }
    // The image library's base picture, uploaded as a host uploads it once
    // the library is up.
    if (!m_service->waitForOutputSince(0, "CImageLibOpHandle updateImageLib run!", 120s)) {
        m_failure = "the image library did not come up";
        return false;
    }
    return reset(m_failure, false, false);
}

bool Rig::connectHosts() {
    const int port = m_service->tcpPort();
    // Hosts of their own addresses: each its own record and share of the
    // backup thread's queue.
    m_hosts[0] = zelvotest::TcpHostClient();
    m_hosts[1] = zelvotest::TcpHostClient();
    m_keeper = zelvotest::TcpHostClient();
    return m_hosts[0].connect(port, "", "127.0.0.6") && m_hosts[1].connect(port, "", "127.0.0.7") &&
           m_keeper.connect(port, "", "127.0.0.8");
}

bool Rig::restartHeld(std::string& why) {
    m_service->stop();
    if (!m_service->startHeld() || !connectHosts()) {
        why = "the service did not start again:\n" + m_service->output();
        return false;
    }
    return true;
}

Bytes Rig::uploadPicture(int host, const Bytes& file, Bytes& write) {
    (void)host;
    write = pictureUploadWrite(kPictureName, file, m_serial);
    // The notice's frame, its length at bytes 3-4.
    return Bytes(write.begin(), write.begin() + long(write[3] | write[4] << 8));
}

std::string Rig::pictureName(const std::string& file) {
    const std::string bytes = zelvotest::readFile(m_originDir + "/" + file);
    const Bytes b(bytes.begin(), bytes.end());
    return b == m_oldPicture ? "old" : b == m_nextPicture ? "next" : "neither";
}

Bytes Rig::scheduleCommand(bool due) {
    // Power on, daily at a time of day a few seconds ahead (due) or never
    // (frequency 0).
    Bytes p(8, 0);
    p[0] = 1;
    if (due) {
        const time_t at = time(nullptr) + 3;
        struct tm local {};
        localtime_r(&at, &local);
        p[4] = 1;
        p[5] = static_cast<uint8_t>(local.tm_hour);
        p[6] = static_cast<uint8_t>(local.tm_min);
        p[7] = static_cast<uint8_t>(local.tm_sec);
    }
    return hostCommand(0x0020, 0x01, p, ++m_serial);
}

int Rig::rcvFileId(const std::string& name) {
    for (const auto& [id, file] : rcvFilesOf(zelvotest::readDataBlock(m_keeper, 0x8f, 2)))
        if (file == name) return id;
    return -1;
}

bool Rig::importRcvFiles(std::string& why) {
    if (rcvFileId(kRcvJobFile) >= 0 && rcvFileId(kRcvGoneFile) >= 0) return true;
    zelvotest::exchange(m_keeper, hostCommand(0x0086, 0x01, {}, ++m_serial));
    if (!zelvotest::waitUntil(
            [&] {
                const SRcvCounts c = rcvCounts(zelvotest::readDataBlock(m_keeper, 0x8f, 1));
                return c.importState == CRcvFileManager::kImportDone && c.importProgress == 100 &&
                       rcvFileId(kRcvJobFile) >= 0 && rcvFileId(kRcvGoneFile) >= 0;
            },
            120s)) {
        why = "the U disk's receiving-card files were not imported:\n" + m_service->output();
        return false;
    }
    return true;
}

std::string Rig::recordOf(int host, EJobKind kind) {
    zelvotest::TcpHostClient& client = host < 2 ? m_hosts[host] : m_keeper;
    if (kind == EJobKind::UDiskImport) {
        // The device's one U-disk import's status (block 0x6e).
        const Bytes info = zelvotest::readDataBlock(client, 0x6e);
        return info.size() > 15 ? "status " + std::to_string(info[14]) : "(none)";
    }
    if (isRcvKind(kind)) {
        // The device's receiving-card jobs' record (block 0x8f kind 1): the
        // import's state and progress, the send's or save's progress.
        const SRcvCounts c = rcvCounts(zelvotest::readDataBlock(client, 0x8f, 1));
        if (kind == EJobKind::RcvImport)
            return "rcv import (" + std::to_string(c.importState) + ", " + std::to_string(c.importProgress) + ")";
        return kind == EJobKind::RcvDelete ? "" : "rcv send (" + std::to_string(c.sendProgress) + ")";
    }
    if (kind == EJobKind::FrontPanelUpgrade) {
        // The front panel's logo run record (block 0x8a, kind 8 asked for):
        // its work status and state.
        const Bytes block =
            zelvotest::readDataBlock(client, zelvotest::blockReadRequest(0x8a, 1, {0, 0, 0, 0, 0, 0, 8, 0}));
        if (block.size() < 40) return "(none)";
        char text[32];
        std::snprintf(text, sizeof text, "panel %u %08x", block[32], le(block, 36, 4));
        return text;
    }
    if (kind == EJobKind::ChipUpgrade) {
        // The FPGA's record of the chip upgrade (block 0x6d).
        const zelvotest::ChipProgress chip = zelvotest::chipProgressOf(zelvotest::readDataBlock(client, 0x6d), kFpga);
        return chip.present ? "chip " + std::to_string(chip.code) : "(none)";
    }
    const uint16_t code = senderRecordBlock(kind);
    if (!code) return {};
    const Bytes block = zelvotest::readDataBlock(client, code);
    if (block.size() < 25) return "(none)";
    auto u16 = [&](size_t at) { return std::to_string(block[at] | block[at + 1] << 8); };
    std::string r = "(" + std::to_string(block[20]) + ", " + u16(21) + ", " + u16(23);
    if (code == 0x78 && block.size() >= 33) r += ", " + u16(29) + ", " + u16(31);
    return r + ")";
}

int Rig::storedIdx() {
    for (const std::string& file : sortedFiles(m_manualDir))
        if (file.starts_with("stored_idx")) return idxOf(file);
    return -1;
}

std::string Rig::stagedName() {
    std::error_code error;
    const uint64_t size = fs::file_size(m_staged, error);
    if (error) return "none";
    const Bytes trailer = fileTail(m_staged, size);
    if (size == m_oldFw.size && trailer == m_oldFw.trailer) return "old";
    if (size == m_nextFw.size && trailer == m_nextFw.trailer) return "next";
    return "neither";
}

std::string Rig::flashName() {
    std::ifstream in(m_flashFile, std::ios::binary);
    Bytes range(kImageSize);
    in.seekg(kChipAddress);
    in.read(reinterpret_cast<char*>(range.data()), kImageSize);
    if (in.gcount() != kImageSize) return "erased";  // the chip never took a command
    if (std::all_of(range.begin(), range.end(), [](uint8_t b) { return b == 0xFF; })) return "erased";
    return range == m_oldFw.image ? "old" : range == m_nextFw.image ? "next" : "neither";
}

std::string Rig::logoName() {
    std::ifstream in(m_stagedLogo, std::ios::binary);
    if (!in) return "none";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes bytes(text.begin(), text.end());
    return bytes == m_oldLogo ? "old" : bytes == m_nextLogo ? "next" : "neither";
}

std::string Rig::panelName() {
    std::ifstream in(m_panelFile, std::ios::binary);
    Bytes range(m_oldPanel.size());
    in.seekg(kPanelLogoAddress);
    in.read(reinterpret_cast<char*>(range.data()), static_cast<std::streamsize>(range.size()));
    if (in.gcount() != static_cast<std::streamsize>(range.size())) return "erased";  // never written so far
    if (std::all_of(range.begin(), range.end(), [](uint8_t b) { return b == 0xFF; })) return "erased";
    return range == m_oldPanel ? "old" : range == m_nextPanel ? "next" : "neither";
}

// A file put into a web folder whole, as the web server leaves it.
void Rig::putWebFile(const std::string& from, const std::string& to) {
    zelvo::makeDirs(fs::path(to).parent_path().string());
    std::error_code ec;
    fs::remove(to + ".test", ec);
    fs::copy_file(from, to + ".test", fs::copy_options::overwrite_existing);
    fs::rename(to + ".test", to);
}

bool Rig::stageOld(std::string& why) {
    std::error_code ec;
    fs::remove(m_webFirmware, ec);
    fs::remove(m_webLogo, ec);
    if (logoName() != "old") {
        putWebFile(m_service->root().path() + "/old.bmp", m_webLogo);
        zelvotest::exchange(m_keeper, hostCommand(0x001c, 0x01, {2, 1, 0}, ++m_serial));
        std::string record;
        if (!zelvotest::waitUntil(
                [&] {
                    record = recordOf(2, EJobKind::LogoImport);
                    const std::vector<int> f = recordFields(record);
                    return f.size() >= 2 && f[0] == 2 && f[1] != 255;
                },
                120s) ||
            !toldDone(EJobKind::LogoImport, record) || logoName() != "old") {
            why = "the old logo was not staged (" + record + "):\n" + m_service->output();
            return false;
        }
        m_lastMark = Clock::now();
    }
    if (stagedName() != "old") {
        // Through the web folder, as a host stages it: put there whole, then
        // the keeper's notice.
        putWebFile(m_service->root().path() + "/old.fw", m_webFirmware);
        zelvotest::exchange(m_keeper, hostCommand(0x001c, 0x01, {0, 1, 0}, ++m_serial));
        std::string record;
        if (!zelvotest::waitUntil(
                [&] {
                    record = recordOf(2, EJobKind::FirmwareImport);
                    return recordFields(record).size() >= 4 && recordFields(record)[3] != 255;
                },
                120s) ||
            !toldDone(EJobKind::FirmwareImport, record) || stagedName() != "old") {
            why = "the old firmware package was not staged (" + record + "):\n" + m_service->output();
            return false;
        }
        m_lastMark = Clock::now();
    }
    // The FPGA's range and the panel's logo erased; a flash file is made
    // when its chip first takes a command, and the chip writes into the one
    // it finds.
    auto erase = [](const std::string& file, uint32_t address, size_t size) {
        zelvo::makeDirs(fs::path(file).parent_path().string());
        std::ofstream(file, std::ios::binary | std::ios::app).flush();
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(address);
        const std::string erased(size, '\xFF');
        out.write(erased.data(), static_cast<std::streamsize>(size));
        return out.good();
    };
    if (!erase(m_flashFile, kChipAddress, kImageSize) || !erase(m_panelFile, kPanelLogoAddress, m_oldPanel.size())) {
        why = "the flash ranges were not erased";
        return false;
    }
    return true;
}

bool Rig::reset(std::string& why, bool staged, bool rcv) {
    auto idle = [&] {
        return zelvotest::waitUntil(
            [&] {
                const Bytes basic = zelvotest::readDataBlock(m_keeper, 0x60);
                return zelvotest::noDeviceJobBusy(basic) && !busyFlag(basic, 10) && !busyFlag(basic, 15);
            },
            120s);
    };
    auto send = [&](uint16_t mainType, uint8_t sub, const Bytes& payload) {
        const Bytes request = hostCommand(mainType, sub, payload, ++m_serial);
        return answerResult(zelvotest::exchange(m_keeper, request), request);
    };
    if (!idle()) {
        why = "the device stayed busy:\n" + m_service->output();
        return false;
    }
    for (const std::string& file : sortedFiles(m_manualDir)) {
        const int idx = idxOf(file);
        if (idx < 0) continue;
        if (file.starts_with("renamed_idx")) {
            send(0x0020, 0x03, zelvotest::withName(zelvotest::fileKey(1, idx), "stored", 32));
            if (!zelvotest::waitUntil([&] { return storedIdx() == idx; }, 60s)) {
                why = "the renamed backup was not renamed back";
                return false;
            }
        } else if (!file.starts_with("stored_idx")) {
            send(0x0020, 0x05, zelvotest::fileKey(1, idx));
            const std::string path = m_manualDir + "/" + file;
            if (!zelvotest::waitUntil([&] { return !zelvo::isRegularFile(path); }, 60s)) {
                why = "the backup " + file + " was not deleted";
                return false;
            }
        }
    }
    if (storedIdx() < 0) {
        send(0x1070, 0x00, zelvotest::withName({0}, kStored, 64));
        send(0x0020, 0x02, zelvotest::withName({}, "stored", 32));
        if (!zelvotest::waitUntil([&] { return storedIdx() >= 0; }, 120s) || !idle()) {
            why = "the stored backup was not made:\n" + m_service->output();
            return false;
        }
        m_lastMark = Clock::now();
    }
    std::error_code ec;
    for (const std::string& file : zelvo::listRegularFiles(m_exportDir)) fs::remove(m_exportDir + "/" + file, ec);
    fs::remove(m_webImport + "/backup.zip", ec);
    // No automatic backup due, and none stored.
    zelvotest::exchange(m_keeper, scheduleCommand(false));
    for (const std::string& file : sortedFiles(m_autoDir)) {
        const int idx = idxOf(file);
        if (idx < 0) continue;
        send(0x0020, 0x05, zelvotest::fileKey(0, idx));
        const std::string path = m_autoDir + "/" + file;
        if (!zelvotest::waitUntil([&] { return !zelvo::isRegularFile(path); }, 60s)) {
            why = "the automatic backup " + file + " was not deleted";
            return false;
        }
    }
    // The base picture in the image library.
    if (pictureName(kPictureName) != "old") {
        // A pair's host turned away from an upload has the next one's turn
        // for a few seconds: the keeper asks again, as a host does, until
        // the turn is its own.
        Bytes write, request;
        int answer = 13;
        for (const auto until = Clock::now() + 30s; answer == 13 && Clock::now() < until;) {
            request = uploadPicture(2, m_oldPicture, write);
            answer = answerResult(zelvotest::exchange(m_keeper, write), request);
            if (answer == 13) std::this_thread::sleep_for(250ms);
        }
        std::string record;
        if (answer != 0 ||
            !zelvotest::waitUntil(
                [&] {
                    record = recordOf(2, EJobKind::PictureUpload);
                    const std::vector<int> f = recordFields(record);
                    return f.size() >= 5 && f[0] == kPictureOperation && f[3] != 255 && f[4] == 10000;
                },
                120s) ||
            !toldDone(EJobKind::PictureUpload, record) || pictureName(kPictureName) != "old") {
            why = "the base picture was not uploaded (" + record + "):\n" + m_service->output();
            return false;
        }
        m_lastMark = Clock::now();
    }
    send(0x1070, 0x00, zelvotest::withName({0}, kBase, 64));
    if (staged && !stageOld(why)) return false;
    if (rcv && !importRcvFiles(why)) return false;
    // What it restores only when asked: the staged files and the
    // receiving-card files (not the chip list, listed again after a restart).
    std::vector<std::string> rcvFiles;
    for (const auto& [id, file] : rcvFilesOf(zelvotest::readDataBlock(m_keeper, 0x8f, 2))) rcvFiles.push_back(file);
    std::sort(rcvFiles.begin(), rcvFiles.end());
    m_resetBase = "staged " + stagedName() + "; flash " + flashName() + "; logo " + logoName() + "; panel " +
                  panelName() + "; receiving-card files [" + joined(rcvFiles) + " ]";
    // The turn's marks are limited to one a second per kind and mark: the
    // next run's are all told.
    std::this_thread::sleep_until(m_lastMark + 1200ms);
    return true;
}

bool Rig::startJob(SRun& run, int host, EJobKind kind, std::string& why) {
    Bytes request, write;  // the request whose answer tells, and all the host writes (the request alone when empty)
    const int idx = run.idx;
    switch (kind) {
        case EJobKind::BackupImport:
            if (!run.placed) {
                zelvo::makeDirs(m_webImport);
                fs::copy_file(m_package, m_webImport + "/backup.zip", fs::copy_options::overwrite_existing);
                run.placed = true;
            }
            request = hostCommand(0x001c, 0x01, {4, 0, 0}, ++m_serial);
            break;
        case EJobKind::ManualBackup:
            request = hostCommand(0x0020, 0x02, zelvotest::withName({}, "pair" + std::to_string(host), 32), ++m_serial);
            break;
        case EJobKind::Restore: request = hostCommand(0x0020, 0x04, zelvotest::fileKey(1, idx), ++m_serial); break;
        case EJobKind::Export: request = hostCommand(0x001c, 0x03, zelvotest::fileKey(1, idx), ++m_serial); break;
        case EJobKind::BackupDelete: request = hostCommand(0x0020, 0x05, zelvotest::fileKey(1, idx), ++m_serial); break;
        case EJobKind::BackupRename:
            request = hostCommand(0x0020, 0x03, zelvotest::withName(zelvotest::fileKey(1, idx), "renamed", 32),
                                  ++m_serial);
            break;
        case EJobKind::FirmwareImport:
            if (!run.placedFirmware) {
                // Put into the web folder whole, as the web server leaves it.
                zelvo::makeDirs(fs::path(m_webFirmware).parent_path().string());
                std::error_code ec;
                fs::remove(m_webFirmware + ".test", ec);
                fs::create_hard_link(m_service->root().path() + "/next.fw", m_webFirmware + ".test");
                fs::rename(m_webFirmware + ".test", m_webFirmware);
                run.placedFirmware = true;
            }
            request = hostCommand(0x001c, 0x01, {0, 1, 0}, ++m_serial);
            break;
        case EJobKind::LogoImport:
            if (!run.placedLogo) {
                putWebFile(m_service->root().path() + "/next.bmp", m_webLogo);
                run.placedLogo = true;
            }
            request = hostCommand(0x001c, 0x01, {2, 1, 0}, ++m_serial);
            break;
        // Asking: refused, it is answered busy.
        case EJobKind::UDiskImport: request = zelvotest::uDiskImportCommand(0, false, true); break;
        case EJobKind::RcvImport: request = hostCommand(0x0086, 0x01, {}, ++m_serial); break;
        case EJobKind::RcvSend:
        case EJobKind::RcvSave:
        case EJobKind::RcvDelete: {
            const int id = run.rcvIds[kind == EJobKind::RcvDelete ? 1 : 0];
            request = hostCommand(0x0086, static_cast<uint8_t>(jobKind(kind).command), {uint8_t(id), uint8_t(id >> 8)},
                                  ++m_serial);
            break;
        }
        // Asking: refused, it is answered busy.
        case EJobKind::ChipUpgrade: request = zelvotest::chipSelectionCommand({kFpga}, true); break;
        case EJobKind::PictureUpload: request = uploadPicture(host, m_nextPicture, write); break;
        case EJobKind::ThumbnailRead: request = thumbnailRead(kPictureId, ++m_serial); break;
        case EJobKind::AutoBackup: request = scheduleCommand(true); break;
        // The staged logo to the front panel.
        case EJobKind::FrontPanelUpgrade: request = hostCommand(0x00a1, 0x04, {1, 0, 0}, ++m_serial); break;
        case EJobKind::StartupLoad:
            // Started again, held before its load: the other job comes in its
            // window, and the run's log begins anew; the ended service's is
            // kept for the turn's marks of a job that ran before.
            run.endedLog += m_service->outputSince(run.mark);
            if (!restartHeld(why)) return false;
            run.mark = 0;
            run.kinds[host] = kind;
            run.started[host] = true;
            run.sent[host] = Clock::now();
            run.answers[host] = -1;
            return true;
        default: why = std::string("no starter for the ") + jobKind(kind).name; return false;
    }
    run.kinds[host] = kind;
    run.started[host] = true;
    run.sent[host] = Clock::now();
    run.requests[host] = request;
    run.got[host] = zelvotest::exchange(m_hosts[host], write.empty() ? request : write);
    // No answer (-1): the backup thread's requests that it takes are not
    // answered; their end tells.
    run.answers[host] = answerResult(run.got[host], request);
    return true;
}

bool Rig::waitEnded(SRun& run, std::string& why) {
    for (int h = 0; h < 2; ++h) {
        if (!run.started[h] || !accepted(run.answers[h])) continue;
        const EJobKind kind = run.kinds[h];
        std::function<bool()> ended;
        switch (kind) {
            case EJobKind::BackupImport:
                ended = [&, h] {
                    const Bytes b = zelvotest::readDataBlock(m_hosts[h], 0x78);
                    if (b.size() < 33 || b[20] != 4) return false;
                    const int processing = b[29] | b[30] << 8, transfer = b[21] | b[22] << 8;
                    return processing != 255 || (transfer != 255 && transfer != 0);
                };
                break;
            case EJobKind::FirmwareImport:
                ended = [&, h] {
                    const std::vector<int> f = recordFields(recordOf(h, EJobKind::FirmwareImport));
                    return f.size() >= 4 && f[0] == 0 && f[3] != 255;
                };
                break;
            case EJobKind::RcvImport:
                ended = [&] {
                    const SRcvCounts c = rcvCounts(zelvotest::readDataBlock(m_keeper, 0x8f, 1));
                    return c.importState == CRcvFileManager::kImportDone && c.importProgress == 100;
                };
                break;
            case EJobKind::RcvSend:
            case EJobKind::RcvSave:
                ended = [&] { return rcvCounts(zelvotest::readDataBlock(m_keeper, 0x8f, 1)).sendProgress == 100; };
                break;
            case EJobKind::LogoImport:
                ended = [&, h] {
                    const std::vector<int> f = recordFields(recordOf(h, EJobKind::LogoImport));
                    return f.size() >= 2 && f[0] == 2 && f[1] != 255;
                };
                break;
            // Each takes its turn, or is refused, before its command's
            // answer; the device is busy while it runs (below).
            case EJobKind::ChipUpgrade:
                ended = [&, h] { return recordOf(h, EJobKind::ChipUpgrade) != "chip " + std::to_string(kChipRunning); };
                break;
            case EJobKind::Export:
                ended = [&, h] {
                    const Bytes b = zelvotest::readDataBlock(m_hosts[h], 0x79);
                    return b.size() >= 25 && b[20] == 4 && (b[21] | b[22] << 8) != 255;
                };
                break;
            case EJobKind::ManualBackup:
                ended = [&, h] {
                    for (const std::string& file : sortedFiles(m_manualDir))
                        if (file.starts_with("pair" + std::to_string(h) + "_idx")) return true;
                    return false;
                };
                break;
            case EJobKind::Restore:
                ended = [&] { return !busyFlag(zelvotest::readDataBlock(m_keeper, 0x60), 15); };
                break;
            case EJobKind::BackupDelete:
                ended = [&] {
                    for (const std::string& file : sortedFiles(m_manualDir))
                        if (idxOf(file) == run.idx) return false;
                    return true;
                };
                break;
            case EJobKind::BackupRename:
                ended = [&] {
                    for (const std::string& file : sortedFiles(m_manualDir))
                        if (idxOf(file) == run.idx) return file.starts_with("renamed_");
                    return true;  // deleted first
                };
                break;
            case EJobKind::PictureUpload:
                ended = [&, h] {
                    const std::vector<int> f = recordFields(recordOf(h, EJobKind::PictureUpload));
                    return f.size() >= 5 && f[0] == kPictureOperation && f[3] != 255 && f[4] == 10000;
                };
                break;
            case EJobKind::ThumbnailRead: {
                // What its host heard: the record whole, or nothing.
                Bytes heard = run.got[h];
                const uint16_t serial = static_cast<uint16_t>(run.requests[h][12] | run.requests[h][13] << 8);
                Bytes record;
                zelvotest::waitUntil(
                    [&] {
                        const Bytes more = m_hosts[h].receiveFor(50ms);
                        heard.insert(heard.end(), more.begin(), more.end());
                        record = thumbnailIn(heard, serial);
                        return !record.empty();
                    },
                    60s);
                run.heard[h] = record.empty() ? "no thumbnail"
                                              : "thumbnail " + std::to_string(record.size()) + " bytes, CRC " +
                                                    std::to_string(zelvotest::zlibCrc(record));
                ended = [] { return true; };
                break;
            }
            case EJobKind::AutoBackup:
                ended = [&] {
                    return m_service->output().find("automatic backup end", run.mark) != std::string::npos;
                };
                break;
            case EJobKind::FrontPanelUpgrade:
                // Busy from its command until its run's end.
                ended = [&] {
                    return zelvotest::upgradeRunEnded(zelvotest::readDataBlock(m_keeper, 0x6d),
                                                      zelvotest::readDataBlock(m_keeper, 0x60));
                };
                break;
            case EJobKind::StartupLoad:
                // Ready, its hosts connect again: a connection made while
                // the start was held may have been ended by it.
                if ((!run.released && !m_service->releaseStart()) || !m_service->waitReady() || !connectHosts()) {
                    why = "the held start did not end ready:\n" + m_service->output();
                    return false;
                }
                ended = [] { return true; };
                break;
            default: ended = [] { return true; };
        }
        if (!zelvotest::waitUntil(ended, 120s)) {
            why = std::string("the ") + jobKind(kind).name + " of host " + std::to_string(h) +
                  " answered 0 never ended";
            return false;
        }
    }
    // Over once every turn taken is given back, too (a host may be told its
    // end a moment before), and the device is idle.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const bool idle = zelvotest::waitUntil(
        [&] {
            const std::string out = m_service->output().substr(run.mark);
            if (count(out, " gives back its turn") < count(out, " takes its turn")) return false;
            const Bytes basic = zelvotest::readDataBlock(m_keeper, 0x60);
            return zelvotest::noDeviceJobBusy(basic) && !busyFlag(basic, 10) && !busyFlag(basic, 15);
        },
        120s);
    m_lastMark = Clock::now();
    if (!idle) why = "the device stayed busy after the jobs";
    return idle;
}

SEndState Rig::endState(const SRun& run) {
    SEndState end;
    Bytes request = zelvotest::blockReadRequest(0x38, 1);
    request[35] = 0;
    const Bytes block = zelvotest::readDataBlock(m_keeper, request);
    const std::string text(block.begin(), block.end());
    end.group = "<other>";
    for (const char* name : {kBase, kImported, kStored})
        if (text.find(std::string(name) + '\0') != std::string::npos) end.group = name;
    // A new backup's idx is the device's next, whichever run made it: told
    // apart from the stored backup's only.
    for (const std::string& file : sortedFiles(m_manualDir)) {
        const int idx = idxOf(file);
        const std::string name = idx < 0 ? file
                                         : file.substr(0, file.rfind("_idx")) + (idx == run.idx ? "_idx(stored)" : "_idx(new)");
        end.backups.push_back(name + ": " + zelvotest::groupNameIn(m_manualDir + "/" + file, m_scratch));
    }
    std::sort(end.backups.begin(), end.backups.end());
    for (const std::string& file : sortedFiles(m_exportDir))
        end.exported.push_back(file + ": " + zelvotest::groupNameIn(m_exportDir + "/" + file, m_scratch));
    end.packageLeft = zelvo::isRegularFile(m_webImport + "/backup.zip");
    end.staged = stagedName();
    end.flash = flashName();
    end.logo = logoName();
    end.panel = panelName();
    for (const auto& [id, file] : rcvFilesOf(zelvotest::readDataBlock(m_keeper, 0x8f, 2))) end.rcvFiles.push_back(file);
    for (const std::string& file : sortedFiles(m_originDir)) end.pictures.push_back(file + ": " + pictureName(file));
    for (const std::string& file : sortedFiles(m_autoDir))
        end.autoBackups.push_back(zelvotest::groupNameIn(m_autoDir + "/" + file, m_scratch));
    std::sort(end.rcvFiles.begin(), end.rcvFiles.end());
    const zelvotest::OfferedChip offered = zelvotest::offeredChipOf(zelvotest::readDataBlock(m_keeper, 0x6e), kFpga);
    end.offered = offered.present ? offered.majorVersion : -1;
    for (int h = 0; h < 2; ++h)
        if (run.started[h])
            end.records[h] = run.kinds[h] == EJobKind::ThumbnailRead ? run.heard[h] : recordOf(h, run.kinds[h]);
    return end;
}

std::string Rig::marksFault(const SRun& run, size_t mark, const SEndState& end) const {
    // The ended service's log, then the running one's: a stop gives back
    // every turn.
    const std::string out = run.endedLog + m_service->outputSince(mark);
    std::vector<EJobKind> held, took;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ZelvoService started!") != std::string::npos) held.clear();
        const size_t at = line.find("job ");
        if (at == std::string::npos) continue;
        for (const SJobKind& k : kJobKinds) {
            const std::string head = std::string("job ") + k.name + " ";
            if (line.compare(at, head.size(), head) != 0) continue;
            if (line.find(" takes its turn", at) != std::string::npos) {
                for (EJobKind other : held)
                    if (statesOf(other) & k.states)
                        return std::string("the ") + k.name + " took its turn while the " + jobKind(other).name +
                               " held a state of it:\n" + line;
                held.push_back(k.kind);
                took.push_back(k.kind);
            } else if (line.find(" gives back its turn", at) != std::string::npos) {
                const auto it = std::find(held.begin(), held.end(), k.kind);
                if (it != held.end()) held.erase(it);
            }
        }
    }
    for (int h = 0; h < 2; ++h) {
        if (!run.started[h] || !accepted(run.answers[h]) || statesOf(run.kinds[h]) == 0) continue;
        // A job with a record is told done there; one refused when its turn
        // came took none.
        if (!end.records[h].empty() && !toldDone(run.kinds[h], end.records[h])) continue;
        if (std::find(took.begin(), took.end(), run.kinds[h]) == took.end())
            return std::string("the ") + jobKind(run.kinds[h]).name + " of host " + std::to_string(h) +
                   " was answered done but never took its turn:\n" + out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    }
    return {};
}

bool Rig::runSerial(EJobKind first, EJobKind second, bool secondFirst, SEndState& end, std::string& why) {
    if (!reset(why, touchesStaged(first) || touchesStaged(second), isRcvKind(first) || isRcvKind(second)))
        return false;
    SRun run;
    run.mark = m_service->output().size();
    run.idx = storedIdx();
    run.rcvIds[0] = rcvFileId(kRcvJobFile);
    run.rcvIds[1] = rcvFileId(kRcvGoneFile);
    for (int step = 0; step < 2; ++step) {
        const int host = (step == 0) == !secondFirst ? 0 : 1;
        if (!startJob(run, host, host == 0 ? first : second, why)) return false;
        SRun alone = run;
        alone.started[1 - host] = false;
        if (!waitEnded(alone, why)) return false;
        run.answers[host] = alone.answers[host];
        run.heard[host] = alone.heard[host];
        run.mark = alone.mark;  // a start-up load begins another log
        // The first job runs from the base state: a starter whose job is
        // refused or fails there races nothing.
        if (step == 0) {
            const EJobKind kind = run.kinds[host];
            const std::string record =
                kind == EJobKind::ThumbnailRead ? run.heard[host] : recordOf(host, kind);
            std::string fault;
            if (!accepted(run.answers[host]))
                fault = "answered " + std::to_string(run.answers[host]);
            else if (kind == EJobKind::ThumbnailRead && !record.starts_with("thumbnail "))
                fault = "heard " + record;
            else if (toldDone(kind, "(4, 0, 10000)") || toldDone(kind, "(0, 0, 0, 0)") ||
                     toldDone(kind, "(2, 0, 0)") || toldDone(kind, "status 1") || toldDone(kind, "chip 0") || toldDone(kind, "panel 8 27100000") ||
                     toldDone(kind, "(12, 0, 10000, 0, 10000)")) {
                // A kind whose record tells it done.
                if (!toldDone(kind, record)) fault = "reads " + record;
            }
            if (!fault.empty()) {
                why = std::string("serial run: the ") + jobKind(kind).name + " alone from the base state " + fault +
                      ":\n" + m_service->output().substr(m_service->output().size() > 4000 ? m_service->output().size() - 4000 : 0);
                return false;
            }
        }
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.sent[host]).count());
        int& held = m_heldMs[run.kinds[host]];
        held = std::max(held, ms);
    }
    end = endState(run);
    why = marksFault(run, run.mark, end);
    if (!why.empty()) why = "serial run: " + why;
    return why.empty();
}

bool Rig::runAlone(int host, EJobKind kind, SEndState& end, std::string& why) {
    if (!reset(why, touchesStaged(kind), isRcvKind(kind))) return false;
    SRun run;
    run.mark = m_service->output().size();
    run.idx = storedIdx();
    run.rcvIds[0] = rcvFileId(kRcvJobFile);
    run.rcvIds[1] = rcvFileId(kRcvGoneFile);
    if (!startJob(run, host, kind, why) || !waitEnded(run, why)) return false;
    end = endState(run);
    why = marksFault(run, run.mark, end);
    return why.empty();
}

bool Rig::runSerials(const SPair& pair, std::string& why) {
    SSerials serials;
    if (!runSerial(pair.first, pair.second, false, serials.firstThenSecond, why)) return false;
    serials.base = m_resetBase;
    if (!runSerial(pair.first, pair.second, true, serials.secondThenFirst, why)) return false;
    if (m_resetBase != serials.base) {
        why = "the serial orders ran from two base states:\n  " + serials.base + "\n  " + m_resetBase;
        return false;
    }
    m_serials[std::make_pair(pair.first, pair.second)] = serials;
    return true;
}

std::string Rig::check(SPair& pair) {
    std::string why;
    const auto key = std::make_pair(pair.first, pair.second);
    if (!m_serials.count(key) && !runSerials(pair, why)) return why;
    const bool staged = touchesStaged(pair.first) || touchesStaged(pair.second);
    const bool rcv = isRcvKind(pair.first) || isRcvKind(pair.second);
    if (!reset(why, staged, rcv)) return why;
    // Runs before this one left another base (the staged or receiving-card
    // files a pair that touches neither does not reset): its serial orders
    // from this one.
    if (m_serials[key].base != m_resetBase) {
        if (!runSerials(pair, why) || !reset(why, staged, rcv)) return why;
        if (m_serials[key].base != m_resetBase)
            return "the reset left another base state than the serial orders':\n  " + m_serials[key].base + "\n  " +
                   m_resetBase;
    }
    const SEndState& firstThenSecond = m_serials[key].firstThenSecond;
    const SEndState& secondThenFirst = m_serials[key].secondThenFirst;
    if (pair.permille >= 0) pair.offsetMs = pair.permille * m_heldMs[pair.first] / 1000;
    SRun run;
    run.mark = m_service->output().size();
    run.idx = storedIdx();
    run.rcvIds[0] = rcvFileId(kRcvJobFile);
    run.rcvIds[1] = rcvFileId(kRcvGoneFile);
    if (!startJob(run, 0, pair.first, why)) return why;
    // Right behind a held start, the second job comes while the start is
    // held; at an offset, that far into the load it goes on to.
    if (pair.first == EJobKind::StartupLoad && !pair.behind) {
        if (!m_service->releaseStart()) return "the held start was not let go";
        run.released = true;
    }
    if (!pair.behind) {
        // Into the first job's held part: from its take of the turn.
        const std::string take = std::string("job ") + jobKind(pair.first).name + " takes its turn";
        if (statesOf(pair.first) && accepted(run.answers[0]) &&
            !zelvotest::waitUntil(
                [&] { return m_service->output().find(take, run.mark) != std::string::npos; }, 60s))
            return "the first job never took its turn (\"" + take + "\" not logged)";
        std::this_thread::sleep_for(std::chrono::milliseconds(pair.offsetMs));
    }
    if (!startJob(run, 1, pair.second, why)) return why;
    if (!waitEnded(run, why)) return why;
    const SEndState end = endState(run);
    if (std::string fault = marksFault(run, run.mark, end); !fault.empty()) return fault;
    auto refused = [&](int h) {
        return run.answers[h] == 13 || (accepted(run.answers[h]) && refusedInRecord(run.kinds[h], end.records[h]));
    };
    for (int h = 0; h < 2; ++h) {
        if (!refused(h)) {
            if (accepted(run.answers[h])) continue;
            return "host " + std::to_string(h) + "'s " + jobKind(run.kinds[h]).name + " answered " +
                   std::to_string(run.answers[h]) + " (0 or none alone, or 13 while the other job runs)";
        }
        // Refused (busy, or in its record where it answers nothing): the
        // other job's state alone, and the refused host reads its own
        // failure where its kind has a record.
        SEndState alone;
        const int other = 1 - h;
        if (refused(other)) return "both jobs refused";
        if (!runAlone(other, run.kinds[other], alone, why)) return "alone run: " + why;
        SEndState seen = end;
        if (!seen.records[h].empty() && !toldFailed(run.kinds[h], seen.records[h], run.answers[h] == 13))
            return "host " + std::to_string(h) + " was refused but reads " + seen.records[h] +
                   ", not its own failure";
        seen.records[h].clear();
        // The package a refused backup import's host put into the web
        // folder stays there, untaken.
        if (run.kinds[h] == EJobKind::BackupImport && run.kinds[other] != EJobKind::BackupImport)
            alone.packageLeft = true;
        if (!(seen == alone))
            return "host " + std::to_string(h) + " refused; the end state\n  " + end.text() +
                   "\nis not the other job's alone:\n  " + alone.text();
        return {};
    }
    if (end == firstThenSecond || end == secondThenFirst) return {};
    return "the end state\n  " + end.text() + "\nis neither serial order:\n  first then second: " +
           firstThenSecond.text() + "\n  second then first: " + secondThenFirst.text();
}

std::vector<SPair> Rig::draw(uint64_t seed, bool anyPairs, std::vector<EJobKind> among) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    std::vector<EJobKind> kinds = among.empty() ? pairKinds() : std::move(among);
    std::vector<SPair> pairs;
    auto offset = [&](SPair& p) {
        p.behind = rng() % 5 == 0;
        p.permille = p.behind ? 0 : static_cast<int>(rng() % 1000);
        // A kind that only comes first goes first; two such, the second
        // becomes another kind.
        if (firstOnly(p.second)) std::swap(p.first, p.second);
        if (firstOnly(p.second)) {
            std::vector<EJobKind> others;
            for (EJobKind k : kinds)
                if (!firstOnly(k)) others.push_back(k);
            if (!others.empty()) p.second = others[rng() % others.size()];
        }
    };
    if (anyPairs) {
        SPair p{kinds[rng() % kinds.size()], kinds[rng() % kinds.size()]};
        offset(p);
        pairs.push_back(p);
        return pairs;
    }
    std::shuffle(kinds.begin(), kinds.end(), rng);
    if (kinds.size() % 2) kinds.push_back(kinds[rng() % (kinds.size() - 1)]);
    for (size_t i = 0; i + 1 < kinds.size(); i += 2) {
        SPair p{kinds[i], kinds[i + 1]};
        offset(p);
        pairs.push_back(p);
    }
    return pairs;
}

std::vector<SPair> Rig::drawWith(uint64_t seed, EJobKind kind, size_t count) {
    std::vector<EJobKind> others;
    for (EJobKind other : pairKinds())
        if (other != kind && !firstOnly(other)) others.push_back(other);
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 2);
    std::shuffle(others.begin(), others.end(), rng);
    std::vector<SPair> pairs;
    for (size_t i = 0; i < count; ++i) {
        const std::vector<SPair> one = draw(seed * 64 + i, false, {kind, others[i % others.size()]});
        pairs.insert(pairs.end(), one.begin(), one.end());
    }
    return pairs;
}

}  // namespace jobpairs
