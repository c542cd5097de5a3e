#pragma once
// The application object in the benchmark's own process, on a fresh data root
// under the temporary folder, with both FPGA links replaced by one counting
// sink and the model's sleeps counted instead of slept: what a bench times is
// the building and queueing of frames alone. Logging is off.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "core/OutputLinks.h"

namespace bench {

// Counts the frames written to the links it is registered for.
class CountingSink : public COutputLinkSink {
public:
    void sendData(const FrameWrapperPtr&) override;
    uint64_t count();
    std::chrono::steady_clock::time_point lastFrameTime();
    // Waits until no frame came for 50 ms.
    void drain();

private:
    std::mutex m_mutex;
    uint64_t m_count = 0;
    std::chrono::steady_clock::time_point m_last{};
};

// Model sleeps (settle pauses between FPGA pushes) are added up, not slept.
class NoSleepServices : public ModelServicesImpl {
public:
    int64_t sleptMs = 0;
    void sleepMillis(int64_t ms) override { sleptMs += ms; }
};

// The boards of a large chassis (model lock held): 6 input boards (slots
// 16-21) of four live 1080p60 inputs and 10 LED output boards (slots 24-33)
// of 12 net ports.
void addLargeChassisBoards();

class InProcessModel {
public:
    // `rootName`: the data root's folder name under the temporary folder.
    explicit InProcessModel(const std::string& rootName);
    InProcessModel(const InProcessModel&) = delete;
    InProcessModel& operator=(const InProcessModel&) = delete;

    CountingSink& sink() { return *m_sink; }
    NoSleepServices& services() { return m_services; }

    // Puts the links and services back and ends the process without tearing
    // the application down under its running output threads.
    [[noreturn]] void exit(int status = 0);

private:
    NoSleepServices m_services;
    std::shared_ptr<CountingSink> m_sink = std::make_shared<CountingSink>();
};

}  // namespace bench
