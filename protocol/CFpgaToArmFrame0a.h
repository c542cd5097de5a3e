#pragma once
// The board and status report of the FPGA (frame type 0x0a). It arrives in one
// or more parts, each answering one board-detection request; a part is checked
// (lengths, board blocks, check byte) and kept until the report is complete.
// A complete report updates the boards of the device model, uploads what
// changed and, once start-up has pushed the parameters, runs the status steps
// of the device model in their fixed order.
//
// The report also starts the service: the object is built when the first 0a
// report arrives (the parser creates it on first use and keeps it), which
// starts the power-on clock; the first complete report at least 2 s later
// while the image library is ready, or else the first one at least 8 s later,
// posts the power-on parameter load (event type 1) once.
//
// Parts of frame: 1-2 slot of the reporting chip, 7 chip index, 16 type 0x0a,
// 17 part count, 18 part index, 22-23 data length D (1..3432), 24.. board
// blocks, each led by its 16-bit length; the last byte of the first block is
// the 8-bit sum of frame bytes 1 to 22 + its length.
//
// Main loop thread only, model lock held (as every FPGA report).
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "protocol/CFpgaToArmBaseFrame.h"

class CBaseEvent;
struct tagSBoardChangeRecord;

class CFpgaToArmFrame0a : public CFpgaToArmBaseFrame {
public:
    static constexpr size_t kMinPartSize = 56;
    static constexpr size_t kMaxDataLength = 3432;
    static constexpr size_t kMaxFirstBlockLength = 3456;
    // A report has at most 255 parts: more held parts can never complete.
    static constexpr size_t kMaxHeldParts = 255;

    explicit CFpgaToArmFrame0a(std::string className);

    // Keeps the part when it passes checkPart; else logs why and drops it.
    void setData(FrameWrapperPtr frame) override;
    // True when the held parts form a complete report (a set that cannot is
    // dropped). Also hands the part count to the board-detection request.
    bool check() override;
    // Applies the complete report; sends nothing back.
    std::list<FrameWrapperPtr> process() override;

    bool checkPart(const _stFrameWrapper& part) const;
    size_t heldParts() const { return m_parts.size(); }

    // Process-wide: whether the power-on parameter load was posted.
    static bool isPowerOnLoadPosted();

    // Tests: the clock the power-on clock reads (steady clock by default), the
    // poster of the power-on event (the worker manager by default; false when
    // it refuses), and a reset of the process-wide state.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using EventPoster = std::function<bool(const std::shared_ptr<CBaseEvent>&)>;
    static void setClockForTesting(Clock clock);
    static void setEventPosterForTesting(EventPoster poster);
    static void resetForTesting();

private:
    void runStatusSteps(const tagSBoardChangeRecord& record);
    void postPowerOnLoadWhenDue();

    std::vector<FrameWrapperPtr> m_parts;
    const std::chrono::steady_clock::time_point m_powerOnClock;
};
