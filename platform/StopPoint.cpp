/*
 * Lets a test halt the process at a chosen named point: the first line of a file under the PC root
 * must equal the caller's name exactly.
 */
#include "platform/StopPoint.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/DeviceRoot.h"

namespace platform {

void stopPoint(const char* name) {
    if (!isPcRoot()) return;
    const std::string file = devicePath("/platform/stop-at");
    std::ifstream in(file);
    std::string wanted;
    if (!in || !std::getline(in, wanted) || wanted != name) return;
    in.close();
    spdlog::warn("stopPoint: stopping at {}", name);
    spdlog::default_logger()->flush();
    // Renamed before the signal, because the process does not run on after raise until it is
    // continued. A repeated pass finds no file and goes on.
    std::rename(file.c_str(), (file + ".reached").c_str());
    ::raise(SIGSTOP);
}

}  // namespace platform
