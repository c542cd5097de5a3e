#pragma once
// The receiving-card detection of the device's receiving-card library: which
// devices and output ports there are, what describes a port, and the status
// record of each card behind a port. The monitoring capture makes these calls,
// all on its own thread, in the order the library expects; the library's
// parameter-file commands are in platform/VekDevice.h.
//
// On a PC the library is a stand-in (RcvCardFileLibrary) that reads the
// cards from a JSON file; tests and benchmarks may install a library of their
// own. A record returned by VekReceiverDetectOneFast stays the library's and
// is valid until the library's next call: callers copy it at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The key of an output port as the library looks it up: 8 bytes, by value.
struct SRcvPortKey {
    int32_t boardId = 0;
    int32_t interfaceId = 0;
};
static_assert(sizeof(SRcvPortKey) == 8);

// The library's description of one output port (20 bytes).
struct SRcvPortMark {
    int32_t boardId = 0;
    int32_t boardType = 0;
    int32_t libraryWord8 = 0;  // the library's own
    int32_t interfaceId = 0;
    int32_t libraryWord16 = 0;  // the library's own
};
static_assert(sizeof(SRcvPortMark) == 20);

// Byte offsets of the fields of a card's status record that the service reads.
enum ERcvCardOffset : uint16_t {
    RcvCard_recvIndex = 12,  // unsigned 32-bit: the card's index on its port
    RcvCard_model = 16,
    RcvCard_armMajorVersion = 28,
    RcvCard_armMinorVersion = 32,
    RcvCard_x = 56,
    RcvCard_y = 60,
    RcvCard_width = 64,
    RcvCard_height = 68,
    RcvCard_temperature = 92,  // float
    RcvCard_humidity = 100,    // float
    RcvCard_runTime = 104,     // unsigned 32-bit
    RcvCard_voltage = 112,     // float, and the three voltages after it
    RcvCard_externalVoltage1 = 116,
    RcvCard_externalVoltage2 = 120,
    RcvCard_batteryVoltage = 124,
    RcvCard_bSmokeDetected = 128,  // bytes, non-zero = true
    RcvCard_bFan1On = 129,
    RcvCard_bFan2On = 130,
    RcvCard_powerStatus = 136,  // byte: bits 2-6 power supplies 1-5 normal
    RcvCard_networkPackets = 156,  // unsigned 32-bit
    RcvCard_errorPackets = 160,    // unsigned 32-bit
    RcvCard_boardTemperature = 168,  // float
    RcvCard_isNoTemperatureSensor = 188,  // byte
    RcvCard_isNoHumiditySensor = 189,     // byte
    RcvCard_fan1Speed = 254,  // unsigned 16-bit
    RcvCard_fan2Speed = 256,  // unsigned 16-bit
    RcvCard_bufferPointer = 5780,  // the library's 8-byte buffer pointer
    RcvCard_lurrinDoorLockStatus = 6244,  // byte
    RcvCard_drelnDoorLockStatus = 6245,   // byte
};

enum class ERcvCardFieldType : uint8_t { Byte, U16, I32, U32, F32 };

struct SRcvCardField {
    const char* name;
    uint16_t offset;
    ERcvCardFieldType type;
};

// Every field the service reads, by the name it is served under.
inline constexpr SRcvCardField kRcvCardFields[] = {
    {"recvIndex", RcvCard_recvIndex, ERcvCardFieldType::U32},
    {"model", RcvCard_model, ERcvCardFieldType::I32},
    {"armMajorVersion", RcvCard_armMajorVersion, ERcvCardFieldType::I32},
    {"armMinorVersion", RcvCard_armMinorVersion, ERcvCardFieldType::I32},
    {"x", RcvCard_x, ERcvCardFieldType::I32},
    {"y", RcvCard_y, ERcvCardFieldType::I32},
    {"width", RcvCard_width, ERcvCardFieldType::I32},
    {"height", RcvCard_height, ERcvCardFieldType::I32},
    {"temperature", RcvCard_temperature, ERcvCardFieldType::F32},
    {"humidity", RcvCard_humidity, ERcvCardFieldType::F32},
    {"runTime", RcvCard_runTime, ERcvCardFieldType::U32},
    {"voltage", RcvCard_voltage, ERcvCardFieldType::F32},
    {"externalVoltage1", RcvCard_externalVoltage1, ERcvCardFieldType::F32},
    {"externalVoltage2", RcvCard_externalVoltage2, ERcvCardFieldType::F32},
    {"batteryVoltage", RcvCard_batteryVoltage, ERcvCardFieldType::F32},
    {"bSmokeDetected", RcvCard_bSmokeDetected, ERcvCardFieldType::Byte},
    {"bFan1On", RcvCard_bFan1On, ERcvCardFieldType::Byte},
    {"bFan2On", RcvCard_bFan2On, ERcvCardFieldType::Byte},
    {"powerStatus", RcvCard_powerStatus, ERcvCardFieldType::Byte},
    {"networkPackets", RcvCard_networkPackets, ERcvCardFieldType::U32},
    {"errorPackets", RcvCard_errorPackets, ERcvCardFieldType::U32},
    {"boardTemperature", RcvCard_boardTemperature, ERcvCardFieldType::F32},
    {"isNoTemperatureSensor", RcvCard_isNoTemperatureSensor, ERcvCardFieldType::Byte},
    {"isNoHumiditySensor", RcvCard_isNoHumiditySensor, ERcvCardFieldType::Byte},
    {"fan1Speed", RcvCard_fan1Speed, ERcvCardFieldType::U16},
    {"fan2Speed", RcvCard_fan2Speed, ERcvCardFieldType::U16},
    {"lurrinDoorLockStatus", RcvCard_lurrinDoorLockStatus, ERcvCardFieldType::Byte},
    {"drelnDoorLockStatus", RcvCard_drelnDoorLockStatus, ERcvCardFieldType::Byte},
};

// The field of that name, or null.
const SRcvCardField* findRcvCardField(std::string_view name);

// The status record of one receiving card: 6364 bytes in the library's
// layout, all zero when made. The service keeps it as plain bytes: a copy is
// a byte copy that owns nothing. The library's buffer pointer inside it is
// not carried over from the library (fromLibrary leaves it zero), so no copy
// refers to the library's memory and none is ever released by the service.
struct SRcvCardInfo {
    static constexpr size_t kSize = 6364;

    std::array<uint8_t, kSize> bytes{};

    // A copy of the library's record at `record` (kSize bytes).
    static SRcvCardInfo fromLibrary(const void* record) {
        SRcvCardInfo card;
        std::memcpy(card.bytes.data(), record, kSize);
        std::memset(card.bytes.data() + RcvCard_bufferPointer, 0, sizeof(uint64_t));
        return card;
    }

    template <class T>
    T read(size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= kSize) std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    template <class T>
    void write(size_t offset, T value) {
        if (offset + sizeof(T) <= kSize) std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }

    uint32_t recvIndex() const { return read<uint32_t>(RcvCard_recvIndex); }
    int32_t model() const { return read<int32_t>(RcvCard_model); }
};
static_assert(sizeof(SRcvCardInfo) == SRcvCardInfo::kSize);

// The library's monitoring calls. The device argument is always 0 (the first
// device found). Results are as the library gives them: negative is failure.
class IRcvCardLibrary {
public:
    virtual ~IRcvCardLibrary() = default;

    virtual int32_t VekSetIsUseLoopbackIP(int32_t use) = 0;
    // Searches the devices again (the argument selects how; always 16).
    virtual int32_t VekSearchAllDeviceWithObject(int32_t how) = 0;
    // Devices found by the last search; below 1 means none.
    virtual int32_t VekGetDeviceCounts() = 0;
    virtual int32_t VekProcessorVDetectBoardCountInfo(int32_t device) = 0;
    virtual int32_t VekProcessorVDetectAllOutputPortInfo(int32_t device) = 0;
    // The absolute index of the port with that key, in `absPortIndex`.
    virtual int32_t VekProcessorVGetAbsPortIndexByPortMark(int32_t device, SRcvPortKey key,
                                                           int32_t* absPortIndex) = 0;
    // The number of output ports (indexes 0 to count - 1); `kind` is always 1.
    virtual int32_t VekProcessorVGetPortCount(int32_t device, int32_t kind) = 0;
    virtual int32_t VekProcessorVGetPortMarkByAbsPortIndex(int32_t device, int32_t absPortIndex,
                                                           SRcvPortMark* mark) = 0;
    // The status record of card `cardIndex` (0-based) on the port, in
    // `record`; negative or a null record when the card does not answer.
    virtual int32_t VekReceiverDetectOneFast(int32_t device, int32_t absPortIndex, int32_t cardIndex,
                                             const void** record) = 0;
};

namespace platform {

// The library in use: the stand-in, unless another was installed.
IRcvCardLibrary& rcvCardLibrary();

// Tests and benchmarks: makes `library` (not owned; it must outlive its use)
// the library in use; null restores the stand-in. Only while no capture runs.
void setRcvCardLibrary(IRcvCardLibrary* library);

}  // namespace platform
