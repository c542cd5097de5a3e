#include "fpga/SetParamToFpga.h"

#include <spdlog/spdlog.h>

void SetParamToFpga(const std::set<EFpgaParamType>& types, const std::vector<COutputGroup*>& groups, int32_t,
                    int withoutVsync) {
    spdlog::debug("{}: {} parameter types for {} groups (vsync {}); no frame builders yet", "SetParamToFpga",
                  types.size(), groups.size(), withoutVsync ? "off" : "on");
}
