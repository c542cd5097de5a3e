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
// sleep without another frame entering the parser.
#include <memory>
#include <mutex>

#include "protocol/CAbstractParser.h"

class CSplitFrameAssembler;

class CHtaParser : public CAbstractParser {
public:
    CHtaParser();
    ~CHtaParser() override;

    // The parser, created on first use (again after releaseInstance).
    static CHtaParser* getInstance();
    static void releaseInstance();

    void parse(const FrameWrapperPtr& frame) override;
    // check, then process and send each result.
    void processFrame(const std::shared_ptr<CBaseFrame>& object);

    // Forgets the stored split parts of a source (a closed connection).
    void dropSplitParts(const _stFrameWrapper& source);
    // How many sources have split parts stored.
    std::size_t splitSourceCount();

private:
    static bool servedBeforeReady(const FrameWrapperPtr& frame);

    std::recursive_mutex m_parseMutex;
    std::unique_ptr<CSplitFrameAssembler> m_assembler;
};
