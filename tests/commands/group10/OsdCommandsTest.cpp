// The OSD commands sent over TCP, with a fixed canvas measurer: the subtitle
// checks and their answers, storing a subtitle and its job, the size a
// subtitle would need, and the slot commands (name, size, scroll, lock,
// opacity, clearing, binding a logo picture).
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Backlog.h"
#include "core/CConfigure.h"
#include "core/CLibevent.h"
#include "media/OsdCanvasMeasurer.h"
#include "platform/CSkia.h"
#include "tests/commands/group10/Group10Requests.h"
#include "tests/support/GatedWorker.h"
#include "tests/support/LogCapture.h"

using namespace group10test;
using devicetest::command;

namespace {

class FixedMeasurer : public IOsdCanvasMeasurer {
public:
    SOsdCanvasSize size{1000, 100};
    std::string faceName;
    std::optional<bool> modelLockHeld;  // at the last measure
    SOsdCanvasSize canvasSize(const COGOsdInfo& osd) override {
        faceName = osd.textParam.faceName;
        modelLockHeld = zelvo::modelMutex().heldByCurrentThread();
        return size;
    }
};

using GatedOsdWorker = zelvotest::GatedWorker<EWorkerEventType_Osd>;

// An SSetOGSubtitle record (1188 bytes).
Bytes subtitle(uint8_t group, uint8_t id, uint16_t width, uint16_t height, bool vertical = false) {
    Bytes p(1188, 0);
    p[0] = group;
    p[1] = id;
    p[4] = 1;  // enable: not stored
    p[5] = 0x03;
    std::memcpy(&p[6], "simhei.ttf", 10);
    put(p, 70, 80, 2);
    p[81] = 0xFF;  // back colour flag: only bits 0-1 are stored
    p[88] = vertical ? 1 : 0;
    std::memcpy(&p[100], "Hello", 5);
    p[1130] = 1;
    p[1131] = 7;  // scroll direction: stored as 1
    put(p, 1140, 0xFFF6, 2);  // x -10: not stored
    put(p, 1142, 33, 2);
    put(p, 1144, width, 2);
    put(p, 1146, height, 2);
    p[1148] = 200;
    std::memcpy(&p[1156], "Sub", 3);
    return p;
}

// The fonts the drawing engine reads and parses, by file name; the load of
// the one held waits until it is let go. The state outlives the case, as a
// load still running may call in late.
class FontLoads {
public:
    FontLoads() {
        CSkia::setFontLoadObserverForTesting([state = m_state](const std::string& path) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->loads.push_back(path.substr(path.rfind('/') + 1));
            state->changed.notify_all();
            if (state->loads.back() == state->held)
                state->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state->letGo; });
        });
    }
    ~FontLoads() {
        letGo();
        CSkia::setFontLoadObserverForTesting(nullptr);
    }
    FontLoads(const FontLoads&) = delete;
    FontLoads& operator=(const FontLoads&) = delete;

    // Forgets the loads so far; the next load of `name` waits.
    void hold(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->loads.clear();
        m_state->held = name;
        m_state->letGo = false;
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->letGo = true;
        m_state->changed.notify_all();
    }
    bool waitForAny() {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_state->loads.empty(); });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->loads;
    }

private:
    struct SState {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> loads;
        std::string held;
        bool letGo = false;
    };
    std::shared_ptr<SState> m_state = std::make_shared<SState>();
};

Bytes withFace(Bytes p, const std::string& face) {
    std::memset(&p[6], 0, 64);
    std::memcpy(&p[6], face.data(), face.size());
    return p;
}

// Copies of the installed font in the folder of uploaded fonts, none loaded yet.
std::string uploadedFont(const std::string& name) {
    const std::string web = CConfigure().getWebFontDir();
    std::filesystem::create_directories(web);
    std::filesystem::copy_file(CSkia::kDefaultFontFile, web + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    return name;
}

class OsdCommands : public Group10Loop {
protected:
    void SetUp() override {
        Group10Loop::SetUp();
        setOsdCanvasMeasurer(measurer);
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (int kind : m_setByTest) helper->setWorkBusy(kind, false);
        }
        // A job a case started may still be queued: were it run after the
        // real worker is back, its drawing and reports would reach the next case.
        for (int kind : {5, 16, 17, 18}) EXPECT_TRUE(waitIdle(kind)) << "busy kind " << kind;
        setOsdCanvasMeasurer(nullptr);
        Group10Loop::TearDown();
    }
    COGOsdInfo osd(uint8_t id, COutputGroup* g = nullptr) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        COGOsdInfo o;
        EXPECT_EQ((g ? g : group)->getOsd(id, o), 1);
        return o;
    }
    std::vector<std::string> reports() { return describe(uploadsSoFar()); }
    // A job releases its busy kind once the pool is done with it.
    bool waitIdle(int kind) {
        return zelvotest::waitUntil([&] {
            zelvo::ModelLock lock(zelvo::modelMutex());
            return !helper->isWorkBusy(kind);
        });
    }
    void setBusy(int kind, bool busy) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->setWorkBusy(kind, busy);
        if (busy) m_setByTest.insert(kind);
    }
    std::shared_ptr<FixedMeasurer> measurer = std::make_shared<FixedMeasurer>();
    std::set<int> m_setByTest;
};

}  // namespace

// ---- the subtitle checks ----

TEST_F(OsdCommands, ANewSubtitleIsCheckedForItsGroupBusyKindAndMinimumHeight) {
    const COGOsdInfo before = osd(0);
    EXPECT_EQ(resultIn(exchange(asking(0x103002, subtitle(0, 0, 500, 64)))), 0);
    EXPECT_EQ(resultIn(exchange(asking(0x103002, subtitle(0, 0, 500, 63)))), 15);
    // Vertical text needs the width instead.
    EXPECT_EQ(resultIn(exchange(asking(0x103002, subtitle(0, 0, 63, 500, true)))), 15);
    EXPECT_EQ(resultIn(exchange(asking(0x103002, subtitle(0, 0, 64, 10, true)))), 0);
    const Bytes got = exchange(asking(0x103002, subtitle(9, 0, 500, 64), 0x0102));
    ASSERT_EQ(got.size(), 36u);
    Bytes expected = zelvotest::hexBytes("EF 00 00 24 00 00 00 00 02 01 30 10 02 00 00 00 00 00 00 00 0A 00 00 00 "
                                         "00 00 00 00 00 00 00 00 00 00 00 00");
    expected[7] = got[7];
    EXPECT_EQ(got, expected);
    Bytes zeroed = got;
    zeroed[7] = 0;
    EXPECT_EQ(got[7], static_cast<uint8_t>(hostframes::byteSum(zeroed) | 0x80));
    setBusy(5, true);
    EXPECT_EQ(resultIn(exchange(asking(0x103002, subtitle(0, 0, 500, 64)))), 13);
    EXPECT_EQ(resultIn(exchange(asking(0x103001, subtitle(0, 0, 500, 64)))), 13);
    setBusy(5, false);
    // 103001 answers only a refusal.
    EXPECT_TRUE(exchange(asking(0x103001, subtitle(0, 0, 500, 10))).empty());
    EXPECT_EQ(resultIn(exchange(asking(0x103001, subtitle(4, 0, 500, 64)))), 10);
    EXPECT_EQ(osd(0), before);
    EXPECT_TRUE(jobs().empty());
}

TEST_F(OsdCommands, TheMeasuredSizeComesBackWithItsLoadRate) {
    measurer->size = {2000, 500};
    Bytes got = exchange(asking(0x10300d, subtitle(0, 0, 500, 64)));
    ASSERT_EQ(resultIn(got), 0);
    EXPECT_EQ(Bytes(got.begin() + 24, got.end()), zelvotest::hexBytes("D0 07 F4 01 E8 03 00 00 00 00 00 00"));
    measurer->size = {60000, 20};
    got = exchange(asking(0x10300d, subtitle(0, 0, 500, 64)));
    ASSERT_EQ(resultIn(got), 0);
    EXPECT_EQ(got[28] | got[29] << 8, 9160);
    // Over the limits: 12, and a side above 65500 reads 0xFFFF.
    measurer->size = {65501, 100};
    got = exchange(asking(0x10300d, subtitle(7, 0, 500, 64)));  // no group is looked up
    ASSERT_EQ(resultIn(got), 12);
    EXPECT_EQ(got[24] | got[25] << 8, 0xFFFF);
    EXPECT_EQ(got[26] | got[27] << 8, 100);
    EXPECT_EQ(resultIn(exchange(asking(0x10300d, subtitle(0, 0, 500, 63)))), 15);
}

// Measuring may read and parse a font file: every other sender and job would
// wait on the model meanwhile.
TEST_F(OsdCommands, SubtitlesAreMeasuredWithoutTheModelLock) {
    for (const uint32_t code : {0x10300d, 0x10300c}) {
        measurer->modelLockHeld.reset();
        EXPECT_EQ(resultIn(exchange(asking(code, subtitle(0, 3, 500, 64)))), 0) << std::hex << code;
        ASSERT_TRUE(measurer->modelLockHeld) << std::hex << code;
        EXPECT_FALSE(*measurer->modelLockHeld) << std::hex << code;
    }
    EXPECT_TRUE(waitIdle(5));
    EXPECT_FALSE(osd(3).isEmpty()) << "stored after the measure";
}

// A measure whose font is not loaded reads and parses it first (an uploaded
// font is one of many a host may name in turn): another host is served
// meanwhile, and the measuring host's next measure waits for it.
TEST_F(OsdCommands, AMeasureReadingItsFontHoldsBackNoOtherHostAndItsHostsNextMeasure) {
    setOsdCanvasMeasurer(nullptr);  // the drawing engine's
    FontLoads fonts;
    const uint64_t fontBytes = std::filesystem::file_size(CSkia::kDefaultFontFile);
    // Each door that measures; the host's next one is a measure in another font.
    for (const uint32_t code : {0x10300du, 0x10300cu}) {
        SCOPED_TRACE(std::to_string(code));
        const std::string first = uploadedFont("first" + std::to_string(code) + ".ttc");
        const std::string next = uploadedFont("next" + std::to_string(code) + ".ttc");
        fonts.hold(first);
        Bytes both = asking(code, withFace(subtitle(0, 2, 500, 64), first), 0x0301);
        const Bytes second = asking(0x10300d, withFace(subtitle(0, 2, 500, 64), next), 0x0302);
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_TRUE(tcp.send(both));
        ASSERT_TRUE(fonts.waitForAny());
        zelvotest::TcpHostClient other{loop.tcpPort()};
        EXPECT_TRUE(zelvotest::heartbeat(other, std::chrono::seconds(60))) << "another host waited for the font";
        EXPECT_FALSE(zelvotest::exchange(other, asking(0x103002, subtitle(0, 0, 500, 64)), std::chrono::seconds(60)).empty());
        EXPECT_GE(zelvo::backlogBytes(zelvo::EBacklog::Fonts), fontBytes) << "charged by the font it reads";
        EXPECT_LT(zelvo::backlogBytes(zelvo::EBacklog::Fonts), 2 * fontBytes) << "its next measure waits";
        EXPECT_EQ(fonts.seen(), std::vector<std::string>{first});
        fonts.letGo();
        // Both answered, in the order sent, each measured in its own font.
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.size() < 72 && std::chrono::steady_clock::now() < deadline) {
            const Bytes more = tcp.receiveFor(std::chrono::milliseconds(100));
            got.insert(got.end(), more.begin(), more.end());
        }
        ASSERT_EQ(got.size(), 72u);
        EXPECT_EQ(resultIn(Bytes(got.begin(), got.begin() + 36)), 0);
        EXPECT_EQ(got[8] | got[9] << 8, 0x0301);
        EXPECT_EQ(resultIn(Bytes(got.begin() + 36, got.end())), 0);
        EXPECT_EQ(got[44] | got[45] << 8, 0x0302);
        EXPECT_GT(got[60] | got[61] << 8, 0) << "a width";
        EXPECT_EQ(fonts.seen(), (std::vector<std::string>{first, next}));
        EXPECT_TRUE(zelvotest::waitUntil([] { return zelvo::backlogBytes(zelvo::EBacklog::Fonts) == 0; }));
        EXPECT_TRUE(waitIdle(5));
    }
    EXPECT_EQ(osd(2).textParam.faceName, "first" + std::to_string(0x10300c) + ".ttc");
}

// A measure only answers its host: once the host is gone (its connection
// reset), the measures it left are dropped before they read their fonts, and
// what they were charged goes. The one already reading its font ends.
TEST_F(OsdCommands, AGoneHostsMeasuresReadNoMoreFonts) {
    setOsdCanvasMeasurer(nullptr);  // the drawing engine's
    FontLoads fonts;
    std::vector<std::string> names;
    Bytes measures;
    for (int i = 0; i < 4; ++i) {
        names.push_back(uploadedFont("gone" + std::to_string(i) + ".ttc"));
        const Bytes one = asking(0x10300d, withFace(subtitle(0, 2, 500, 64), names.back()), 0x0400 + i);
        measures.insert(measures.end(), one.begin(), one.end());
    }
    fonts.hold(names[0]);
    // From an address of its own: its record goes once nothing of it is left.
    const std::size_t records = zelvo::backlogAddressRecordsForTesting();
    const std::size_t clients = CLibevent::getInstance().tcpClientCount();
    zelvotest::TcpHostClient host;
    ASSERT_TRUE(host.connect(loop.tcpPort(), "", "127.0.0.9"));
    ASSERT_TRUE(host.send(measures));
    ASSERT_TRUE(fonts.waitForAny());
    ASSERT_TRUE(zelvotest::waitUntil([&] { return CLibevent::getInstance().tcpClientCount() == clients + 1; }));
    host.reset();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return CLibevent::getInstance().tcpClientCount() == clients; }))
        << "the service never saw the host go";
    fonts.letGo();
    EXPECT_TRUE(zelvotest::waitUntil([&] { return zelvo::backlogAddressRecordsForTesting() == records; }))
        << "the gone host's frames or jobs never ended";
    EXPECT_EQ(fonts.seen(), std::vector<std::string>{names[0]});
    EXPECT_EQ(zelvo::backlogBytes(zelvo::EBacklog::Fonts), 0u);
    // The host connected anew is served at once.
    zelvotest::TcpHostClient again;
    ASSERT_TRUE(again.connect(loop.tcpPort(), "", "127.0.0.9"));
    EXPECT_EQ(resultIn(zelvotest::exchange(again, asking(0x10300d, subtitle(0, 2, 500, 64)))), 0);
}

// ---- storing a subtitle ----

TEST_F(OsdCommands, ASubtitleTooLargeToDrawIsRefused) {
    const std::vector<std::pair<SOsdCanvasSize, int>> cases = {
        {{4000, 3000}, 12}, {{65500, 152}, 0}, {{65501, 100}, 12}, {{100, 65501}, 12}};
    uint8_t id = 0;
    for (const auto& [size, result] : cases) {
        measurer->size = size;
        EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, id, 500, 64)))), result) << size.width;
        // An accepted subtitle's job holds the busy kind until it ends.
        if (result == 0) {
            EXPECT_TRUE(waitIdle(5));
        }
        ++id;
    }
    EXPECT_EQ(measurer->faceName, "simhei.ttf");
    EXPECT_TRUE(osd(0).isEmpty());
    EXPECT_FALSE(osd(1).isEmpty());
}

TEST_F(OsdCommands, AValidSubtitleIsStoredDrawnAndItsAlphaPushed) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setOsdEnable(2, 5);
    }
    zelvotest::LogCapture log;
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 2, 500, 64), 0x0999))), 0);
    const COGOsdInfo o = osd(2);
    EXPECT_FALSE(o.isEmpty());
    EXPECT_EQ(o.textParam.content, "Hello");
    EXPECT_EQ(o.textParam.faceName, "simhei.ttf");
    EXPECT_EQ(o.textParam.backColor.flag, 0x03);
    EXPECT_EQ(o.scrollDirection, 1);
    EXPECT_EQ(o.displayWidth, 500);
    EXPECT_EQ(o.displayHeight, 64);
    EXPECT_EQ(o.name, "Sub");
    // Enable word and position stay as stored.
    EXPECT_EQ(o.enable, 5u);
    EXPECT_EQ(o.displayX, 0);
    EXPECT_EQ(o.displayY, 0);
    ASSERT_TRUE(waitForJobs(1));
    EXPECT_EQ(jobs()[0].operation, 2);
    EXPECT_EQ(jobs()[0].osdId, 2);
    EXPECT_EQ(jobs()[0].serial, 0x0999);
    EXPECT_EQ(log.find("SetParamToFpga end").size(), 1u);
    ASSERT_TRUE(waitIdle(5));
    // The same settings again: answered, nothing drawn or pushed.
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 2, 500, 64)))), 0);
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_EQ(log.find("SetParamToFpga end").size(), 1u);
}

TEST_F(OsdCommands, TheBusyKindIsHeldFromTheRequestUntilItsJobEnds) {
    GatedOsdWorker::setOpen(false);
    CWorkerManager::registerWorkerFactory(EWorkerEventType_Osd, [] { return std::make_unique<GatedOsdWorker>(); });
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 3, 500, 64)))), 0);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(helper->isWorkBusy(5));
    }
    // A second request cannot start another drawing meanwhile.
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 4, 500, 64)))), 13);
    EXPECT_TRUE(osd(4).isEmpty());
    Bytes resize(9, 0);
    resize[1] = 3;
    put(resize, 5, 700, 2);
    put(resize, 7, 64, 2);
    EXPECT_EQ(resultIn(exchange(asking(0x103005, resize))), 13);
    GatedOsdWorker::setOpen(true);
    ASSERT_TRUE(waitIdle(5));
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 4, 500, 64)))), 0);
    EXPECT_FALSE(osd(4).isEmpty());
}

TEST_F(OsdCommands, ASubtitleReachesThePartnersSlotOfTheSameId) {
    COutputGroup* partner = addPartner();
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 5, 500, 64)))), 0);
    EXPECT_EQ(osd(5, partner).textParam.content, "Hello");
    EXPECT_EQ(osd(5, partner).displayWidth, 500);
}

TEST_F(OsdCommands, StoringRefusesAMissingGroupOrSlotAndWhileAJobHoldsTheBusyKind) {
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(3, 0, 500, 64)))), 10);
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 40, 500, 64)))), 10);
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 0, 65501, 64)))), 12);
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 0, 500, 63)))), 15);
    setBusy(5, true);
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 0, 500, 64)))), 13);
    // A refusal leaves the busy kind as it found it.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_TRUE(helper->isWorkBusy(5));
    }
    setBusy(5, false);
    EXPECT_EQ(resultIn(exchange(asking(0x10300c, subtitle(0, 0, 500, 63)))), 15);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_FALSE(helper->isWorkBusy(5));
    }
    EXPECT_TRUE(jobs().empty());
}

TEST_F(OsdCommands, TheSubtitleTextIsLoggedWithItsControlBytesEscaped) {
    Bytes p = subtitle(0, 1, 500, 64);
    std::memcpy(&p[100], "a\r\nERROR fake\x1b[0m", 17);
    zelvotest::LogCapture log;
    exchange(asking(0x10300c, p));
    const auto lines = log.find("content=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("content=a\\x0d\\x0aERROR fake\\x1b[0m"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
}

// ---- slot commands ----

TEST_F(OsdCommands, DisplaySizeChecksTheSideAlongTheTextAndRedraws) {
    auto resize = [&](uint16_t w, uint16_t h, uint8_t id = 1) {
        Bytes p(9, 0);
        p[1] = id;
        put(p, 5, w, 2);
        put(p, 7, h, 2);
        return resultIn(exchange(asking(0x103005, p)));
    };
    EXPECT_EQ(resize(63, 4000), 15);
    EXPECT_EQ(resize(65501, 100), 12);
    EXPECT_EQ(resize(100, 10, 60), 10);
    EXPECT_EQ(resize(640, 10), -1);  // done: no answer
    EXPECT_EQ(osd(1).displayWidth, 640);
    ASSERT_TRUE(waitForJobs(1));
    EXPECT_EQ(jobs()[0].operation, 2);
    ASSERT_TRUE(waitIdle(5));
    EXPECT_EQ(resize(640, 10), -1);  // unchanged: no job
    EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(OsdCommands, NameScrollLockAndOpacityAreReportedAsTheSlotsBlock) {
    COutputGroup* partner = addPartner();
    Bytes name(37, 0);
    name[1] = 3;
    std::memcpy(&name[5], "Ticker", 6);
    EXPECT_TRUE(exchange(command(0x103003, name)).empty());
    EXPECT_EQ(osd(3, partner).name, "Ticker");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:3b#3", "g0:3b#3"}));

    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setOsdEnable(3, 1);
    }
    Bytes scroll(11, 0);
    scroll[1] = 3;
    scroll[5] = 1;
    scroll[6] = 4;
    put(scroll, 7, 12);
    EXPECT_TRUE(exchange(command(0x103008, scroll)).empty());
    EXPECT_EQ(osd(3).scrollDirection, 1);
    EXPECT_EQ(osd(3).scrollSpeed, 12u);
    EXPECT_EQ(pushed(), "39");
    EXPECT_EQ(pushed(partner), "39");
    EXPECT_EQ(reports(), (std::vector<std::string>{"g1:3b#3", "g0:3b#3"}));
    // A slot that is off: the frame carries the current slot's scroll, and
    // the slot scrolled becomes the current one.
    scroll[1] = 5;
    EXPECT_TRUE(exchange(command(0x103008, scroll)).empty());
    EXPECT_EQ(pushed(), "39");
    EXPECT_EQ(pushed(partner), "39");
    reports();

    Bytes lock(6, 0);
    lock[1] = 8;
    lock[2] = 1;  // a logo: its block is 0x42
    lock[5] = 1;
    EXPECT_TRUE(exchange(command(0x10300b, lock)).empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:42#8"});

    zelvotest::LogCapture log;
    Bytes opacity(6, 0);
    opacity[1] = 8;
    opacity[2] = 0;  // the slot is a logo: no change
    opacity[5] = 90;
    EXPECT_TRUE(exchange(command(0x103010, opacity)).empty());
    EXPECT_TRUE(reports().empty());
    opacity[2] = 1;
    EXPECT_TRUE(exchange(command(0x103010, opacity)).empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:42#8"});
    EXPECT_EQ(log.find("SetParamToFpga end").size(), 1u);
}

// A cleared slot becomes the current one, whose settings the OSD frame
// carries while no single OSD of its kind is on: the frame goes whether or
// not the slot was shown, the layers only when it was.
TEST_F(OsdCommands, ClearingASlotPushesItsFrameAndItsLayersOnlyWhenItWasShown) {
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setOsdName(4, "old");
    }
    auto log = std::make_unique<zelvotest::LogCapture>();
    EXPECT_TRUE(exchange(command(0x103020, {0, 4, 0, 0, 0})).empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"g0:3b#4"});
    EXPECT_EQ(log->find("SetParamToFpga end").size(), 1u);
    EXPECT_EQ(osd(4).name, "");
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(group->getCurrentSubtitleOsdId(), 4);
    }
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        group->setOsdEnable(7, 1);
    }
    log.reset();  // one line a second per cause: a capture counts anew
    log = std::make_unique<zelvotest::LogCapture>();
    EXPECT_TRUE(exchange(command(0x103020, {0, 7, 1, 0, 0})).empty());
    EXPECT_EQ(reports(), (std::vector<std::string>{"g0:36", "g0:42#7"}));
    EXPECT_EQ(log->find("SetParamToFpga end").size(), 1u);
    setBusy(18, true);
    EXPECT_EQ(resultIn(exchange(asking(0x103020, {0, 7, 1, 0, 0}))), 13);
    EXPECT_EQ(resultIn(exchange(asking(0x103020, {6, 7, 1, 0, 0}))), 10);
}

TEST_F(OsdCommands, ALogoIsBoundOnlyToAPictureTheLibraryHolds) {
    Bytes p(12, 0);
    p[1] = 6;
    p[2] = 1;
    put(p, 8, 4242);
    EXPECT_EQ(resultIn(exchange(asking(0x103021, p))), 10);
    EXPECT_EQ(osd(6).citedImageId, 0u);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        SImageLibImageInfo image;
        image.record.imageId = 4242;
        image.record.width = 320;
        image.record.height = 240;
        helper->getProcessorParam().getImageLibInfo().addImageLibImageInfo(4242, image);
    }
    EXPECT_EQ(resultIn(exchange(asking(0x103021, p, 0x0606))), 0);
    const COGOsdInfo o = osd(6);
    EXPECT_EQ(o.citedImageId, 4242u);
    EXPECT_EQ(o.displayWidth, 320);
    EXPECT_EQ(o.pictureHeight, 240);
    ASSERT_TRUE(waitForJobs(1));
    EXPECT_EQ(jobs()[0].operation, 5);
    EXPECT_EQ(jobs()[0].serial, 0x0606);
    ASSERT_TRUE(waitIdle(18));
    // Bound already: answered, no job.
    EXPECT_EQ(resultIn(exchange(asking(0x103021, p))), 0);
    EXPECT_EQ(jobs().size(), 1u);
    p[2] = 0;
    EXPECT_EQ(resultIn(exchange(asking(0x103021, p))), 10);  // text has no picture
    setBusy(18, true);
    EXPECT_EQ(resultIn(exchange(asking(0x103021, p))), 13);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->getProcessorParam().getImageLibInfo().deleteImageLibImageInfo(4242);
    }
}

TEST_F(OsdCommands, LogOnlyCommandsChangeNothing) {
    const COGOsdInfo before = osd(0);
    for (uint32_t code : {0x103004u, 0x103006u, 0x103007u, 0x10300au}) {
        EXPECT_TRUE(exchange(command(code, Bytes(9, 0xFF))).empty());
        EXPECT_TRUE(exchange(command(code, {0, 0, 0, 0, 0, 1, 1, 1, 1})).empty());
    }
    EXPECT_EQ(osd(0), before);
    EXPECT_TRUE(uploadsSoFar().empty());
}
