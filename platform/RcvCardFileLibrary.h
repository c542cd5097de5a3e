#pragma once
// The PC stand-in of the receiving-card detection: one device whose output
// ports and cards are described in "<data root>/platform/receiving-cards.json":
//
//   {"ports": [{"boardId": 1, "boardType": 5, "interfaceId": 0,
//               "cards": [{"model": 7, "voltage": 5.1, "powerStatus": 68}, ...]},
//              ...]}
//
// A port's position in the list is its absolute port index. A card's keys are
// the names of kRcvCardFields (platform/RcvCardLibrary.h); each is written at
// its offset into a zeroed record, "recvIndex" defaulting to the card's
// position. Byte fields take numbers or booleans. Cards answer in list order
// and the first missing index ends a port, as on a real link.
//
// Without the file there is one device without ports. The file is read again
// when it changed, at the calls that begin a detection pass (device count,
// port count, port lookup), so an edit is seen by the next pass. A file that
// does not parse, or a key of the wrong type, is logged and left out.
//
// Thread-safe (one mutex); records stay valid until the file is read again.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RcvCardLibrary.h"

namespace platform {

class RcvCardFileLibrary : public IRcvCardLibrary {
public:
    static std::string descriptionFile();

    int32_t VekSetIsUseLoopbackIP(int32_t use) override;
    int32_t VekSearchAllDeviceWithObject(int32_t how) override;
    int32_t VekGetDeviceCounts() override;
    int32_t VekProcessorVDetectBoardCountInfo(int32_t device) override;
    int32_t VekProcessorVDetectAllOutputPortInfo(int32_t device) override;
    int32_t VekProcessorVGetAbsPortIndexByPortMark(int32_t device, SRcvPortKey key, int32_t* absPortIndex) override;
    int32_t VekProcessorVGetPortCount(int32_t device, int32_t kind) override;
    int32_t VekProcessorVGetPortMarkByAbsPortIndex(int32_t device, int32_t absPortIndex,
                                                   SRcvPortMark* mark) override;
    int32_t VekReceiverDetectOneFast(int32_t device, int32_t absPortIndex, int32_t cardIndex,
                                     const void** record) override;

private:
    struct Port {
        SRcvPortMark mark;
        std::vector<SRcvCardInfo> cards;
    };

    void refreshLocked();
    const Port* portLocked(int32_t device, int32_t absPortIndex) const;

    std::mutex m_mutex;
    std::vector<Port> m_ports;
    int64_t m_fileStamp = -2;  // -1: no file; -2: never looked
    uint64_t m_fileSize = 0;
};

}  // namespace platform
