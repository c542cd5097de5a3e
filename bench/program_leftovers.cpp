// A package program that exits leaving many children running: how long its
// runner takes from the program's exit to its own return, while the keeper
// ends and reaps every child left. Each child is a fork of the shell waiting
// on a FIFO nobody writes. The program's exit is read from /proc/uptime
// (10 ms steps).
//
//   bench_program_leftovers [children...]   (default 100 1000 3000)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"

namespace {

double uptimeSeconds() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 1000, 3000};
    platform::setDataRootForTesting("");  // programs really run
    char pattern[] = "/tmp/bench-leftovers-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const std::string dir = made;
    const std::string fifo = dir + "/never";
    const std::string exitFile = dir + "/exit";
    std::printf("%10s %12s %22s %8s\n", "children", "run s", "exit to return ms", "status");
    for (int count : counts) {
        std::filesystem::remove(fifo);
        const std::string script = "mkfifo " + platform::shellQuote(fifo) + " && exec 3<>" + platform::shellQuote(fifo) +
                                   " && for i in $(seq " + std::to_string(count) +
                                   "); do read never <&3 & done; cat /proc/uptime > " +
                                   platform::shellQuote(exitFile) + "; exit 0";
        const auto start = std::chrono::steady_clock::now();
        const int status = platform::runPackageProgram({"sh", "-c", script}, dir, 600);
        const double returned = uptimeSeconds();
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double exited = 0;
        std::ifstream(exitFile) >> exited;
        std::printf("%10d %12.2f %22.0f %8d\n", count, run, (returned - exited) * 1000.0, status);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
