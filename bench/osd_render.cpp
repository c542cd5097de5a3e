// OSD text figures on the default face: rendering and 1-bit packing of a
// 1920 x 1080 and a 65500 x 152 canvas, measuring a subtitle alone (what the
// subtitle commands do before they accept one), a subtitle's measure when a
// host rotates among more uploaded fonts than are kept loaded (and another
// sender's measure with its font loaded meanwhile), and drawing a thumbnail
// to PNG and to JPEG. Each case runs in a child process of its own, so each peak
// memory figure is that case's alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/support/Process.h"
#include "bench/support/Timing.h"
#include "core/CConfigure.h"
#include "media/OsdRenderSetup.h"

namespace {

using bench::Clock;
using bench::inChild;
using bench::msSince;
using bench::peakKiB;

// "汉字 ABC gy" repeated, in GBK.
std::string subtitleText(size_t repeats) {
    std::string text;
    for (size_t i = 0; i < repeats; ++i) text += "\xBA\xBA\xD7\xD6 ABC gy ";
    return text;
}

COGOsdInfo textOsd(const std::string& gbk, uint16_t width, uint16_t height, uint16_t flags, uint16_t fontSize = 100) {
    COGOsdInfo o;
    o.textParam.content = gbk;
    o.textParam.faceName = "wqy-microhei.ttc";
    o.textParam.fontSize = fontSize;
    o.textParam.textPictureEffectFlag = flags;
    o.displayWidth = width;
    o.displayHeight = height;
    return o;
}

void installFont() {
    const std::string fonts = CConfigure().getSystemFontDir();
    std::filesystem::create_directories(fonts);
    std::filesystem::create_symlink(CSkia::kDefaultFontFile, fonts + "/wqy-microhei.ttc");
}

void renderCase(const char* what, const COGOsdInfo& osd) {
    installFont();
    auto skia = std::make_shared<CSkia>();
    configSkiaByOsdInfo(osd, skia);
    int32_t w = 0, h = 0;
    skia->getCanvasSize(w, h);
    std::vector<uint8_t> mono;
    auto start = Clock::now();
    const bool ok = skia->drawToMonoBuffer(mono);
    const double firstMs = msSince(start);
    start = Clock::now();
    skia->drawToMonoBuffer(mono);
    const double againMs = msSince(start);
    // A canvas of more than one band is packed as it is drawn and not kept.
    const auto packStart = Clock::now();
    const bool kept = skia->getBitmapMonoData(mono);
    const double packMs = kept ? msSince(packStart) : 0;
    const long peak = peakKiB();
    // The floor of any render: a fresh canvas's memory written once.
    start = Clock::now();
    {
        std::vector<uint32_t> canvas(size_t(w) * size_t(h), 0xFF000060u);
        std::fill(canvas.begin(), canvas.end(), 0xFF000061u);
    }
    const double touchMs = msSince(start);
    std::printf("%s: canvas %dx%d, font %.0f px, %s: render + mono pack %.1f ms the first time (glyph outlines "
                "loaded), %.1f ms again; pack alone %s%.1f ms (%zu bytes); a fresh canvas of that size written "
                "alone %.1f ms; peak RSS %.1f MB\n",
                what, w, h, skia->getFontSize(), ok ? "drawn" : "REFUSED", firstMs, againMs,
                kept ? "" : "(drawn in bands, not kept) ", packMs, mono.size(), touchMs, peak / 1024.0);
}

void measureCase() {
    installFont();
    const COGOsdInfo shortText = textOsd(subtitleText(2), 1920, 200, 0);
    const COGOsdInfo longText = textOsd(std::string(1020, 'W'), 1920, 200, 0);
    // The first measure loads the face; the ones after it use the cache.
    auto start = Clock::now();
    auto skia = std::make_shared<CSkia>();
    configSkiaByOsdInfo(shortText, skia);
    const double firstMs = msSince(start);
    const int rounds = 200;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto s = std::make_shared<CSkia>();
        configSkiaByOsdInfo(shortText, s);
    }
    const double shortMs = msSince(start) / rounds;
    start = Clock::now();
    for (int i = 0; i < rounds / 10; ++i) {
        auto s = std::make_shared<CSkia>();
        configSkiaByOsdInfo(longText, s);
    }
    const double longMs = msSince(start) / (rounds / 10);
    std::printf("measuring alone: first (loads the face) %.2f ms; 22 characters %.3f ms; 1020 characters %.2f ms; "
                "peak RSS %.1f MB\n",
                firstMs, shortMs, longMs, peakKiB() / 1024.0);
}

// A host rotating its subtitles among uploaded fonts (copies of the default
// face, 5 MB each): within the fonts kept loaded each request finds its face;
// one font more and every request loads its face again.
void fontRotationCase() {
    const std::string dir = CConfigure().getWebFontDir();
    std::filesystem::create_directories(dir);
    constexpr size_t kFonts = CSkia::kMaxOutsideFonts + 1;
    for (size_t i = 0; i < kFonts; ++i)
        std::filesystem::copy_file(CSkia::kDefaultFontFile, dir + "/upload" + std::to_string(i) + ".ttc");
    auto rotate = [&](size_t fonts, int rounds) {
        const auto start = Clock::now();
        for (int r = 0; r < rounds; ++r)
            for (size_t i = 0; i < fonts; ++i) {
                COGOsdInfo osd = textOsd(subtitleText(2), 1920, 200, 0);
                osd.textParam.faceName = "upload" + std::to_string(i) + ".ttc";
                auto s = std::make_shared<CSkia>();
                configSkiaByOsdInfo(osd, s);
            }
        return msSince(start) / double(rounds * fonts);
    };
    rotate(CSkia::kMaxOutsideFonts, 1);  // loads them
    const double kept = rotate(CSkia::kMaxOutsideFonts, 20);
    const double reloaded = rotate(kFonts, 20);
    std::printf("subtitle measure rotating among %zu uploaded 5 MB fonts: %.3f ms a request; among %zu (one "
                "reloaded each time): %.3f ms a request; peak RSS %.1f MB\n",
                CSkia::kMaxOutsideFonts, kept, kFonts, reloaded, peakKiB() / 1024.0);
    // Another sender's subtitles in the device's own font, measured on a
    // thread of their own while the rotation reloads, and with nothing else.
    installFont();
    const COGOsdInfo own = textOsd(subtitleText(2), 1920, 200, 0);
    auto measureOwn = [&] {
        auto s = std::make_shared<CSkia>();
        configSkiaByOsdInfo(own, s);
    };
    measureOwn();  // loads it
    bench::printSummary("own font, alone", bench::summarize(bench::timeRuns(2000, measureOwn)));
    std::atomic<bool> rotating{true};
    std::vector<double> during;
    std::thread other([&] {
        while (rotating.load()) during.push_back(bench::timeRuns(1, measureOwn).front());
    });
    rotate(kFonts, 40);
    rotating = false;
    other.join();
    bench::printSummary("own font, while another reloads", bench::summarize(during));
}

void thumbnailCase() {
    installFont();
    const COGOsdInfo osd = textOsd(subtitleText(3), 1920, 200, 2);
    const COGOsdInfo thumb = makeThumbnailOsdInfo(osd, 1920, 1080);
    const std::string dir = CConfigure().getSystemFontDir();
    for (const bool png : {true, false}) {
        auto skia = std::make_shared<CSkia>();
        configSkiaByOsdInfo(thumb, skia);
        if (png) {
            skia->setBackTransparent(1);
            skia->setSaveWithAlpha();
        }
        int32_t w = 0, h = 0;
        skia->getCanvasSize(w, h);
        const std::string path = dir + (png ? "/thumb.png" : "/thumb.jpg");
        const auto start = Clock::now();
        const bool ok = skia->drawToPictureFile(path);
        const double ms = msSince(start);
        std::printf("thumbnail %dx%d (from a 1920x200 display on a 1920x1080 group) to %s: %.1f ms, %ju bytes%s; "
                    "peak RSS %.1f MB\n",
                    w, h, png ? "PNG" : "JPEG", ms, ok ? std::uintmax_t(std::filesystem::file_size(path)) : 0,
                    ok ? "" : " (FAILED)", peakKiB() / 1024.0);
    }
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::off);
    // 20 % of 1080: 162-pixel characters on a full-screen custom display.
    inChild([] { renderCase("1920x1080", textOsd(subtitleText(1), 1920, 1080, 2, 20)); });
    // 152 pixels high at 100 %: 114-pixel characters, a text longer than the canvas limit.
    inChild([] { renderCase("65500x152", textOsd(subtitleText(120), 1920, 152, 0)); });
    inChild([] { measureCase(); });
    inChild([] { fontRotationCase(); });
    inChild([] { thumbnailCase(); });
    return 0;
}
