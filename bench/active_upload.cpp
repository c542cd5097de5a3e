// Active upload of everything (batch 5) to 1 and to 8 connections registered
// for uploads, through the service's own main loop, upload thread and output
// threads on loopback TCP, in this process. The model holds the default
// output group (its 128 preset scenes make batch 10 the longest part). Prints
// per pass the frames each connection receives, the pass time (from queueing
// the request until every connection has read the last closing frame) and
// frames per second over all connections.
//
//   bench_active_upload [passes]
//
// Figures from a sanitizer build are not those of a release build.
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/support/Loopback.h"
#include "bench/support/Timing.h"
#include "service/CApplication.h"
#include "core/CLibevent.h"
#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CDeviceSimulatorHelper.h"

namespace {

using bench::Clock;
using bench::readExactly;

// Registers the connection as a host that takes active uploads. A
// registration is not answered: the answer to a network-state request sent
// behind it shows it was handled.
bool registerForUploads(int fd) {
    const uint8_t frame[21] = {0x82, 0x00, 0x00, 0x15, 0, 0, 0, 0, 0, 0x00, 0, 0, 0x34, 0x12, 0, 0, 0xFF, 0, 0, 0, 0x01};
    const uint8_t state[16] = {0xEB, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0};
    if (::send(fd, frame, sizeof frame, 0) != static_cast<ssize_t>(sizeof frame)) return false;
    if (::send(fd, state, sizeof state, 0) != static_cast<ssize_t>(sizeof state)) return false;
    uint8_t answer[47];
    return readExactly(fd, answer, sizeof answer);
}

// Reads frames until `reports` closing frames (byte 12 = 1) arrived; returns
// the number of frames, or -1 on a broken stream.
long readReports(int fd, int reports) {
    long frames = 0;
    std::vector<uint8_t> frame(2048);
    while (reports > 0) {
        if (!readExactly(fd, frame.data(), 32)) return -1;
        const size_t length = frame[3] | frame[4] << 8;
        if (length < 32 || length > frame.size() || !readExactly(fd, frame.data() + 32, length - 32)) return -1;
        ++frames;
        if (frame[12] == 1) --reports;
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char rootTemplate[] = "/tmp/zelvo-bench-XXXXXX";
    if (!::mkdtemp(rootTemplate)) return 1;
    ::setenv("ZELVO_ROOT", rootTemplate, 1);
    ::setenv("ZELVO_REALTIME", "0", 1);
    // Listeners on ports the kernel picks: none shared with a running service.
    ::setenv("ZELVO_METRICS_PORT", "0", 1);
    ::setenv("ZELVO_HTTP_PORT", "0", 1);
    spdlog::set_level(spdlog::level::warn);

    getApplication();
    getThreadManager()->startThreads();
    CActiveUploadDataThread* upload = getThreadManager()->getActiveUploadThread();
    // The host TCP listener on a port the kernel picks, named once bound.
    const int udp = bench::freeLoopbackPort(SOCK_DGRAM);
    std::thread loop([udp] { CLibevent::getInstance().run(0, udp); });
    while (!CLibevent::getInstance().getUdpServer() || CLibevent::getInstance().getTcpPort() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int tcp = CLibevent::getInstance().getTcpPort();
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
        if (!helper->getOutputGroup(0)) helper->addOutputGroup(0, 1, 0);
        helper->setDeviceParamReady(true);
    }

    // Batch 5 is sent as five reports (batches 6 to 10), each with its closing frame.
    constexpr int kReports = 5;
    {
        // Building the frames alone, as the upload thread does under the model lock.
        const auto start = Clock::now();
        size_t built = 0;
        for (int pass = 0; pass < passes; ++pass) {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (int32_t part : {EBatchDataBlock_AllBoards, EBatchDataBlock_Device, EBatchDataBlock_OutputGroupList,
                                 EBatchDataBlock_OutputGroupDetails, EBatchDataBlock_PresetScenes}) {
                tagSResolvedUploadBlock request;
                request.batch = part;
                request.outputGroups = CDeviceSimulatorHelper::getInstance()->getOutputGroups();
                built += CActiveUploadData(request, 0).fillFrames().size();
            }
        }
        const double ms = bench::msSince(start) / passes;
        std::printf("building the frames of one pass: %.2f ms for %zu frames\n", ms, built / passes);
    }
    std::printf("active upload of everything (batch 5), %d passes per row\n", passes);
    std::printf("%-12s %14s %14s %14s %16s\n", "connections", "frames/conn", "pass p50 ms", "pass max ms",
                "frames/s (all)");
    int status = 0;
    for (int connections : {1, 8}) {
        std::vector<int> fds;
        for (int i = 0; i < connections; ++i) {
            const int fd = bench::connectLoopback(tcp, 10);
            if (fd < 0 || !registerForUploads(fd)) {
                std::fprintf(stderr, "connection %d failed\n", i);
                return 1;
            }
            fds.push_back(fd);
        }
        std::vector<double> passMs;
        long framesPerConnection = 0;
        double totalSeconds = 0;
        for (int pass = 0; pass < passes; ++pass) {
            const auto start = Clock::now();
            upload->uploadAllBoards();
            for (int fd : fds) {
                const long frames = readReports(fd, kReports);
                if (frames < 0) {
                    std::fprintf(stderr, "stream broken\n");
                    status = 1;
                    break;
                }
                framesPerConnection = frames;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            totalSeconds += seconds;
            passMs.push_back(seconds * 1000);
        }
        const bench::Summary pass = bench::summarize(passMs);
        const double frames = double(framesPerConnection) * connections * passes;
        std::printf("%-12d %14ld %14.2f %14.2f %16.0f\n", connections, framesPerConnection, pass.p50, pass.max,
                    frames / totalSeconds);
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    CLibevent::getInstance().stop();
    loop.join();
    getThreadManager()->stopAllThreads();
    std::filesystem::remove_all(rootTemplate);
    return status;
}
