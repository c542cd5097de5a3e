/*
 * Runs the application object inside the benchmark process and counts the frames it puts out. The
 * constructor sets the data root, the model services and the sinks, and only then calls
 * getApplication(). From there frames reach CountingSink::sendData, and drain() polls the count
 * from the caller's thread. exit() unhooks sinks and services before ending the process.
 */
#include "bench/support/InProcessModel.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <spdlog/spdlog.h>

#include "service/CApplication.h"
#include "device/CDeviceSimulator.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputBoardSimulator.h"

namespace bench {

void CountingSink::sendData(const FrameWrapperPtr&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_last = std::chrono::steady_clock::now();
}

uint64_t CountingSink::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

// The clock's epoch until a first frame comes.
std::chrono::steady_clock::time_point CountingSink::lastFrameTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
}

// Compares the count across sleeps: readings of 10, 14 and 14 return after the second sleep. With
// no frames it still takes 50 ms, and it goes on while each sleep brings new ones.
void CountingSink::drain() {
    uint64_t seen = count();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = count();
        if (now == seen) return;
        seen = now;
    }
}

void addLargeChassisBoards() {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    for (uint16_t slot = 16; slot < 22; ++slot) {
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(slot, slot, 0x11, 0, 4, 1, 1, 0xF0));
        for (uint8_t p = 0; p < 4; ++p) {
            tagSSignalInfo s{};
            s.flags = 1;
            s.width = 1920;
            s.height = 1080;
            // In hundredths of a hertz: 6000 is 60 Hz.
            s.frameRate = 6000.0f;
            board->addInputPort(0x11, p, p)->getVideoSource()->setSignalInfo(s);
        }
    }
    for (uint16_t slot = 24; slot < 34; ++slot) {
        auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(slot, slot, 0x84, 0, 5, 1, 1, 0xF0));
        for (uint16_t p = 0; p < 12; ++p) board->addNetport(0x82, uint8_t(p), 0, p);
    }
}

InProcessModel::InProcessModel(const std::string& rootName) {
    spdlog::set_level(spdlog::level::off);
    const std::string root = (std::filesystem::temp_directory_path() / rootName).string();
    std::filesystem::create_directories(root);
    ::setenv("ZELVO_ROOT", root.c_str(), 1);
    setModelServices(&m_services);
    OutputLinks::registerSink(EOutputLink::FpgaSpi, m_sink);
    OutputLinks::registerSink(EOutputLink::FpgaLan, m_sink);
    getApplication();
}

void InProcessModel::exit(int status) {
    for (int i = 0; i < kOutputLinkCount; ++i) OutputLinks::registerSink(static_cast<EOutputLink>(i), nullptr);
    setModelServices(nullptr);
    std::fflush(stdout);
    // _Exit runs no static destructors or atexit handlers and may leave stdio unflushed, hence the
    // fflush before it.
    std::_Exit(status);
}

}  // namespace bench
