#include "protocol/CHtaParser.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "core/ApplicationParts.h"
#include "core/Backlog.h"
#include "core/CFrameDispatcher.h"
#include "core/CLibevent.h"
#include "core/CWorkerManager.h"
#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "core/TcpFrameCutter.h"
#include "protocol/CBaseFrameFactory.h"
#include "protocol/CHostToArmBaseFrame.h"
#include "protocol/HostAnswerResult.h"
#include "protocol/CSplitFrameAssembler.h"

CHtaParser::CHtaParser() : CAbstractParser("CHtaParser") {}

CHtaParser::~CHtaParser() {
    std::unique_lock<zelvo::TurnMutex> parserLock(m_parseMutex);
    m_longCommandsEnded.wait(parserLock, [this] { return m_heldSources.empty(); });
    ZELVO_LOG_LIMITED(spdlog::level::info, "~CHtaParser");
}

CHtaParser* CHtaParser::getInstance() { return CParserInstance<CHtaParser>::get(); }

void CHtaParser::releaseInstance() { CParserInstance<CHtaParser>::release(); }

bool CHtaParser::servedBeforeReady(const FrameWrapperPtr& frame) {
    if (frame->channelType != FrameChannelType_HTA_LAN && frame->channelType != FrameChannelType_FMTA_UART)
        return false;
    zelvo::ByteReader in(std::as_const(*frame).bytes());
    // The shortest block read ends with its 16-bit block code at bytes 22-23.
    if (in.size() < 24) return false;
    // A block read (01 00 00); byte 22 is the low byte of its block code.
    return in.at(0) == 0x01 && in.at(1) == 0x00 && in.at(2) == 0x00 && (in.at(22) == 0x80 || in.at(22) == 0x60);
}

bool CHtaParser::refusedBusy(const FrameWrapperPtr& frame) {
    if (!CLibevent::getInstance().isUdpHostFrame(*frame)) return false;
    const zelvo::BacklogSenderPtr sender = zelvo::currentBacklogSender();
    // A command that never queued anything (a probe, a read, the heartbeat)
    // is served whatever the charges.
    const unsigned kinds = zelvo::backlogKindsOf(commandCodeOf(*frame));
    if (!sender || kinds == 0 || !sender->mustWait(false, kinds)) return false;
    zelvo::ByteReader in(frame->bytes());
    // A UDP host cannot be made to wait: while its earlier commands' work
    // still waits for the device past the bound, its next ones that would
    // add to it are not run.
    const bool answer = in.at(9) & CHostToArmBaseFrame::kFlagAnswer;
    if (answer) {
        if (CFrameDispatcher* dispatcher = getFrameDispatcher())
            dispatcher->sendRawFrame(CHostToArmBaseFrame::immediateAnswer(*frame, frame->bytes(), HostAnswer_Busy, 0));
    }
    // One line a second, whatever the hosts send meanwhile.
    ZELVO_LOG_LIMITED(spdlog::level::warn,
                      "CHtaParser: {}'s earlier commands still wait for the device: its commands are not run "
                      "(answered busy when asked)",
                      sender->name());
    return true;
}

void CHtaParser::parse(const FrameWrapperPtr& frame) {
    if (!frame) return;
    notifyObserver(frame);
    if (refusedBusy(frame)) return;
    // A long command's job carries the code with its sender (CWorkerManager).
    zelvo::ScopedBacklogCommand scope(commandCodeOf(*frame));
    std::lock_guard<zelvo::TurnMutex> parserLock(m_parseMutex);
    const FrameSourceKey source = frameSourceKey(*frame);
    if (auto held = m_heldSources.find(source); held != m_heldSources.end()) {
        holdFrame(held->second, frame);
        return;
    }
    std::shared_ptr<CBaseFrame> command = handleLocked(frame);
    if (!command) return;
    CWorkerManager* workers = isApplicationCreated() ? getWorkerManager() : nullptr;
    if (workers && m_heldSources.size() < kMaxLongSources) {
        m_heldSources.emplace(source, std::deque<FrameWrapperPtr>{});
        // A job dropped at a stop never runs: the host's hold (and the frames
        // held behind it) goes with the job, or the parser's end would wait
        // for it for ever.
        struct SHold {
            std::function<void()> release;
            bool ran = false;
            ~SHold() {
                if (!ran) release();
            }
        };
        auto hold = std::make_shared<SHold>();
        hold->release = [this, source] {
            std::lock_guard<zelvo::TurnMutex> lock(m_parseMutex);
            m_heldSources.erase(source);
            if (m_heldSources.empty()) m_longCommandsEnded.notify_all();
        };
        auto job = std::make_shared<CTaskEvent>(EWorkerEventType_HostCommand, [this, source, command, hold] {
            hold->ran = true;
            runLongCommands(source, command);
        });
        if (workers->run(job)) return;
        hold->ran = true;
        m_heldSources.erase(source);
        if (m_heldSources.empty()) m_longCommandsEnded.notify_all();
    }
    zelvo::ModelLock lock(zelvo::modelMutex());
    processFrame(command);
}

std::uint32_t CHtaParser::commandCodeOf(const _stFrameWrapper& frame) {
    const auto bytes = frame.bytes();
    // A frame too short for its command bytes runs nothing.
    return bytes.size() < 3 ? zelvo::ScopedBacklogCommand::kNone : zelvo::backlogCommandKey(bytes);
}

void CHtaParser::runCommand(const std::shared_ptr<CBaseFrame>& command) {
    zelvo::ScopedBacklogCommand scope(commandCodeOf(*command->frame()));
    processFrame(command);
}

std::shared_ptr<CBaseFrame> CHtaParser::handleLocked(const FrameWrapperPtr& frame) {
    // What the command queues counts against its code (core/Backlog.h).
    zelvo::ScopedBacklogCommand scope(commandCodeOf(*frame));
    zelvo::ModelLock lock(zelvo::modelMutex());
    zelvo::ByteReader in(std::as_const(*frame).bytes());
    if (in.at(9) & 0x80) {
        if (!m_assembler) m_assembler = std::make_unique<CSplitFrameAssembler>();
        if (!m_assembler->addPart(frame)) return nullptr;
    }
    auto object = getFrame(frame);
    if (!object) return nullptr;
    // The cached object goes on serving the class while a long one runs.
    if (object->runsLong()) object = CBaseFrameFactory::createFrame(frame);
    if (!object) return nullptr;
    object->setData(frame);
    if (!object->ready() && !servedBeforeReady(frame)) return nullptr;
    if (object->runsLong()) return object;
    processFrame(object);
    return nullptr;
}

void CHtaParser::holdFrame(std::deque<FrameWrapperPtr>& held, const FrameWrapperPtr& frame) {
    if (held.size() >= kMaxHeldFrames) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "{}: {} frames of this host wait behind its long command already: frame dropped", getName(),
                          held.size());
        return;
    }
    held.push_back(frame);
}

void CHtaParser::runLongCommands(const FrameSourceKey& source, std::shared_ptr<CBaseFrame> command) {
    while (command) {
        try {
            zelvo::ModelLock lock(zelvo::modelMutex());
            runCommand(command);
        } catch (const std::exception& e) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: {} failed: {}", getName(), command->getClassName(), e.what());
        }
        command.reset();
        std::lock_guard<zelvo::TurnMutex> parserLock(m_parseMutex);
        auto held = m_heldSources.find(source);
        if (held == m_heldSources.end()) return;
        while (!command && !held->second.empty()) {
            const FrameWrapperPtr next = std::move(held->second.front());
            held->second.pop_front();
            command = handleLocked(next);
        }
        if (command) continue;
        m_heldSources.erase(held);
        if (m_heldSources.empty()) m_longCommandsEnded.notify_all();
    }
}

void CHtaParser::processFrame(const std::shared_ptr<CBaseFrame>& object) {
    if (!object->check()) return;
    std::list<FrameWrapperPtr> results = object->process();
    // A UDP request's sender may be forged: its answer stays within a few frames.
    CLibevent& links = CLibevent::getInstance();
    const auto toUdpHost = [&links](const FrameWrapperPtr& r) { return r && links.isUdpHostFrame(*r); };
    const auto udpAnswer = std::find_if(results.begin(), results.end(), toUdpHost);
    if (udpAnswer != results.end() &&
        !links.udpAnswerAllowed((*udpAnswer)->descriptor,
                                static_cast<std::size_t>(std::count_if(results.begin(), results.end(), toUdpHost)),
                                object->getClassName()))
        results.remove_if(toUdpHost);
    for (auto& result : results) object->send(result);
}

void CHtaParser::dropSource(const _stFrameWrapper& source) {
    std::lock_guard<zelvo::TurnMutex> parserLock(m_parseMutex);
    if (m_assembler) m_assembler->dropSource(source);
    // The long command itself ends as it would; nobody reads the answers of what followed it.
    if (auto held = m_heldSources.find(frameSourceKey(source)); held != m_heldSources.end()) held->second.clear();
}

std::size_t CHtaParser::splitSourceCount() {
    std::lock_guard<zelvo::TurnMutex> parserLock(m_parseMutex);
    return m_assembler ? m_assembler->sourceCount() : 0;
}
