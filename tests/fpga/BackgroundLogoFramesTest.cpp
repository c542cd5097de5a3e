// Background and logo frames: parameter frames, pictures read from real files
// and cut into row pieces, the senders' batches, and the logo path check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/CConfigure.h"
#include "core/CFpgaRawLink.h"
#include "device/CImageLibInfo.h"
#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "fpga/BackgroundLogoFrames.h"
#include "core/OutputLinks.h"
#include "platform/EmulatedFpga.h"
#include "platform/SpiPort.h"
#include "tests/fpga/FrameBuilderFixture.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/JoiningThread.h"

using namespace framebuild;
using namespace std::chrono_literals;

namespace {

// Repeats one pixel over the whole picture, so `pixel` must hold four bytes with `alpha` and three
// without, or the buffer no longer matches the format given to libpng. A failed assertion here
// ends this helper, not the test that called it.
void writePng(const std::string& path, uint32_t w, uint32_t h, const Bytes& pixel, bool alpha) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Bytes pixels;
    for (uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows lie back to back without padding, which is how
    // the loop above fills them.
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// The command byte sits at offset 16 of a payload. A shorter payload yields 0, which matches none
// of the commands the tests compare with, so a cut-off frame fails the check instead of being read
// past its end.
uint8_t command(const Bytes& payload) { return payload.size() > 16 ? payload[16] : 0; }

// Frames written to the emulated FPGA over raw Ethernet (every one, beyond
// the emulator's own bounded record).
class FpgaTap {
public:
    FpgaTap() {
        // Opening the absent SPI node puts the emulated FPGA in place.
        platform::openSpiPort("/dev/spidev1.0");
        platform::EmulatedFpga::instance().reset();
        // The hook is in place before the sink is registered below, so no frame sent through that
        // sink is missed. It may run on another thread than the test's, hence the mutex around the
        // list.
        platform::EmulatedFpga::instance().setFrameHook([this](const platform::EmulatedFpga::Frame& f) {
            if (f.link != platform::EmulatedFpga::Link::Lan) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            // The link header is cut off here, so offsets into these payloads are the same ones
            // the tests use on `payloadOf`.
            m_payloads.emplace_back(f.bytes.begin() + kLanFrameHeaderSize, f.bytes.end());
        });
        struct Sink : COutputLinkSink {
            void sendData(const FrameWrapperPtr& sfw) override { sendDataToFPGA(sfw); }
        };
        // From here on, wrappers for the FPGA LAN link go through sendDataToFPGA, reach the
        // emulator and come back through the hook. A test that wants frames in the tap must create
        // it before it sends.
        OutputLinks::registerSink(EOutputLink::FpgaLan, std::make_shared<Sink>());
    }
    // The hook captures `this`. Left installed, it would append later frames to a destroyed list.
    ~FpgaTap() { platform::EmulatedFpga::instance().setFrameHook(nullptr); }
    std::vector<Bytes> payloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_payloads;
    }
    // Cheap to poll: a copy of every payload under the lock would hold up the frames it waits for.
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_payloads.size();
    }

private:
    std::mutex m_mutex;
    std::vector<Bytes> m_payloads;
};

class BackgroundLogoFrames : public FrameBuilderTest {
protected:
    void SetUp() override {
        FrameBuilderTest::SetUp();
        group = helper->addOutputGroup(3, 1, 0);
        group->setCanvasSize(1920, 1080);
        // Both lists start from their reset state, so a test sees just the backgrounds and logos
        // it sets up itself.
        group->resetBackgroundList();
        group->resetOsdList();
    }
    // Reads the slot, changes some fields and writes it back, so the others keep their values.
    // Type 0 is used for a picture and type 1 for a solid colour; the red of 255 is what the
    // parameter test finds at offset 69.
    void setBackground(uint8_t id, uint8_t type, uint8_t shown) {
        SOGImageInfo slot;
        group->getBackground(id, slot);
        slot.flag = 0;
        slot.type = type;
        slot.shown = shown;
        slot.solidR = 255;
        group->updateBackground(id, slot);
    }
    // An enabled logo in slot `id` (6-17) of the given size.
    void setLogo(uint8_t id, const std::string& path, uint16_t w, uint16_t h) {
        COGOsdInfo osd;
        group->getOsd(id, osd);
        osd.flag = 0;
        osd.enable = 1;
        osd.importPath = path;
        osd.displayX = 100;
        osd.displayY = 50;
        osd.displayWidth = w;
        osd.displayHeight = h;
        group->setOsd(id, osd);
    }
    // The place where the frame builder looks for the picture of slot `id`, so a test has to write
    // its file exactly here.
    std::string backgroundPicture(uint8_t id) {
        return CConfigure().getTmpDir() + "/videoProcessor/bkg/imageId" + std::to_string(id) + "/src/srcImage.jpg";
    }
    COutputGroup* group = nullptr;
};

}  // namespace

TEST_F(BackgroundLogoFrames, SolidColourBackgroundParameters) {
    setBackground(1, 1, 1);
    // The null entry in the list is skipped: one frame comes out for two entries.
    const auto shown = backgroundImageParam_ex({nullptr, group}, 0, 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->debug, "backgroundImageParam_ex");
    EXPECT_EQ(shown[0]->slot, 0x00F0);
    const Bytes p = payloadOf(shown[0]);
    // The length at offset 14 counts what follows its own two bytes: 14 + 2 + 67 = 83.
    ASSERT_EQ(p.size(), 83u);
    EXPECT_EQ(slice(p, 14, 5), (Bytes{67, 0, 0x66, 1, 0}));
    EXPECT_EQ(p[34], 0x13) << "showable, solid colour, id 1";
    EXPECT_EQ(slice(p, 39, 5), (Bytes{0x80, 0x07, 0x38, 0x04, 8}));
    // Numbers go low byte first: 0x80, 0x07 is 1920 and 0x38, 0x04 is 1080. A window is x, width,
    // y, height, and both windows match because the background fills the canvas.
    const Bytes window = {0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04};
    EXPECT_EQ(slice(p, 47, 8), window);
    EXPECT_EQ(slice(p, 55, 8), window);
    EXPECT_EQ(slice(p, 67, 8), (Bytes{0x08, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // An update names the current background, never showable.
    group->setCurrentBackgroundId(0);
    const Bytes update = payloadOf(backgroundImageParam_ex({group}, 1, 0).at(0));
    EXPECT_EQ(update[18], 1);
    EXPECT_EQ(update[34], 0x00);
    EXPECT_EQ(slice(update, 67, 8), Bytes(8, 0));
}

TEST_F(BackgroundLogoFrames, FullHdBackgroundReachesTheFpgaAsOneBatch) {
    setBackground(1, 0, 1);
    group->setCurrentBackgroundId(1);
    // The content decides the format, whatever the name says.
    writePng(backgroundPicture(1), 64, 36, {10, 20, 30}, false);
    FpgaTap tap;
    sendBackgroundImage({group});
    // A row of 1920 pixels makes four pieces of 440 and one of 160, so 1080 rows give 5400 picture
    // frames. The 64x36 file is scaled to the canvas first. The four extra frames are batch start,
    // two parameter frames and batch end.
    constexpr size_t kPictures = 1080 * 5;
    // The batch goes out at the pace the machine allows: only a stall fails.
    ASSERT_TRUE(zelvotest::waitUntilBeatingWhileProgressing([&] { return tap.count() >= kPictures + 4; },
                                                            [&] { return uint64_t{tap.count()}; }, {}, 60s))
        << tap.count();
    const std::vector<Bytes> frames = tap.payloads();
    ASSERT_EQ(frames.size(), kPictures + 4);
    EXPECT_EQ(command(frames[0]), 0x48);
    EXPECT_EQ(command(frames[1]), 0x66);
    EXPECT_EQ(frames[1][18], 1);
    EXPECT_EQ(command(frames[kPictures + 2]), 0x66);
    // The two parameter frames enclose the pictures: byte 18 is 1 before the first piece and 0
    // after the last.
    EXPECT_EQ(frames[kPictures + 2][18], 0);
    EXPECT_EQ(command(frames[kPictures + 3]), 0x49);
    for (size_t i = 0; i < kPictures; ++i) {
        const Bytes& f = frames[i + 2];
        const size_t n = (i % 5 == 4) ? 160 : 440;
        // Pixels start at offset 54 with three bytes each, so a full piece has 54 + 1320 = 1374
        // bytes and the last of a row 54 + 480 = 534. Frame i = 7, for example, is piece 2 of row
        // 1 and starts at x = 880.
        ASSERT_EQ(f.size(), 54 + 3 * n) << i;
        ASSERT_EQ(slice(f, 16, 3), (Bytes{0x65, 1, 1})) << i;
        ASSERT_EQ(u16At(f, 42), n) << i;
        ASSERT_EQ(u16At(f, 46), (i % 5) * 440) << i;
        ASSERT_EQ(u16At(f, 48), i / 5) << i;
    }
    EXPECT_EQ(slice(frames[2], 44, 2), (Bytes{8, 0})) << "8 bits, no alpha";
    EXPECT_EQ(slice(frames[2], 54, 6), (Bytes{10, 20, 30, 10, 20, 30})) << "red, green, blue";
}

TEST_F(BackgroundLogoFrames, RowsAreCutAt440Pixels) {
    group->setCanvasSize(1000, 2);
    setBackground(2, 0, 1);
    group->setCurrentBackgroundId(2);
    writePng(backgroundPicture(2), 10, 10, {1, 2, 3}, false);
    const auto frames = backgroundImageData_ex(group);
    ASSERT_EQ(frames.size(), 6u);
    // 1000 = 440 + 440 + 120, and two rows of three pieces make the six frames. Offset 50 holds
    // the piece's byte count, 360 for the last one.
    const size_t widths[] = {440, 440, 120};
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes p = payloadOf(frames[i]);
        EXPECT_EQ(u16At(p, 42), widths[i % 3]);
        EXPECT_EQ(u16At(p, 46), (i % 3) * 440);
        EXPECT_EQ(u16At(p, 50), 3 * widths[i % 3]);
        EXPECT_EQ(p[5], 3) << "the group's own index";
    }
}

TEST_F(BackgroundLogoFrames, MissingOrOversizedPictureSendsOnlyTheParameters) {
    setBackground(1, 0, 1);
    group->setCurrentBackgroundId(1);
    zelvotest::LogCapture log;
    EXPECT_TRUE(backgroundImageData_ex(group).empty());
    EXPECT_TRUE(log.contains("read picture failed!"));

    writePng(backgroundPicture(1), 4, 4, {1, 2, 3}, false);
    // The file now exists and can be read, so the empty result comes from the canvas size alone:
    // 4000 x 4000 is 16,000,000 pixels.
    group->setCanvasSize(4000, 4000);
    EXPECT_TRUE(backgroundImageData_ex(group).empty()) << "16 M pixels are refused";

    auto& lan = links[EOutputLink::FpgaLan];
    sendBackgroundImage({group});
    // Without a picture the batch is still opened and closed around both parameter frames.
    ASSERT_TRUE(lan.waitForCount(4));
    EXPECT_EQ(outputtest::sentNames(lan), (std::vector<std::string>{"setBatchStart_ex", "backgroundImageParam_ex",
                                                                     "backgroundImageParam_ex", "setBatchEnd_ex"}));
}

// Pictures (up to millions of pixels) are decoded without the model lock:
// with a pipe as the picture file the sender waits in the read, and meanwhile
// another thread takes the lock at once.
TEST_F(BackgroundLogoFrames, PicturesAreDecodedWithoutTheModelLock) {
    setBackground(1, 0, 1);
    group->setCurrentBackgroundId(1);
    const std::string path = backgroundPicture(1);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The fixture holds the model lock, and the sender would block on it before ever reaching the
    // pipe.
    modelHold.unlock();  // the sender runs on a thread of its own
    zelvotest::JoiningThread sender([this] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        sendBackgroundImage({group});
    });
    int fd = -1;
    // The pipe opens for writing once the sender has it open for reading.
    const bool reading = zelvotest::waitUntil([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    const bool lockFree = zelvo::modelMutex().try_lock();
    if (lockFree) zelvo::modelMutex().unlock();
    if (fd >= 0) {
        // The few bytes and the close let the sender's read end. They are no valid picture, so the
        // sender gives up decoding and finishes.
        EXPECT_EQ(::write(fd, "not a picture", 13), 13);
        ::close(fd);
    }
    // Joined before the lock is taken back, since the sender may need it to finish. The assertions
    // come last, so even a failure leaves the fixture with its lock held again.
    sender.join();
    modelHold.lock();
    ASSERT_TRUE(reading);
    EXPECT_TRUE(lockFree) << "the model lock was held through the decoding";
}

TEST_F(BackgroundLogoFrames, TransparentLogoCarriesTheAlphaBit) {
    const std::string path = CConfigure().getOsdItemDir(3, 8) + "/logo.png";
    writePng(path, 8, 8, {200, 100, 50, 0}, true);
    setLogo(8, path, 4, 2);
    group->setCurrentLogoOsdId(8);
    const auto frames = osdLogoData_ex(group);
    ASSERT_EQ(frames.size(), 2u);
    const Bytes p = payloadOf(frames[0]);
    EXPECT_EQ(slice(p, 16, 3), (Bytes{0x65, 4, 2})) << "logo index: id 8 after 6 subtitle slots";
    EXPECT_EQ(slice(p, 42, 4), (Bytes{4, 0, 8, 1}));
    // The file's colour is 200, 100, 50 with alpha 0; it goes out as zeros because the colour of a
    // transparent pixel is dropped.
    EXPECT_EQ(slice(p, 54, 3), (Bytes{0, 0, 0})) << "transparent pixels: even green";

    const Bytes param = payloadOf(osdLogoParam_ex({group}, 1, 0).at(0));
    ASSERT_EQ(param.size(), 99u);
    EXPECT_EQ(slice(param, 14, 5), (Bytes{83, 0, 0x66, 4, 1}));
    EXPECT_EQ(param[34], 0x20);
    EXPECT_EQ(param[36], 2);
    EXPECT_EQ(slice(param, 39, 4), (Bytes{4, 0, 2, 0}));
    // The first window is the source, 4x2 from 0, 0; the second places it on the canvas at 100, 50
    // in the same size.
    EXPECT_EQ(slice(param, 47, 16), (Bytes{0, 0, 4, 0, 0, 0, 2, 0, 100, 0, 4, 0, 50, 0, 2, 0}));
}

TEST_F(BackgroundLogoFrames, LogoPathsOutsideTheOsdAndLibraryFoldersAreNotRead) {
    const std::string elsewhere = root.path() + "/elsewhere/logo.png";
    writePng(elsewhere, 2, 2, {1, 2, 3}, false);
    // This path begins with the OSD folder and then climbs out of it, so comparing the start of
    // the text would not be enough to refuse it.
    const std::string sneaky = CConfigure().getOsdDir() + "/../../../../elsewhere/logo.png";
    group->setCurrentLogoOsdId(8);
    zelvotest::LogCapture log;
    for (const std::string& path : {elsewhere, sneaky}) {
        setLogo(8, path, 2, 2);
        EXPECT_TRUE(osdLogoData_ex(group).empty()) << path;
    }
    EXPECT_EQ(log.count("lies outside the OSD and image-library folders"), 2u);

    // The same picture is read from the image library.
    SImageLibBaseInfo base;
    base.originImageDirPath = root.path() + "/elsewhere";
    CImageLibInfo& lib = helper->getProcessorParam().getImageLibInfo();
    lib.setImageLibBaseInfo(base);
    SImageLibImageInfo image;
    image.fileName = "logo.png";
    lib.addImageLibImageInfo(77, image);
    COGOsdInfo osd;
    group->getOsd(8, osd);
    // The logo now names library image 77, whose file is found from the library's folder and file
    // name. The import path, still the refused one, no longer decides; the 2x2 logo gives one
    // frame per row.
    osd.fromImageLib = 1;
    osd.citedImageId = 77;
    group->setOsd(8, osd);
    EXPECT_EQ(osdLogoData_ex(group).size(), 2u);
}

TEST_F(BackgroundLogoFrames, ShownSelectionAndLogoSender) {
    setLogo(8, "", 4, 2);
    setLogo(9, "", 4, 2);
    setBackground(2, 1, 1);
    const auto frames = setShownOsdAndBackground_ex({group});
    EXPECT_EQ(group->getCurrentLogoOsdId(), 6) << "two enabled logos: none current";
    EXPECT_EQ(group->getCurrentBackgroundId(), 2);
    EXPECT_EQ(group->getCurrentSubtitleOsdId(), 0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->debug, "backgroundImageParam_ex");
    EXPECT_EQ(frames[1]->debug, "setSubtitleParam_ex");
    EXPECT_EQ(frames[2]->debug, "osdLogoParam_ex");

    auto& lan = links[EOutputLink::FpgaLan];
    // With 0 as the second argument just the parameter frame goes out between batch start and end,
    // and the null group adds nothing.
    sendOsdLogo({group, nullptr}, 0);
    ASSERT_TRUE(lan.waitForCount(3));
    EXPECT_EQ(outputtest::sentNames(lan),
              (std::vector<std::string>{"setBatchStart_ex", "osdLogoParam_ex", "setBatchEnd_ex"}));
    EXPECT_EQ(payloadOf(lan.sent()[1].sfw)[18], 0);
}

TEST_F(BackgroundLogoFrames, PresetLoadSendsItsPictureSteps) {
    setBackground(1, 1, 1);
    struct Case {
        int code;
        std::vector<std::string> names;
    };
    const std::string start = "setBatchStart_ex", end = "setBatchEnd_ex", bg = "backgroundImageParam_ex",
                      logo = "osdLogoParam_ex";
    // Codes 70 and 37 send one parameter frame. Codes 71 and 38 include the picture step, whose
    // two parameter frames remain even when there is no picture to put between them.
    const Case cases[] = {
        {70, {start, bg, end}},
        {37, {start, logo, end}},
        {71, {start, bg, bg, end}},      // no picture behind a solid colour
        {38, {start, logo, logo, end}},  // no logo picture
    };
    auto& lan = links[EOutputLink::FpgaLan];
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        modelServices().sendPresetPicture(c.code, {3, 9});
        ASSERT_TRUE(lan.waitForCount(seen + c.names.size()));
        const std::vector<std::string> names = outputtest::sentNames(lan);
        // The link keeps recording across the cases, so each compares just the names after `seen`:
        // the first case ends at 3, the second at 6, the third at 10. Taking everything up to the
        // end also catches a surplus frame.
        EXPECT_EQ(std::vector<std::string>(names.begin() + std::ptrdiff_t(seen), names.end()), c.names);
        seen = names.size();
    }
}
