// The board and status report (0a): part checks, completeness, the split of
// the main-board block, board changes and their uploads, the status-step gate
// and the power-on clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "service/CApplication.h"
#include "core/CBaseEvent.h"
#include "core/CThreadManager.h"
#include "core/ModelLock.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "tests/protocol/UploadSpelling.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputBoardSimulator.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "fpga/FpgaParamFrame.h"
#include "protocol/CFpgaBoardInfoProcessor.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "protocol/CFtaParser.h"
#include "tests/protocol/FpgaReportFrames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using namespace fpgareports;

namespace {

// Stands in for the real model services but keeps two outgoing calls to itself, so a test can
// count the board-change messages and see each auto-brightness value in the order it was sent.
class CountingServices : public ModelServicesImpl {
public:
    void publishBoardChange() override { ++boardChanges; }
    void sendAutoBright(uint16_t value) override { autoBrightSent.push_back(value); }
    int boardChanges = 0;
    std::vector<uint16_t> autoBrightSent;
};

// Records the requests queued on the active-upload thread, as text.
class UploadRecorder {
public:
    // The observer captures this recorder, so it must be taken off the thread before the recorder
    // goes away; the destructor does that. The list is guarded by a mutex because requests may be
    // queued on one thread while the test reads on another.
    explicit UploadRecorder(CActiveUploadDataThread& thread) : m_thread(thread) {
        thread.setQueueObserverForTesting([this](const tagSUploadBlock& r) {
            // A power-on job of an earlier test may still report its progress.
            if (r.isProtocolBlock && r.aProtocolBlock == 0x80) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(uploadspelling::spell(r));
            m_changed.notify_all();
        });
    }
    ~UploadRecorder() { m_thread.setQueueObserverForTesting(nullptr); }
    // Returns as soon as n requests are there, or after 60 s with whatever came, so a missing
    // upload ends in a readable comparison failure and not in a hang. The multiset ignores the
    // order but still counts duplicates. Requests arriving after the n-th may be missed; settle()
    // is there to catch those.
    std::multiset<std::string> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 60s, [&] { return m_requests.size() >= n; });
        return {m_requests.begin(), m_requests.end()};
    }
    // Requests after a short pause in which more could have arrived.
    std::multiset<std::string> settle() {
        // Sleeps before taking the lock; holding it during the pause would block the observer and
        // hide the very requests being waited for.
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_requests.begin(), m_requests.end()};
    }
    // Separates the phases of a test, so that waitFor() counts only requests queued from here on.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
    CActiveUploadDataThread& m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
};

// Gives each test a fresh device model, a report object with its static state reset, a clock moved
// by hand and an event poster that only records. The model lock is the first member, so it is
// taken before the others are built and released after they are destroyed. Tests drive everything
// through feed() and advance(), then look at the model, the recorded events and the uploads.
class StatusReportTest : public ::testing::Test {
protected:
    // The test plays the parser's part, which holds the model lock; it lets
    // go (modelHold.unlock()) only while other threads use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    // The clock and poster hooks go in before the report object is created, so the report never
    // sees the real clock or posts a real event. Both hooks capture the fixture.
    void SetUp() override {
        CDeviceSimulator::resetInstanceForTesting();
        CFpgaToArmFrame0a::resetForTesting();
        CFpgaToArmFrame0a::setClockForTesting([this] { return m_now; });
        // Notes the attempt before answering, so a refused post is counted in posted too.
        CFpgaToArmFrame0a::setEventPosterForTesting([this](const std::shared_ptr<CBaseEvent>& e) {
            posted.push_back(e->getType());
            return acceptPosts;
        });
        m_previousServices = setModelServices(&services);
        report = std::make_unique<CFpgaToArmFrame0a>("CFpgaToArmFrame0a");
    }
    // Destroys the report while its hooks and services are still in place, then removes them. The
    // hooks point into this fixture and the services are its member, so leaving them installed
    // would let later code call into a destroyed object.
    void TearDown() override {
        report.reset();
        setModelServices(m_previousServices);
        CFpgaToArmFrame0a::setClockForTesting(nullptr);
        CFpgaToArmFrame0a::setEventPosterForTesting(nullptr);
        CFpgaToArmFrame0a::resetForTesting();
        CDeviceSimulator::resetInstanceForTesting();
    }

    // Runs one part through the report as the parser does; true when it
    // completed a report (which is then processed).
    bool feed(const std::vector<uint8_t>& part) {
        report->setData(wrapReport(part));
        // False has two meanings: the part was refused, or it was accepted and the report still
        // lacks parts. A test that must tell them apart also looks at heldParts() or the log.
        if (!report->ready() || !report->check()) return false;
        report->process();
        return true;
    }

    // Moves the report's clock only; sleeps and waits on other threads still run in real time.
    void advance(std::chrono::milliseconds d) { m_now += d; }

    // Gets the status steps running after each complete report: power-on
    // load posted, parameters pushed.
    void startStatusSteps() {
        // Eight seconds are enough for the power-on load with or without an image library. The
        // recording poster runs no load, so the flag saying that the parameters were pushed is set
        // by hand. The assertions leave only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(feed(quietPart()));
        advance(8s);
        ASSERT_TRUE(feed(quietPart()));
        ASSERT_TRUE(CFpgaToArmFrame0a::isPowerOnLoadPosted());
        CDeviceSimulatorHelper::getInstance()->setParamPushedToFpga(true);
    }

    // The application's upload thread, started, with a recorder on it.
    UploadRecorder& uploads() {
        // Threads are started on the first call only, and later calls return the same recorder.
        // Call it before the feed() whose uploads matter, since requests queued earlier are not
        // recorded.
        if (!m_uploads) {
            CThreadManager* threads = getThreadManager();
            threads->startThreads();
            m_uploads = std::make_unique<UploadRecorder>(*threads->getActiveUploadThread());
        }
        return *m_uploads;
    }

    zelvotest::TempRoot root;
    CountingServices services;
    std::unique_ptr<CFpgaToArmFrame0a> report;
    std::vector<int32_t> posted;
    bool acceptPosts = true;

private:
    // Starts well away from the clock's zero, so no report time equals a default-constructed time
    // point.
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::time_point{} + 1000h;
    IModelServices* m_previousServices = nullptr;
    // Declared last and so destroyed first, which takes the observer off the upload thread while
    // the rest of the fixture still exists.
    std::unique_ptr<UploadRecorder> m_uploads;
};

}  // namespace

// Each case spoils one thing in a valid part and expects the matching log line. The data length
// sits at byte 22, and the data, beginning with the first block's length, start at byte 24; both
// lengths are 16 bits, low byte first. In the valid part the data are a single block of 33 bytes.
TEST_F(StatusReportTest, MalformedPartsAreRefusedWithTheirLogAndNotKept) {
    const auto good = quietPart();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    std::vector<Case> cases;
    cases.push_back({"55 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 55), "bufferSize error"});
    {
        auto p = good;
        zelvo::putLe16(p, 22, 0);
        cases.push_back({"data length 0", p, "Fpga Frame len over, len = 0"});
    }
    {
        // The buffer is really long enough for 3433 bytes, so the upper limit refuses the part and
        // not the check against the received size.
        auto p = std::vector<uint8_t>(24 + 3433, 0);
        std::copy(good.begin(), good.end(), p.begin());
        zelvo::putLe16(p, 22, 3433);
        cases.push_back({"data length 3433", p, "Fpga Frame len over, len = 3433"});
    }
    {
        auto p = good;
        zelvo::putLe16(p, 22, 200);  // more data than arrived
        cases.push_back({"data beyond the frame", p, "Fpga Frame len over received bytes, len = 200"});
    }
    {
        auto p = std::vector<uint8_t>(24 + 3432, 0);
        std::copy(good.begin(), good.end(), p.begin());
        // A data length of 3432 passes the limit, which lets the check of the first block's length
        // be reached. Its value 3457 is one more than the whole frame of 24 + 3432 = 3456 bytes.
        zelvo::putLe16(p, 22, 3432);
        zelvo::putLe16(p, 24, 3457);
        cases.push_back({"first block 3457", p, "Fpga Frame each board len over, len = 3457"});
    }
    {
        auto p = good;
        zelvo::putLe16(p, 24, 34);  // one more than the data
        cases.push_back({"first block longer than the data", p, "Fpga Frame each board len error, len = 34"});
    }
    {
        auto p = good;
        zelvo::putLe16(p, 24, 0);
        cases.push_back({"first block of length 0", p, "Fpga Frame each board len error, len = 0"});
    }
    {
        auto p = good;
        // Byte 56 is the last of the 33 data bytes. XOR with a non-zero value changes it whatever
        // it held before.
        p[23 + 33] ^= 0x5A;
        cases.push_back({"bad check byte", p, "Fpga Frame bCheckSuccess error, bCheckSuccess = 0  subDatalen =55"});
    }
    {
        // A second block of length 0: the walk would never end.
        auto p = platform::buildStatusPart(1, 0, {block(33, 0xF8, 0xF8), block(33, 0xC0, 0xC0)});
        // The second block's length is at frame byte 24 + 33 = 57, while the log counts from the
        // start of the data and so reports offset 33.
        zelvo::putLe16(p, 24 + 33, 0);
        cases.push_back({"later block of length 0", p, "Fpga Frame board block error, offset = 33, len = 0"});
    }
    {
        // A main-board block too short for the sections read from it.
        auto p = platform::buildStatusPart(1, 0, {block(300, 0xF0, 0xF0)});
        // The block fits the data and its length is consistent, but its sections are read up to
        // block byte 1002.
        cases.push_back({"short main-board block", p, "Fpga Frame board block error, offset = 0, len = 300"});
    }
    {
        // A later block reaching past the data.
        auto p = platform::buildStatusPart(1, 0, {block(33, 0xF8, 0xF8), block(33, 0xC0, 0xC0)});
        // Only 33 bytes are left after the first block, so 40 would run to data byte 73 of 66.
        zelvo::putLe16(p, 24 + 33, 40);
        cases.push_back({"block past the data", p, "Fpga Frame board block error, offset = 33, len = 40"});
    }

    for (const auto& c : cases) {
        // A new capture for each case, so one case's message can't satisfy another. The good part
        // completes a report by itself, so false from feed() means a refusal here.
        zelvotest::LogCapture log;
        EXPECT_FALSE(feed(c.bytes)) << c.what;
        EXPECT_EQ(report->heldParts(), 0u) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
    // Runs on the same report object that refused all the parts above, which shows that none of
    // them left a state behind.
    EXPECT_TRUE(feed(good)) << "a valid part after the refused ones is taken as usual";
}

// Having every part is not enough: 1, 0, 2 contains all three and still completes nothing. In the
// last case part 2 arrives without part 1 and drops the broken report, so the following 0, 1, 2
// counts as one complete report.
TEST_F(StatusReportTest, ReportsCompleteOnlyWithEveryPartInOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, uint8_t>> parts;  // (count, index)
        int completions;
    };
    const std::vector<Case> cases = {
        {"single part", {{1, 0}}, 1},
        {"three in order", {{3, 0}, {3, 1}, {3, 2}}, 1},
        {"part 1 lost", {{3, 0}, {3, 2}}, 0},
        {"out of order", {{3, 1}, {3, 0}, {3, 2}}, 0},
        {"lost report, then a whole one", {{3, 0}, {3, 2}, {3, 0}, {3, 1}, {3, 2}}, 1},
    };
    for (const auto& c : cases) {
        // A new object per case, so parts held from one case can't complete the next.
        report = std::make_unique<CFpgaToArmFrame0a>("CFpgaToArmFrame0a");
        int completions = 0;
        // feed() returns a bool, which adds 1 for each completed report.
        for (auto [count, index] : c.parts) completions += feed(quietPart(count, index));
        EXPECT_EQ(completions, c.completions) << c.what;
        EXPECT_EQ(report->heldParts(), 0u) << c.what << ": nothing left once the last part arrived";
    }
}

// The count follows each part as it arrives, without waiting for a complete report: it is 3 after
// the first part of three and turns to 2 with the first part of the next report.
TEST_F(StatusReportTest, PartCountOfTheNewestPartPacesTheDetectionRequests) {
    feed(quietPart(3, 0));
    EXPECT_EQ(getStatusPartCount(), 3);
    feed(quietPart(3, 1));
    feed(quietPart(3, 2));
    feed(quietPart(2, 0));
    EXPECT_EQ(getStatusPartCount(), 2);
}

// Sends first parts only, so the clearing that comes with a last part never happens and the limit
// itself has to hold.
TEST_F(StatusReportTest, HeldPartsStayBoundedWhenTheLastPartNeverComes) {
    for (int i = 0; i < 600; ++i) feed(quietPart(3, 0));
    EXPECT_LE(report->heldParts(), CFpgaToArmFrame0a::kMaxHeldParts);
}

// Fills the block with known patterns and follows them into the three answers. The sections cover
// block bytes 32 to 1002 without gap or overlap: 32-49 and 769-1002 go to the main board, 50-67 to
// the board in slot 24 and 68-768 to the one in slot 16, so 18 + 234 + 18 + 701 = 971 bytes.
TEST_F(StatusReportTest, MainBoardBlockSplitsIntoThreeAnswers) {
    auto main = block(1004, 0x00F3, 0xF0);
    for (size_t i = 5; i < 32; ++i) main[i] = static_cast<uint8_t>(0xA0 + i);  // header fields copied
    // Bytes 8 and 9 get values of their own because the loop above has just written 0xA8 and 0xA9
    // there.
    main[8] = 0xF0;
    main[9] = 7;  // chip index: not kept
    // Steps of 7 taken to 8 bits repeat only after 256 bytes, so a section copied from a slightly
    // wrong offset doesn't match.
    for (size_t i = 32; i < 1003; ++i) main[i] = static_cast<uint8_t>(i * 7);
    auto part = platform::buildStatusPart(1, 0, {block(33, 0xF8, 0xF8), main});
    CFpgaToArmFrame0a check("CFpgaToArmFrame0a");
    // Shows first that the hand-made part is valid, so a failure further down lies in the split.
    ASSERT_TRUE(check.checkPart(*wrapReport(part)));

    std::array<tagSBoardAnswer, 3> a;
    CFpgaBoardInfoProcessor::splitMainBoardBlock(*wrapReport(part), a);

    struct Expect {
        uint16_t slot;
        uint8_t type;
        uint32_t embedded, versionValid, temperatureValid;
        uint16_t hostBoard;
        std::vector<std::pair<size_t, size_t>> sections;  // (block byte, answer byte)
        size_t sectionLength;
    };
    const Expect expect[3] = {
        {0xF0, 0xF0, 0, 1, 1, 0, {{32, 32}, {769, 50}}, 0},
        {24, 0x9A, 1, 0, 0, 0xF0, {{50, 32}}, 18},
        {16, 0x18, 1, 0, 0, 0xF0, {{68, 32}}, 701},
    };
    // Answer 0 is the main board itself; answers 1 and 2 are boards embedded in it, which name it
    // through hostBoard 0xF0 and carry neither a version nor a temperature. The header bytes are
    // copied into all three, except for the chip index, which becomes 0 although the block said 7.
    for (int r = 0; r < 3; ++r) {
        const auto& e = expect[r];
        SCOPED_TRACE(r);
        // The unary plus passes EXPECT_EQ a promoted copy of the field and not a reference to it.
        EXPECT_EQ(+a[r].blockLength, 1004);
        EXPECT_EQ(+a[r].slot, e.slot);
        EXPECT_EQ(a[r].boardType, e.type);
        EXPECT_EQ(a[r].chipIdx, 0);
        EXPECT_EQ(a[r].u8(5), 0xA5);
        EXPECT_EQ(a[r].u8(31), 0xA0 + 31);
        EXPECT_EQ(+a[r].embedded, e.embedded);
        EXPECT_EQ(+a[r].builtFlag, 1u);
        EXPECT_EQ(+a[r].versionValid, e.versionValid);
        EXPECT_EQ(+a[r].temperatureValid, e.temperatureValid);
        EXPECT_EQ(+a[r].hostBoard, e.hostBoard);
        EXPECT_EQ(+a[r].fpgaSlot, 0x00F3);
        EXPECT_EQ(a[r].fpgaIdx, 0xF0);
    }
    // Main board: block 32-49 at 32, block 769-1002 at 50, nothing after.
    for (size_t i = 0; i < 18; ++i) EXPECT_EQ(a[0].u8(32 + i), static_cast<uint8_t>((32 + i) * 7));
    // 234 bytes from answer byte 50 end at 283, so byte 284 must still be zero. The checks at 50
    // and 733 (32 + 701) test the same edge for the other two answers.
    for (size_t i = 0; i < 234; ++i) EXPECT_EQ(a[0].u8(50 + i), static_cast<uint8_t>((769 + i) * 7));
    EXPECT_EQ(a[0].u8(284), 0);
    for (size_t i = 0; i < 18; ++i) EXPECT_EQ(a[1].u8(32 + i), static_cast<uint8_t>((50 + i) * 7));
    EXPECT_EQ(a[1].u8(50), 0);
    for (size_t i = 0; i < 701; ++i) EXPECT_EQ(a[2].u8(32 + i), static_cast<uint8_t>((68 + i) * 7));
    EXPECT_EQ(a[2].u8(733), 0);

    // A second main-board block in the part moves the sections one slot on.
    auto twice = platform::buildStatusPart(1, 0, {main, main});
    // The array is reused and ends up with the second block's answers: slots 24 + 1 and 16 + 1.
    CFpgaBoardInfoProcessor::splitMainBoardBlock(*wrapReport(twice), a);
    EXPECT_EQ(+a[1].slot, 25);
    EXPECT_EQ(+a[2].slot, 17);

    // No main-board block: three zero answers.
    CFpgaBoardInfoProcessor::splitMainBoardBlock(*wrapReport(quietPart()), a);
    // The array still held the previous answers, so zeros here prove that the split clears it.
    for (const auto& answer : a) EXPECT_EQ(answer.slot | answer.boardType | answer.validFlag, 0);
}

// Follows one chassis through three reports: plugged in, unchanged, and with the main board
// pulled. Uploads are expected for changes only, so the repeated report must stay silent.
TEST_F(StatusReportTest, ChassisReportPlugsBoardsAndUploadsTheirChangesOnce) {
    // Fetched before the first report, because uploads queued without the recorder in place would
    // be missed.
    UploadRecorder& sent = uploads();
    zelvotest::LogCapture log;
    const auto chassis = platform::buildStatusReport(nlohmann::json::object());
    ASSERT_EQ(chassis.size(), 1u);
    ASSERT_TRUE(feed(chassis[0]));

    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    // The last argument asks for valid boards only; with false, a pulled board that the model
    // still keeps is found as well.
    EXPECT_NE(sim->getInputBoard(16, 0x18, true), nullptr);
    EXPECT_NE(sim->getFiberBoard(24, 0x9A, true), nullptr);
    EXPECT_NE(sim->getInputPort(16, 0x18, 0, true), nullptr) << "the input port of the section";
    EXPECT_TRUE(log.contains("board insert,slot = 0x10,boardType = 0x18"));
    EXPECT_TRUE(log.contains("board insert,slot = 0x18,boardType = 0x9a"));
    EXPECT_TRUE(log.contains("board info change change"));

    // The recorder spells slot and type in decimal: in=16/24 is slot 0x10 with type 0x18,
    // led=24/154 is slot 0x18 with type 0x9a, and main=240/240 is 0xF0 twice.
    const std::multiset<std::string> expected = {
        "b2 in=16/24", "b3 led=24/154",
        // The main board's first chip version and temperature records, and
        // its answer (the device's vsync).
        "0xf0 main=240/240", "0xf1 main=240/240",
        "0x66 main=240/240", "0x60 main=240/240", "0x55 g0", "0x56 g0", "0x57 g0", "0x54 g0",
    };
    EXPECT_EQ(sent.waitFor(expected.size()), expected);
    // Uploading uses up the change bits; any left over would be sent again with the next report.
    EXPECT_TRUE(CFpgaBoardInfoProcessor::changeBitsForTesting().empty());

    // The same report again changes nothing and uploads nothing.
    sent.clear();
    ASSERT_TRUE(feed(chassis[0]));
    // Nothing is expected, so there is no count to wait for, and only a pause can show that no
    // request came.
    EXPECT_EQ(sent.settle(), std::multiset<std::string>{});

    // Pulling the main board pulls its sections with it.
    sent.clear();
    nlohmann::json pulled = {{"mainBoard", {{"present", false}}}};
    ASSERT_TRUE(feed(platform::buildStatusReport(pulled)[0]));
    EXPECT_EQ(sim->getInputBoard(16, 0x18, true), nullptr);
    EXPECT_NE(sim->getInputBoard(16, 0x18, false), nullptr) << "a pulled board is kept, not valid";
    EXPECT_EQ(sim->getFiberBoard(24, 0x9A, true), nullptr);
    EXPECT_EQ(sim->getMainBoard(true), nullptr);
    EXPECT_TRUE(log.contains("board pullout,slot = 0x10,boardType = 0x18"));
    const std::multiset<std::string> pulledUploads = {"b4 main=240/240", "b2 in=16/24", "b3 led=24/154"};
    EXPECT_EQ(sent.waitFor(pulledUploads.size()), pulledUploads);
}

// The board's own uploads go out whether or not the device parameters are ready. The two preview
// refreshes are added only when they are.
TEST_F(StatusReportTest, AnInputSignalChangeUploadsTheBoardAndRefreshesThePreviewOnceReady) {
    UploadRecorder& sent = uploads();
    ASSERT_TRUE(feed(platform::buildStatusReport(nlohmann::json::object())[0]));
    sent.waitFor(3);

    struct Case {
        bool ready;
        std::vector<std::string> expected;
    };
    auto lost = platform::defaultChassisDescription();
    // A reference into the description, so flipping the signal below changes the next report that
    // is built from it.
    auto& port = lost["mainBoard"]["inputBoard"]["ports"][0];
    for (bool ready : {false, true}) {
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(ready);
        sent.clear();
        // Flips in both rounds, so each report differs from the one before and counts as a change.
        port["signal"] = !port["signal"].get<bool>();
        ASSERT_TRUE(feed(platform::buildStatusReport(lost)[0]));
        std::multiset<std::string> expected = {"0x02 in=16/24", "0x03 in=16/24", "0x0d in=16/24"};
        if (ready) {
            expected.insert("0x10cb");
            expected.insert("0x3cb");
        }
        EXPECT_EQ(sent.waitFor(expected.size()), expected) << "ready " << ready;
        // waitFor() stops at the expected number; this second look catches a surplus request, such
        // as a preview refresh sent while not ready.
        EXPECT_EQ(sent.settle(), expected) << "ready " << ready;
    }
}

// With the image library ready the load is posted at the first complete report from 2 s on,
// otherwise from 8 s on. Reports at 1900 and 7900 ms test just below these limits, and those after
// the post show that it isn't repeated. In the last case the library stays unready, so 3 s are not
// enough.
TEST_F(StatusReportTest, PowerOnLoadIsPostedOnceBetweenTwoAndEightSeconds) {
    struct Case {
        const char* what;
        bool imageLibReady;
        std::vector<int> reportAtMs;  // complete reports, ms after the first
        int postedAtReport;           // index into reportAtMs, -1 none
        const char* log;
    };
    const std::vector<Case> cases = {
        {"library ready", true, {0, 1900, 2000, 2100}, 2, "CFpgaToArmFrame0a: nSecond = 2."},
        {"no library", false, {0, 2000, 7900, 8000, 9000}, 3, "CFpgaToArmFrame0a: nSecond = 8."},
        {"library ready late", false, {0, 3000}, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The posted flag is static and outlives the report object, so without this reset the
        // first case's post would suppress the later ones.
        CFpgaToArmFrame0a::resetForTesting();
        posted.clear();
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().setImageLibReady(
            c.imageLibReady ? 1 : 0);
        report = std::make_unique<CFpgaToArmFrame0a>("CFpgaToArmFrame0a");
        zelvotest::LogCapture log;
        int last = 0;
        for (size_t i = 0; i < c.reportAtMs.size(); ++i) {
            // The table holds times from the start of the case, while advance() takes steps: 1900
            // then 2000 means moving on by 1900 and then by 100 ms.
            advance(std::chrono::milliseconds(c.reportAtMs[i] - last));
            last = c.reportAtMs[i];
            ASSERT_TRUE(feed(quietPart()));
            // Stays true for every report after the posting one, so a second post would make the
            // size 2 and fail.
            const bool shouldHave = c.postedAtReport >= 0 && int(i) >= c.postedAtReport;
            EXPECT_EQ(posted.size(), shouldHave ? 1u : 0u) << "after the report at " << last << " ms";
        }
        if (!posted.empty()) {
            EXPECT_EQ(posted[0], 1) << "event type of the power-on load";
        }
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1u);
        }
        EXPECT_EQ(CFpgaToArmFrame0a::isPowerOnLoadPosted(), c.postedAtReport >= 0);
    }
}

// A refused post must leave the flag unset; otherwise the load would be lost for good.
TEST_F(StatusReportTest, ARefusedPowerOnPostIsTriedAgainWithTheNextReport) {
    // The waiting time already runs from set-up, so the very first report of this test is late
    // enough to post.
    advance(8s);
    acceptPosts = false;
    zelvotest::LogCapture log;
    ASSERT_TRUE(feed(quietPart()));
    EXPECT_FALSE(CFpgaToArmFrame0a::isPowerOnLoadPosted());
    EXPECT_TRUE(log.contains("the power-on parameter load could not be posted"));
    // The line with the elapsed seconds belongs to a successful post only.
    EXPECT_FALSE(log.contains("nSecond"));
    acceptPosts = true;
    ASSERT_TRUE(feed(quietPart()));
    EXPECT_TRUE(CFpgaToArmFrame0a::isPowerOnLoadPosted());
    // Two attempts, since the poster also records the one it refused.
    EXPECT_EQ(posted.size(), 2u);
}

// Alternates between plugging and pulling, so that each report but the last is a real change. What
// varies is the gate: load not posted, parameters not pushed, upgrade running, and finally open.
TEST_F(StatusReportTest, BoardChangeMessageOnlyOnceStartUpPushedTheParameters) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    auto pulled = platform::defaultChassisDescription();
    pulled["mainBoard"]["present"] = false;
    const auto plug = platform::buildStatusReport(nlohmann::json::object())[0];
    const auto pull = platform::buildStatusReport(pulled)[0];

    // Boards come and go before start-up: no status step, no message.
    ASSERT_TRUE(feed(plug));
    ASSERT_TRUE(feed(pull));
    EXPECT_EQ(services.boardChanges, 0);

    advance(8s);
    ASSERT_TRUE(feed(plug));  // posts the power-on load
    ASSERT_TRUE(CFpgaToArmFrame0a::isPowerOnLoadPosted());
    ASSERT_TRUE(feed(pull));
    EXPECT_EQ(services.boardChanges, 0) << "parameters not pushed yet";

    helper->setParamPushedToFpga(true);
    helper->setWorkBusy(2, true);
    ASSERT_TRUE(feed(plug));
    EXPECT_EQ(services.boardChanges, 0) << "a firmware upgrade holds the status steps";
    helper->setWorkBusy(2, false);
    // Gives one message and not two: the plugging seen during the upgrade is not made up for once
    // the hold ends.
    ASSERT_TRUE(feed(pull));
    EXPECT_EQ(services.boardChanges, 1) << "the fiber board went";
    ASSERT_TRUE(feed(pull));
    EXPECT_EQ(services.boardChanges, 1) << "no output board changed";
}

// Uses no fixture, because the fixture holds the model lock that the parser needs for itself. It
// therefore sets up and resets the shared objects on its own.
TEST(FpgaParser, HandsEachReportTypeToItsOwnClass) {
    zelvotest::TempRoot root;
    CDeviceSimulator::resetInstanceForTesting();
    CFpgaToArmFrame0a::resetForTesting();
    auto* parser = CFtaParser::getInstance();
    zelvotest::LogCapture log;
    parser->parse(wrapReport(platform::buildStatusReport(nlohmann::json::object())[0]));
    {
        // Taken only now, after parse() has returned, to read the model safely against other
        // threads.
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_NE(CDeviceSimulator::getInstance()->getInputBoard(16, 0x18, true), nullptr) << "0a through the parser";
    }
    for (const char* name : {"CFpgaToArmFrame0a", "CFpgaToArmFrame08", "CFpgaToArmFrameee"})
        EXPECT_NE(parser->getFrame([&] {
            // Byte 16 selects the report class, so 17 bytes is the shortest frame that can name
            // one. The prefix CFpgaToArmFrame has 15 characters, and what follows is read as
            // hexadecimal: 0a gives 0x0A.
            std::vector<uint8_t> f(17, 0);
            f[16] = static_cast<uint8_t>(std::stoi(std::string(name).substr(15), nullptr, 16));
            return wrapReport(f);
        }()),
                  nullptr)
            << name;
    EXPECT_FALSE(log.contains("Failed to create frame"));
    // The parser and the device model are shared by the whole process, so both are dropped here
    // for the tests that follow.
    CFtaParser::releaseInstance();
    CDeviceSimulator::resetInstanceForTesting();
}

// One temperature passes through two results: the sensor record, with a small conversion error
// allowed, and the fan speed, which must be exact. The fan is set in the status steps, so these
// have to be running first.
TEST_F(StatusReportTest, ChassisTemperatureReachesTheSensorRecordAndTheFanSpeed) {
    ASSERT_NO_FATAL_FAILURE(startStatusSteps());
    struct Case {
        double celsius;
        int lowest, highest;  // reading in 1/100 degree
        uint8_t fanPercent;
    };
    // The pairs 24.99/25 and 89.99/90 sit on either side of a fan step. Their ranges don't cross
    // the limit: 24.99 may read 2499 at most and keeps 20 percent, while 25 must read at least
    // 2500 and gives 25 percent.
    const std::vector<Case> cases = {
        {45, 4487, 4513, 45},
        {24.99, 2486, 2499, 20},
        {25, 2500, 2513, 25},
        {89.99, 8986, 8999, 85},
        {90, 9000, 9013, 100},
        {-10.5, -1063, -1037, 20},
        {-300, -27316, -27300, 20},  // below absolute zero: the lowest reading
        {1000, 23060, 23080, 100},   // beyond 12 bits: the highest
    };
    auto reportAt = [](double celsius) {
        return platform::buildStatusReport({{"mainBoard", {{"temperatureC", celsius}}}})[0];
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.celsius);
        // The record follows moves of more than 3 degrees only: start each
        // case from far away.
        ASSERT_TRUE(feed(reportAt(60)));
        // Even the nearest case, 45, is 15 degrees away from 60, so the record has to follow.
        ASSERT_TRUE(feed(reportAt(c.celsius)));
        CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
        ASSERT_NE(main, nullptr);
        std::optional<tagSBoardSensorInfo> fpga;
        // Looks for the record by kind and index, so the test doesn't depend on its position among
        // the sensors.
        for (size_t i = 0; i < main->getSensorCount(); ++i) {
            const auto s = main->getSensorInfo(i);
            if (s && s->kind == 1 && s->index == 0) fpga = s;
        }
        ASSERT_TRUE(fpga.has_value());
        EXPECT_EQ(fpga->state & 1, 1) << "a converted reading";
        // The value is a magnitude and bit 1 of the state is its sign: 1050 with the bit set means
        // -10.50 degrees.
        const int reading = (fpga->state & 2) ? -int(fpga->value) : int(fpga->value);
        EXPECT_GE(reading, c.lowest);
        EXPECT_LE(reading, c.highest);
        EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFanSpeed(), c.fanPercent);
    }
}

// Sends distinct values in one report, follows each to its destination, and then sends the default
// chassis to show that nothing sticks.
TEST_F(StatusReportTest, ChassisStatusWordsReachTheMainBoardTheLayersAndGroupZero) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    // Group 0 must exist before the report arrives, as it is the one that receives the low-delay
    // word.
    COutputGroup* group0 = helper->addOutputGroup(0, 1, 0);
    ASSERT_NE(group0, nullptr);
    ASSERT_NO_FATAL_FAILURE(startStatusSteps());

    // Every layer record different.
    platform::FpgaLayerRecords layers{};
    // The flags run through all four combinations (3, 0, 1, 2 for layers 0 to 3), and the slot
    // differs in its high byte (0x0110, 0x0210, ...), so swapped records or bytes are noticed.
    for (int i = 0; i < 12; ++i)
        layers[i] = {uint8_t((i % 2 == 0 ? 1 : 0) | (i % 3 == 0 ? 2 : 0)), uint16_t(0x0100 * (i + 1) + 16),
                     uint8_t(0x40 + i), uint8_t(0x20 + i), uint8_t(i)};
    const nlohmann::json described = {
        {"mainBoard",
         {{"autoBright", 0x4B01}, {"lowDelay", {{"frameCount", 3}, {"effectLayer", 2}, {"condition", 1}}}}}};
    ASSERT_TRUE(feed(platform::buildStatusReport(described, {}, layers)[0]));

    CMainBoardSimulator* main = CDeviceSimulator::getInstance()->getMainBoard(true);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->getAutoBrightValue(), 0x4B01);
    // The list has exactly one entry, so the reports that started the status steps sent no value.
    EXPECT_EQ(services.autoBrightSent, std::vector<uint16_t>{0x4B01}) << "the auto-brightness step sends it on";
    // Bytes of the low-delay word: condition, frame count, effect layer.
    EXPECT_EQ(group0->getLowDelayStatus(), 1u << 8 | 3u << 16 | 2u << 24);
    const auto records = helper->getFpgaLayerRecords();
    ASSERT_EQ(records.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].flags, (i % 2 == 0 ? 1 : 0) | (i % 3 == 0 ? 2 : 0));
        EXPECT_EQ(+records[i].fpgaSlot, 0x0100 * (i + 1) + 16);
        EXPECT_EQ(records[i].fpgaIdx, 0x40 + i);
        EXPECT_EQ(records[i].unused, 0);
        EXPECT_EQ(records[i].videoType, 0x20 + i);
        EXPECT_EQ(records[i].videoIdx, i);
    }

    // The default chassis puts every word back.
    ASSERT_TRUE(feed(platform::buildStatusReport(nlohmann::json::object())[0]));
    // Read through the same pointer as before: the second report updates the existing main board.
    EXPECT_EQ(main->getAutoBrightValue(), 0);
    // Going back to 0 is a change too and is sent on once, after the first value.
    EXPECT_EQ(services.autoBrightSent, (std::vector<uint16_t>{0x4B01, 0})) << "the switch went off";
    EXPECT_EQ(group0->getLowDelayStatus(), 0u);
    for (const auto& r : helper->getFpgaLayerRecords()) {
        // The OR is zero only if every one of the fields is zero.
        EXPECT_EQ(r.flags | r.fpgaSlot | r.fpgaIdx | r.videoType | r.videoIdx, 0);
    }
}
