#pragma once
// Small helpers the output-group handlers share: payload fields, code sets,
// the group and its double-canvas partner, fixed-width texts of a payload as
// they may go into a log, the answer, the cyclic preset thread and a busy
// kind claimed for a background job. All run on the handler's thread with
// the model lock held.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/group10/OutputGroupCommands.h"
#include "core/CThreadManager.h"
#include "device/OutputGroupRecords.h"

class COutputGroup;
class CLoadPresetSceneCyclicallyThread;
class CWorkerManager;

namespace group10 {

// Little-endian fields of a zero-filled payload copy (callers stay inside it).
inline uint16_t u16At(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}
inline uint32_t u32At(const std::vector<uint8_t>& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

// The same, checked: a field past the payload's end throws std::out_of_range.
inline uint16_t u16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p.at(at) | p.at(at + 1) << 8); }
inline uint32_t u32(const std::vector<uint8_t>& p, size_t at) { return u16(p, at) | static_cast<uint32_t>(u16(p, at + 2)) << 16; }

inline std::set<EFpgaParamType> paramCodes(std::initializer_list<int> codes) {
    std::set<EFpgaParamType> out;
    for (int c : codes) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

// The group with this index, or null.
COutputGroup* outputGroup(uint8_t groupIdx);
// The group's double-canvas partner when that group exists (never the group itself).
COutputGroup* partnerOf(const COutputGroup& group);

// The text of a zero-padded field: up to its first zero byte, at most `width` bytes.
inline std::string fieldText(const uint8_t* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), width));
}

// A host text as it may go into a log: control bytes and backslashes become
// \xNN, so a name or subtitle cannot start a line of its own.
std::string logSafe(const std::string& text);

// A GB2312 text cut to fit a field of `width` bytes with its terminating
// zero: at most width - 1 bytes, never half of a two-byte character.
std::string fitGb2312Field(const std::string& text, size_t width);

// A host's GB2312 name as a parameter document keeps it (written as UTF-8).
// The model holds this, so the name a host reads back is the one a restart
// gives; none for a name with bytes that are no GB2312 character, which
// could not be kept (the command is refused).
std::optional<std::string> keptGb2312Name(const std::string& name);

// The immediate answer as the handler's only result (nothing when the
// request asked for none).
std::list<FrameWrapperPtr> answer(SOutputGroupRequest& request, uint32_t result, uint16_t value = 0,
                                  const void* extra = nullptr, size_t extraLength = 0);

// The cyclic preset thread, paused before presets or scene groups change and
// refreshed after; both do nothing while the thread does not exist.
void pauseCyclicPresets();
void refreshCyclicPresets();
// The worker pool, or null before the application exists.
CWorkerManager* workerPool();

// A busy kind claimed for a job about to be posted: the claim is one atomic
// test-and-set, so two requests can never both start the job. Released when
// the object goes out of scope unless handed to the posted job, which
// releases it when it ends.
class CBusyClaim {
public:
    explicit CBusyClaim(int32_t kind);
    ~CBusyClaim();
    CBusyClaim(const CBusyClaim&) = delete;
    CBusyClaim& operator=(const CBusyClaim&) = delete;

    bool held() const { return m_held; }
    // The job took the claim over.
    void handOver() { m_held = false; }

private:
    int32_t m_kind;
    bool m_held;
};

}  // namespace group10
