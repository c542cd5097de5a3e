#pragma once
// Parser of host-side frames (TCP, UDP, serial lines). It joins commands that
// arrive split over several parts, finds the command object of the frame's
// class and runs it: ready, then check, process and send each result. A block
// read of a block whose low code byte is 0x80 or 0x60, from TCP or the front
// panel, is served even before the device is ready. Process-wide singleton,
// released by the frame dispatcher at exit. Frames come from the main thread
// and the UDP thread: one frame goes through the parser and its command
// objects at a time (the parser's own lock, taken before the model lock), and
// is handled under the model lock, which a handler may let go of around a
// sleep.
//
// A command whose class runs long (a factory reset waits on the FPGA) is run
// on a pool thread in an object of its own, under the model lock but not the
// parser's, so other hosts' frames go on meanwhile. Its own host's later
// frames are held (at most kMaxHeldFrames, more are dropped with a log line)
// and handled in order once it has finished. At most kMaxLongSources hosts
// have a long command off the receiving thread; another one beyond them, or
// with no pool (the service stopping), runs where it was received.
//
// A UDP host cannot be made to wait: while what its earlier commands queued
// for the device still waits past the bound (core/Backlog.h), its next
// command is not run and gets the busy answer (13) when it asked for one.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/TurnMutex.h"

#include "protocol/CAbstractParser.h"

class CSplitFrameAssembler;

class CHtaParser : public CAbstractParser {
public:
    static constexpr std::size_t kMaxHeldFrames = 256;
    static constexpr std::size_t kMaxLongSources = 4;

    CHtaParser();
    // Waits for the long commands running off their threads to end.
    ~CHtaParser() override;

    // The parser, created on first use (again after releaseInstance).
    static CHtaParser* getInstance();
    static void releaseInstance();

    void parse(const FrameWrapperPtr& frame) override;
    // check, then process and send each result.
    void processFrame(const std::shared_ptr<CBaseFrame>& object);

    // Forgets what is kept for a source (a closed connection): its stored
    // split parts and the frames held behind its long command.
    void dropSource(const _stFrameWrapper& source);
    // How many sources have split parts stored.
    std::size_t splitSourceCount();

private:
    // A UDP command whose host must wait for the device's backlogs
    // (core/Backlog.h): the busy answer when it asked for one, a log line at
    // most once a second; true when it is not to run.
    static bool refusedBusy(const FrameWrapperPtr& frame);
    static bool servedBeforeReady(const FrameWrapperPtr& frame);
    // The frame's command code (core/TcpFrameCutter.h), what it queues is
    // counted against (core/Backlog.h).
    static std::uint32_t commandCodeOf(const _stFrameWrapper& frame);
    // processFrame, counting what it queues against the command's code.
    void runCommand(const std::shared_ptr<CBaseFrame>& command);
    // Under the parser lock: handles the frame, or gives back the long
    // command it makes (an object of its own, data set, ready) to run.
    std::shared_ptr<CBaseFrame> handleLocked(const FrameWrapperPtr& frame);
    // Under the parser lock: queues `frame` behind its source's long command.
    void holdFrame(std::deque<FrameWrapperPtr>& held, const FrameWrapperPtr& frame);
    // On a pool thread: runs the source's long command, then the frames held
    // behind it in order (another long one among them runs here too).
    void runLongCommands(const FrameSourceKey& source, std::shared_ptr<CBaseFrame> command);

    // Taken in turns: the UDP thread, parsing command after command, never
    // keeps the main loop waiting longer than one of them.
    zelvo::TurnMutex m_parseMutex;
    std::unique_ptr<CSplitFrameAssembler> m_assembler;
    // Sources with a long command running off their thread, and their frames since.
    std::map<FrameSourceKey, std::deque<FrameWrapperPtr>> m_heldSources;
    std::condition_variable_any m_longCommandsEnded;  // m_heldSources became empty
};
