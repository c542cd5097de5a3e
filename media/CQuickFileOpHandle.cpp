#include "media/CQuickFileOpHandle.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/ByteWriter.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "datablocks/CascadePushes.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"

namespace {

constexpr uint8_t kOpRead = 1;
constexpr uint8_t kOpCrc = 2;
constexpr uint8_t kOpWrite = 5;
constexpr uint8_t kOpDelete = 6;

bool savesAfter(uint8_t op) { return op == 2 || op == 3 || op == 6 || op == 8; }

bool outputGroupExists(uint8_t groupIdx) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    return CDeviceSimulatorHelper::getInstance()->getOutputGroup(groupIdx) != nullptr;
}

}  // namespace

CQuickFileOpHandle::CQuickFileOpHandle(uint8_t op, std::vector<uint8_t> payload, bool internal, uint16_t requestSerial,
                                       tagSRequesterLink requester)
    : m_op(op),
      m_payload(std::move(payload)),
      m_internal(internal),
      m_requestSerial(requestSerial),
      m_requester(requester) {
    init(EWorkerEventType_QuickFileOp, nullptr);
}

uint32_t CQuickFileOpHandle::u32At(size_t offset) const {
    if (offset + 4 > m_payload.size()) return 0;
    return m_payload[offset] | m_payload[offset + 1] << 8 | m_payload[offset + 2] << 16 |
           static_cast<uint32_t>(m_payload[offset + 3]) << 24;
}

void CQuickFileOpHandle::run() {
    const uint8_t group = groupIdx();
    if (!m_internal && !outputGroupExists(group)) return;
    {
        // The save requests below look at the model: they wait until the
        // quick-file lock is given back.
        auto jobs = lockQuickFileJobs();
        switch (m_op) {
            case kOpRead:
                readFile();
                break;
            case kOpCrc:
                crcFile();
                break;
            case kOpWrite:
                writeFile();
                break;
            case kOpDelete:
                if (m_hasDeleteTarget) {
                    const std::shared_ptr<CQuickFile> target = m_deleteTarget.lock();
                    if (target) deleteQuickFile(group, target);
                } else {
                    deleteQuickFile(group);
                }
                break;
            default:
                break;
        }
    }
    if (!m_internal && savesAfter(m_op)) {
        IModelServices& services = modelServices();
        services.requestSaveAllOutputBoards();
        services.requestSaveOutputGroup(group);
    }
}

std::shared_ptr<CQuickFile> CQuickFileOpHandle::fileForRange(const char* op, int64_t& size) const {
    std::shared_ptr<CQuickFile> file = getQuickFile(groupIdx());
    if (!file) return nullptr;
    const uint32_t start = u32At(24), length = u32At(28);
    size = file->measureFileSize();
    if (size < 0) {
        spdlog::error("{}: size of {} cannot be read", op, file->getPath());
        return nullptr;
    }
    if (uint64_t(start) + length > uint64_t(size)) {
        spdlog::error("{}: error parameter exists, op pos is error, fileSize {}, startAddr {}, opLen {}", op, size,
                      start, length);
        return nullptr;
    }
    return file;
}

void CQuickFileOpHandle::readFile() {
    int64_t size = 0;
    const std::shared_ptr<CQuickFile> file = fileForRange("readFile", size);
    if (!file) return;
    const uint32_t start = u32At(24), length = u32At(28);
    // A file restored from a package may exceed what a host may write; one
    // answer stays within that bound all the same.
    if (length > kQuickFileMaxSize) {
        spdlog::error("{}: opLen {} beyond the limit of {}", "readFile", length, kQuickFileMaxSize);
        return;
    }
    std::vector<uint8_t> record(kQuickFileAnswerHead + length, 0);
    const CQuickFile::Info info = file->getInfo();
    std::copy(info.begin(), info.begin() + 16, record.begin());
    zelvo::putLe32(record, 28, start);
    zelvo::putLe32(record, 32, static_cast<uint32_t>(size));
    uint32_t crc = 0;
    if (!file->read(start, length, record.data() + kQuickFileAnswerHead, crc)) {
        spdlog::error("{}: {} does not open", "readFile", file->getPath());
        return;
    }
    zelvo::putLe32(record, 36, crc);
    sendReadFileData(record.data(), record.size(), m_requestSerial, m_requester);
}

void CQuickFileOpHandle::crcFile() {
    int64_t size = 0;
    const std::shared_ptr<CQuickFile> file = fileForRange("crcFile", size);
    if (!file) return;
    const uint32_t expected = u32At(32);
    const uint32_t computed = file->crcFile(u32At(24), u32At(28), expected);
    spdlog::info("{}, crc={}, calcCrc={}", "crcFile", expected, computed);
}

void CQuickFileOpHandle::writeFile() {
    const uint32_t start = u32At(24), length = u32At(28), total = u32At(32);
    const size_t dataSize = m_payload.size() > kQuickFileRequestHead ? m_payload.size() - kQuickFileRequestHead : 0;
    if (m_payload.size() < kQuickFileRequestHead || uint64_t(start) + length > total || dataSize < length) {
        spdlog::error("{}: error parameter exists, op pos is error, fileSize {}, dataSize {}, startAddr {}, opLen {}",
                      "writeFile", total, dataSize, start, length);
        return;
    }
    if (total > kQuickFileMaxSize) {
        spdlog::error("{}: fileSize {} beyond the limit of {}", "writeFile", total, kQuickFileMaxSize);
        return;
    }
    const uint8_t group = groupIdx();
    std::shared_ptr<CQuickFile> file = getQuickFile(group);
    if (!file) {
        CQuickFile::Info info{};
        std::copy(m_payload.begin(), m_payload.begin() + kQuickFileInfoSize, info.begin());
        createQuickFile(getQuickFilePath(group), info);
        file = getQuickFile(group);
    }
    if (file && !file->write(start, m_payload.data() + kQuickFileRequestHead, length))
        spdlog::error("{}: {} could not be written", "writeFile", file->getPath());
}

void CQuickFileWork::process(const std::shared_ptr<CBaseEvent>& event) {
    if (auto handle = std::dynamic_pointer_cast<CQuickFileOpHandle>(event)) handle->run();
}

bool CQuickFileWork::match(const std::shared_ptr<CBaseEvent>& event) {
    return event && event->getType() == EWorkerEventType_QuickFileOp;
}
