// SetParamToFpga figures on a large chassis (4 screens of 9 layers, 10 LED
// output boards of 12 net ports, 6 input boards of 4 live 1080p inputs): the
// time the calling thread spends building and queueing the frames of the
// power-on push (49 codes) and of a layer change ({23, 28}), and the frames
// each call gives. The 50 ms and 20 ms settle sleeps of the power-on codes are
// left out (counted, not slept). Then the visible-piece computation for layer
// stacks with 6, 8 and 10 layers above the lowest. Last, a host's 102705 with
// nine whole layer records for screen 0, parsed on the calling thread, timed
// to the last FPGA frame it causes (p50 / p99).
// Links are counting sinks; each call's frames drain before the next call.
#include <cstdio>
#include <set>
#include <vector>

#include "bench/support/InProcessModel.h"
#include "bench/support/Timing.h"
#include "platform/ByteWriter.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "fpga/SplitLayers.h"
#include "protocol/CHtaParser.h"
#include "protocol/FrameChecksum.h"
#include "tests/support/SampleInputs.h"

namespace {

using bench::Clock;

// A layer of input board type 0x11.
tagSOGLayerInfo layer(uint32_t id, uint16_t slot, uint8_t idx, int32_t x, int32_t y, int32_t w, int32_t h) {
    return zelvotest::videoLayer(id, slot, 0x11, idx, x, y, w, h);
}

// Nine overlapping windows: a full-screen layer, then a grid of smaller
// ones, some overlapping each other.
std::vector<tagSOGLayerInfo> nineLayers(uint8_t group) {
    std::vector<tagSOGLayerInfo> out;
    out.push_back(layer(1, 16, 0, 0, 0, 1920, 1080));
    for (int i = 1; i < 9; ++i) {
        const int32_t x = (i % 4) * 440 + group * 10, y = (i / 4) * 300 + i * 20;
        out.push_back(layer(uint32_t(1 + i), uint16_t(16 + i % 6), uint8_t(i % 4), x, y, 640, 360));
    }
    return out;
}

void buildChassis() {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->getProcessorParam().setActiveOutputBoardKind(0);
    bench::addLargeChassisBoards();
    for (uint8_t g = 0; g < 4; ++g) helper->addOutputGroup(g, 1, 0)->setOGLayers(nineLayers(g));
}

std::set<EFpgaParamType> codes(std::initializer_list<uint8_t> list) {
    std::set<EFpgaParamType> out;
    for (uint8_t c : list) out.insert(static_cast<EFpgaParamType>(c));
    return out;
}

void timeCalls(const char* name, const std::set<EFpgaParamType>& types, int calls, bench::CountingSink& sink,
               bench::NoSleepServices& services) {
    std::vector<double> ms;
    uint64_t frames = 0;
    for (int i = 0; i < calls; ++i) {
        sink.drain();
        const uint64_t before = sink.count();
        const auto t0 = Clock::now();
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            SetParamToFpga(types, CDeviceSimulatorHelper::getInstance()->getOutputGroups(), 0, false);
        }
        ms.push_back(bench::msSince(t0));
        sink.drain();
        frames = sink.count() - before;
    }
    const bench::Summary s = bench::summarize(ms);
    std::printf("SetParamToFpga %-22s calls %3d  median %7.3f ms  min %7.3f ms  max %7.3f ms  frames/call %llu  "
                "settle sleeps skipped %lld ms/call\n",
                name, calls, s.p50, s.min, s.max, static_cast<unsigned long long>(frames),
                static_cast<long long>(services.sleptMs / calls));
    services.sleptMs = 0;
}

void timeSplitLayers(int above) {
    std::vector<tagSOGLayerInfo> stack;
    for (int i = 0; i <= above; ++i) stack.push_back(layer(uint32_t(i + 1), 16, 0, i * 97 % 1280, i * 53 % 720, 640, 360));
    std::vector<tagSRect> occluders;
    for (int i = above; i >= 1; --i) occluders.push_back({stack[i].x, stack[i].y, stack[i].width, stack[i].height});
    SplitLayerMap map;
    const int runs = above <= 6 ? 2000 : 200;
    auto t0 = Clock::now();
    for (int r = 0; r < runs; ++r) getSplitLayers(1920, 1080, stack, map);
    const double splitUs = bench::usSince(t0) / runs;
    t0 = Clock::now();
    tagSRect cover{};
    for (int r = 0; r < runs; ++r) cover = getMaxCoverRect(occluders);
    const double coverUs = bench::usSince(t0) / runs;
    std::printf("getSplitLayers %2d occluders above the lowest layer: %9.1f us per stack; getMaxCoverRect of the %2d: "
                "%9.1f us (cover %dx%d)\n",
                above, splitUs, above, coverUs, cover.width, cover.height);
}

// 102705 for screen 0: its nine layers as whole records, the windows moved by `shift`.
std::vector<uint8_t> layerRecordsRequest(int shift) {
    const size_t header = 16, listHeader = 24, record = 132;
    std::vector<uint8_t> f(header + listHeader + 9 * record, 0);
    auto put32 = [&](size_t at, uint32_t v) { zelvo::putLe32(f, at, v); };
    f[0] = 0x27;
    f[1] = 0x10;
    f[2] = 0x05;
    f[3] = uint8_t(f.size());
    f[4] = uint8_t(f.size() >> 8);
    f[12] = 0x01;
    put32(header + 8, record);
    put32(header + 20, 9);
    const auto layers = nineLayers(0);
    for (size_t i = 0; i < layers.size(); ++i) {
        const size_t at = header + listHeader + i * record;
        put32(at, layers[i].layerId);
        put32(at + 44, layers[i].boardSlot);
        f[at + 46] = 0x11;
        f[at + 48] = 0x11;
        f[at + 49] = layers[i].videoIdx;
        put32(at + 72, uint32_t(layers[i].x + shift));
        put32(at + 76, uint32_t(layers[i].y));
        put32(at + 80, uint32_t(layers[i].width));
        put32(at + 84, uint32_t(layers[i].height));
    }
    f[11] = uint8_t(0x80 | (calcChecksum(f.data(), 0, int(f.size())) & 0x7F));
    return f;
}

void timeLayerRecords(int calls, bench::CountingSink& sink) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        const std::vector<uint8_t> bytes = layerRecordsRequest(i % 2 ? 8 : 0);
        auto frame = makeFrameWrapper();
        frame->channelType = FrameChannelType_HTA_LAN;
        frame->assignData(bytes.data(), bytes.size());
        sink.drain();
        const uint64_t before = sink.count();
        const auto t0 = Clock::now();
        CHtaParser::getInstance()->parse(frame);
        sink.drain();
        if (sink.count() == before) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(sink.lastFrameTime() - t0).count());
    }
    if (ms.empty()) {
        std::printf("102705 nine layer records: no FPGA frame\n");
        return;
    }
    const bench::Summary s = bench::summarize(ms);
    std::printf("102705 nine layer records (4 screens x 9 layers) to the last FPGA frame: runs %zu  p50 %7.3f ms  "
                "p99 %7.3f ms\n",
                s.runs, s.p50, s.p99);
}

}  // namespace

int main() {
    // The builders log per layer; the figures are those of the building alone.
    bench::InProcessModel model("zelvo-bench-setparam");
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        buildChassis();
    }
    timeCalls("power-on (49 codes)", getPowerOnParamTypes(), 10, model.sink(), model.services());
    timeCalls("layer change {23, 28}", codes({23, 28}), 50, model.sink(), model.services());
    for (int above : {6, 8, 10}) timeSplitLayers(above);
    timeLayerRecords(200, model.sink());
    model.exit();
}
