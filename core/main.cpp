/*
 * Logs one start line through spdlog and returns 0.
 */
#include <spdlog/spdlog.h>

int main(int argc, char** argv) {
    spdlog::info("ZelvoService started!");
    return 0;
}
