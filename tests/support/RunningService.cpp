/*
 * Runs the real service as a child process on a temporary data root and reads what it tells over
 * TCP, in its output and in its FPGA log. RunningService starts one at construction and keeps it
 * for its own life; RestartableService can start, stop and kill one repeatedly on the same root. A
 * normal start first learns the ports from the output, then waits for the ready line.
 * readHostReport cuts the byte stream of a client into frames and picks out those of one request.
 */
#include "tests/support/RunningService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "tests/support/ChassisDescription.h"

namespace zelvotest {
namespace {

constexpr size_t kReportHeader = 32;
constexpr size_t kLanHeaderBytes = 32;
}  // namespace

const Bytes kRegisterForUploads = hexBytes("82 00 00 15 00 00 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 01");

bool HostReport::hasBlock(uint16_t code) const {
    return std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) { return b.code == code; });
}

// Without `done`, each read lasts `window` and the first one that brings nothing ends the loop, so
// `window` counts quiet time. With `done` it bounds the whole read.
HostReport readHostReport(TcpHostClient& host, uint16_t serial, std::chrono::milliseconds window,
                          const std::function<bool(const HostReport&)>& done) {
    HostReport report;
    Bytes got;
    // With `done`, read in short slices until it holds or `window` is over.
    const auto deadline = std::chrono::steady_clock::now() + window;
    const std::chrono::milliseconds slice = done ? std::min(window, std::chrono::milliseconds(100)) : window;
    while (!report.closed && !(done && done(report))) {
        const Bytes more = host.receiveFor(slice);
        if (more.empty() && !done) break;
        got.insert(got.end(), more.begin(), more.end());
        size_t at = 0;
        while (got.size() - at >= kReportHeader) {
            // Little-endian and counting the whole frame, header included: bytes 0x2C 0x01 give
            // 0x012C = 300.
            const size_t length = got[at + 3] | got[at + 4] << 8;
            // An incomplete frame waits for the next read. A length of 0 would leave `at` where it
            // is and loop for ever.
            if (length < 5 || got.size() - at < length) break;
            const Bytes frame(got.begin() + static_cast<std::ptrdiff_t>(at),
                              got.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
            report.frames.push_back(frame);
            if (frame[0] == 0xEF) report.answered = true;
            const bool ours = frame[0] == 0xF8 && (frame[13] | frame[14] << 8) == serial;
            if (!ours) continue;
            const bool closing = length == kReportHeader && frame[12] == 1;
            (closing ? report.closed : report.opened) = true;
            // The block's code lies 4 bytes into the block, at bytes 36 and 37 of the frame; the
            // length test keeps that read inside the frame.
            if (length > kReportHeader + 8 && frame[kReportHeader] == 0xAB)
                report.blocks.push_back({static_cast<uint16_t>(frame[kReportHeader + 4] | frame[kReportHeader + 5] << 8),
                                         Bytes(frame.begin() + kReportHeader, frame.end())});
        }
        // Only whole frames are dropped; the start of a split one stays for the next read to
        // complete.
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at));
        // Looked at after the parsing, so what the last slice brought still counts.
        if (done && std::chrono::steady_clock::now() >= deadline) break;
    }
    return report;
}

std::vector<Bytes> loggedFpgaFrames(const std::string& root) {
    std::istringstream in(readFile(root + "/platform/fpga-frames.log"));
    std::vector<Bytes> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string ms, link, hex;
        fields >> ms >> link >> hex;
        // The log holds two hex digits a byte, so the 32 header bytes of a "lan" line are 64
        // characters. Lines with nothing beyond them are left out.
        const size_t skip = 2 * (link == "lan" ? kLanHeaderBytes : 0);
        if (hex.size() <= skip) continue;
        out.push_back(hexBytes(hex.substr(skip)));
    }
    return out;
}

// `root` is declared before `zelvo`, so the folder exists when the process starts and is removed
// only after the process has been ended.
RunningService::RunningService() : zelvo(root.path(), {std::to_string(freePort(SOCK_DGRAM))}) {
    m_port = tcpPortOf(zelvo);
    if (m_port <= 0) {
        ADD_FAILURE() << "no TCP port logged\n" << zelvo.output();
        return;
    }
    m_ready = zelvo.waitForOutput("setDeviceParamReady ready", std::chrono::seconds(120));
    if (!m_ready) ADD_FAILURE() << "the device did not become ready\n" << zelvo.output();
}

TcpHostClient RunningService::registeredHost() {
    TcpHostClient host(m_port);
    EXPECT_TRUE(host.connected());
    EXPECT_TRUE(host.send(kRegisterForUploads));
    // No `done` here: this reads until 500 ms pass without data or a report with serial 0 closes,
    // so that a test does not take these frames for its own.
    readHostReport(host, 0, std::chrono::milliseconds(500));
    return host;
}

std::vector<Bytes> RunningService::fpgaFramesSince(size_t count) const {
    std::vector<Bytes> all = fpgaFrames();
    // A `count` beyond the log's length gives an empty list.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
    return all;
}

RestartableService::RestartableService(std::vector<std::string> settings) : m_settings(std::move(settings)) {}

RestartableService::~RestartableService() = default;

bool RestartableService::start(std::chrono::milliseconds timeout) { return start({}, nullptr, timeout); }

// `then` runs while the service is still starting. Each wait is given the full `timeout`, so a
// slow start can last longer than one `timeout`.
bool RestartableService::start(const std::string& line, const std::function<void()>& then,
                               std::chrono::milliseconds timeout) {
    // Picked for the first start only; later starts ask for the same port again.
    if (m_udpPort < 0) m_udpPort = freePort(SOCK_DGRAM);
    m_process = std::make_unique<ZelvoProcess>(m_root.path(), std::vector<std::string>{std::to_string(m_udpPort)},
                                               m_settings);
    if (then) {
        if (!m_process->waitForOutput(line, timeout)) return false;
        then();
    }
    return learnPorts(timeout) && waitReady(timeout);
}

bool RestartableService::learnPorts(std::chrono::milliseconds timeout) {
    m_tcpPort = tcpPortOf(*m_process, timeout);
    // Another process may have taken the port meanwhile: the one bound counts.
    const int udpPort = udpPortOf(*m_process, timeout);
    // When no port is found the former one is kept for the next start.
    if (udpPort > 0) m_udpPort = udpPort;
    return m_tcpPort > 0 && udpPort > 0;
}

bool RestartableService::startHeld(std::chrono::milliseconds timeout) {
    // The description must say "silent" before the process exists, or the service could see the
    // boards first.
    if (!editChassis(m_root.path(), [](nlohmann::json& d) { d["silent"] = true; }, true)) return false;
    if (m_udpPort < 0) m_udpPort = freePort(SOCK_DGRAM);
    m_process = std::make_unique<ZelvoProcess>(m_root.path(), std::vector<std::string>{std::to_string(m_udpPort)},
                                               m_settings);
    return learnPorts(timeout);
}

bool RestartableService::releaseStart() {
    return editChassis(m_root.path(), [](nlohmann::json& d) { d.erase("silent"); });
}

bool RestartableService::waitReady(std::chrono::milliseconds timeout) const {
    return m_process && m_process->waitForOutput("setDeviceParamReady ready", timeout);
}

int RestartableService::stop(std::chrono::milliseconds timeout) {
    if (!m_process) return -1;
    m_process->signal(SIGINT);
    const int status = m_process->waitExit(timeout);
    // After a time-out the process still runs; destroying the object kills it, so none is left on
    // the root either way.
    m_process.reset();
    return status;
}

void RestartableService::kill() {
    if (!m_process) return;
    m_process->signal(SIGKILL);
    m_process->waitExit();
    m_process.reset();
}

bool RestartableService::restart() {
    // The exit status is dropped; a case that checks it calls stop() and start() itself.
    stop();
    return start();
}

bool RestartableService::restart(const std::string& line, const std::function<void()>& then) {
    stop();
    return start(line, then);
}

std::string RestartableService::output() const { return m_process ? m_process->output() : std::string(); }

std::string RestartableService::outputSince(std::size_t mark) const {
    return m_process ? m_process->outputFrom(mark) : std::string();
}

bool RestartableService::waitForOutputSince(std::size_t mark, const std::string& text,
                                            std::chrono::milliseconds timeout) const {
    // Each look reads only what came since the last one (with the tail where
    // `text` may have begun): the log of a long run is megabytes.
    std::size_t from = mark;
    const ChildProcess* process = nullptr;
    return waitUntil(
        [&] {
            // A restart meanwhile begins another output.
            if (m_process.get() != process) {
                // The offset reached in the old output would skip text of the new one, so the
                // search goes back to `mark`.
                process = m_process.get();
                from = mark;
            }
            const std::string more = outputSince(from);
            if (more.find(text) != std::string::npos) return true;
            if (more.size() >= text.size()) from += more.size() - text.size() + 1;
            return false;
        },
        timeout);
}

}  // namespace zelvotest
