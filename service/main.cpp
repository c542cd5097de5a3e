#include <malloc.h>
#include <sched.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// First of the project's: fmt's core is the libraries' instance, not a copy
// of this file's own (built unoptimised, it would serve the whole process).
#include "platform/FormatCore.h"
#include "service/CApplication.h"
#include "core/CConfigure.h"
#include "core/CConsoleParam.h"
#include "core/CLibevent.h"
#include "core/LogRateLimit.h"
#include "core/ThreadUtils.h"
#include "device/StorageBudget.h"
#include "platform/CSkia.h"
#include "platform/DeviceRoot.h"
#include "platform/EmulatedChassis.h"
#include "platform/ImageLibraryStandIn.h"
#include "platform/ReadingStandIns.h"

namespace {

constexpr size_t kLogFileSize = 16 * 1024 * 1024;
constexpr size_t kLogFiles = 60;

void setUpLogging() {
    std::string logDir = CConfigure().getLogDir();
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console};
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logDir + "/rotating.log", kLogFileSize,
                                                                           kLogFiles, false);
        file->set_level(spdlog::level::info);
        sinks.push_back(file);
    } catch (const spdlog::spdlog_ex& e) {
        // Without a writable log directory the service still runs, logging to the console.
        console->log(spdlog::details::log_msg("ZelvoService", spdlog::level::err,
                                              std::string("rotating log not opened: ") + e.what()));
    }
    auto logger = std::make_shared<spdlog::logger>("ZelvoService", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    spdlog::set_default_logger(logger);
    spdlog::info("default logger log message {}", logDir);
}

// Real-time scheduling as on the device. ZELVO_REALTIME=0 leaves the normal
// scheduler (for PC runs next to other work); without the privilege the
// failure is logged and the service goes on.
void setUpScheduling() {
    const char* setting = std::getenv("ZELVO_REALTIME");
    if (setting && std::strcmp(setting, "0") == 0) {
        spdlog::info("real-time scheduling off (ZELVO_REALTIME=0)");
        return;
    }
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    sched_setscheduler(0, SCHED_FIFO, &param);
    zelvo::setThreadPriority(99);
}

// Large buffers (a receiving-card table, a web reply, a copy buffer) are
// mapped on their own and go back to the system when freed. glibc would
// otherwise raise its mapping threshold to the largest block freed so far
// and serve such blocks from the arena of the thread that asked, where a
// worker thread keeps megabytes after its job.
void setUpMemory() {
#if defined(__GLIBC__)
    constexpr int kMapFromBytes = 128 * 1024;
    if (mallopt(M_MMAP_THRESHOLD, kMapFromBytes) != 1) spdlog::warn("mallopt M_MMAP_THRESHOLD refused");
#endif
}

// A smaller storage budget than the package's bounds (a trial of what a full
// device does, in seconds): ZELVO_DOCUMENTS_BUDGET and ZELVO_FILES_BUDGET in
// bytes. Larger figures keep the bounds; the loader follows the budget.
void setUpStorageBudget() {
    auto bytesOf = [](const char* name) -> uint64_t {
        const char* text = std::getenv(name);
        return text ? std::strtoull(text, nullptr, 10) : 0;
    };
    storagebudget::setLimits({bytesOf("ZELVO_DOCUMENTS_BUDGET"), bytesOf("ZELVO_FILES_BUDGET")});
    const storagebudget::SLimits limits = storagebudget::limits();
    spdlog::info("storage budget: documents {} bytes, copied files {} bytes", limits.documents, limits.files);
}

}  // namespace

int main(int argc, char** argv) {
    setUpMemory();
    setUpLogging();
    spdlog::info("ZelvoService started! thread id {}\n", ::gettid());
    setUpScheduling();
    setUpStorageBudget();
    // Before any monitor reads them: on a PC root the kernel's reading files
    // have stand-ins, so a pass logs no failure.
    platform::placeReadingStandIns();
    // A host's texts that do not convert are refused as often as it sends them.
    setCharsetFailureReporter(
        [](const char* reason) { ZELVO_LOG_LIMITED(spdlog::level::warn, "iconv failed : {}", reason); });

    CConsoleParam param;
    param.process(argc, argv);

    // On a PC the emulated FPGA reports the chassis of its description file
    // (it only sees frames when the SPI device is absent).
    // And the image-library application's stand-in connects as that peer.
    if (platform::isPcRoot()) {
        platform::EmulatedChassis::instance().attach();
        platform::ImageLibraryStandIn::instance().start([] { return CLibevent::getInstance().getTcpPort(); });
    }

    // ZELVO_TCP_PORT=0 lets the kernel pick a free host port: a test's
    // service then shares its port (and the connections counted per sender
    // on it) with nothing else on the machine.
    constexpr int kHostTcpPort = 9999;
    int status = CLibevent::getInstance().run(portSetting("ZELVO_TCP_PORT", kHostTcpPort, 0), param.getPort());
    platform::ImageLibraryStandIn::instance().stop();
    if (platform::isPcRoot()) platform::EmulatedChassis::instance().detach();
    if (status != 0) {
        if (isApplicationCreated()) getApplication().stopWork();
        return status;
    }

    // A start-up job may still be running: it ends (it sees the stop) before
    // the process's static objects go.
    if (isApplicationCreated()) getApplication().stopWork();
    spdlog::info("ZelvoService exited!\n");
    return 0;
}
