// Creating a screen and switching it off against the running service on a
// fresh data root: the create answer reaches the registered host before any
// report of that request, and the screen enable frame carries the fade time
// of the request that changed it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/ChassisDescription.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UploadListener.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

Bytes request(uint16_t mainType, uint8_t sub, uint16_t serial, bool answer, const Bytes& payload) {
    hostframes::Header h;
    h.mainType = mainType;
    h.subCmd = sub;
    h.flags = answer ? 0x04 : 0x00;
    h.serial = serial;
    return hostframes::frame(h, payload);
}

}  // namespace

TEST(OutputGroupService, CreateAnswersFirstAndTheEnableFrameFadesWithTheNewTime) {
    zelvotest::RunningService service;
    ASSERT_TRUE(service.ready());
    zelvotest::TcpHostClient host = service.registeredHost();

    // The default screen 0 exists: the new one is screen 1.
    Bytes create(84, 0);
    create[0] = 1;
    create[4] = 'B';
    create[72] = 0x80;  // 1920 x 1080
    create[73] = 0x07;
    create[76] = 0x38;
    create[77] = 0x04;
    ASSERT_TRUE(host.send(request(0x100c, 0x01, 0x1234, true, create)));
    // A short silence ends the read: a host that sends nothing for 10 s is
    // disconnected, and the enable below must still reach the service.
    const std::vector<Bytes> frames = zelvotest::readHostReport(host, 0x1234, 3s).frames;
    size_t answerAt = frames.size(), firstReport = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i][0] == 0xEF && answerAt == frames.size()) answerAt = i;
        if (frames[i][0] == 0xF8 && (frames[i][13] | frames[i][14] << 8) == 0x1234 && firstReport == frames.size())
            firstReport = i;
    }
    ASSERT_LT(answerAt, frames.size()) << "no answer";
    EXPECT_EQ(frames[answerAt], zelvotest::hexBytes("EF 00 00 24 00 00 00 F7 34 12 0C 10 01 00 00 00 00 00 00 00 "
                                                    "00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    ASSERT_LT(firstReport, frames.size()) << "no report";
    EXPECT_LT(answerAt, firstReport) << "the index comes before any report of the request";

    // Screen 1 on with a 700 ms fade: its enable frame carries 700.
    const size_t before = service.fpgaFrames().size();
    ASSERT_TRUE(host.send(request(0x1010, 0x00, 0x2345, false, {1, 1, 0xBC, 0x02})));
    zelvotest::readHostReport(host, 0x2345, 3s);
    bool found = false;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        for (const Bytes& p : service.fpgaFramesSince(before)) {
            if (p.size() < 20 || p[16] != 0x81 || p[5] != 1) continue;
            found = true;
            EXPECT_EQ(p[17], 1);
            EXPECT_EQ(p[18] | p[19] << 8, 700);
        }
        return found;
    }, 30s)) << "no screen enable frame for screen 1";
}

// One service for the suite: each case uses settings of its own.
class HostSettingsService : public zelvotest::SharedServiceTest<HostSettingsService> {
protected:

    // The report the registered host gets for the request `code` with `serial`.
    zelvotest::HostReport reportFor(uint32_t code, uint16_t serial, const Bytes& payload,
                                    std::chrono::milliseconds window) {
        EXPECT_TRUE(host.send(request(static_cast<uint16_t>(code >> 8), static_cast<uint8_t>(code), serial, false,
                                      payload)));
        return zelvotest::readHostReport(host, serial, window);
    }
};

TEST_F(HostSettingsService, FadeSettingsAreSavedAndReportedOnlyWhenTheyChange) {
    // Two values for screen 0, each different from the one before (a new
    // screen fades, in 1000 ms).
    struct Setting {
        uint8_t sub;
        Bytes first, second;
    } settings[] = {{0x01, {0, 0}, {0, 1}}, {0x02, {0, 0x2C, 0x01}, {0, 0x58, 0x02}}};
    uint16_t serial = 0x5100;
    for (const Setting& s : settings) {
        SCOPED_TRACE(int(s.sub));
        const uint32_t code = 0x10b100u | s.sub;
        for (const Bytes& value : {s.first, s.second}) {
            // A window well inside the 10 s after which a silent host is dropped.
            const zelvotest::HostReport changed = reportFor(code, ++serial, value, 5s);
            EXPECT_TRUE(changed.closed && changed.hasBlock(0x57)) << "the change is reported";
        }
        const zelvotest::HostReport repeat = reportFor(code, ++serial, s.second, 1500ms);
        EXPECT_FALSE(repeat.opened || repeat.closed) << "the same value again: nothing saved or reported";
    }
}

TEST_F(HostSettingsService, DeletingAMultiClipThatIsNotThereReportsNothing) {
    // Input 0x22/0 of the board at slot 16, clip 3 (none is ever stored).
    const Bytes remove = zelvotest::hexBytes("10 00 18 00 22 00 03");
    const zelvotest::HostReport report = reportFor(0x040704, 0x5200, remove, 1500ms);
    EXPECT_FALSE(report.opened || report.closed);
}

TEST_F(HostSettingsService, PresetLoadsOfAMissingScreenOrPositionAreRefused) {
    struct Case {
        uint8_t sub;
        Bytes payload;
    } cases[] = {{0x00, {9, 1, 0}}, {0x00, {200, 1, 0}}, {0x03, {0, 0x80, 0}}};
    uint16_t serial = 0x5300;
    for (const Case& c : cases) {
        const Bytes frame = request(c.sub == 0 ? 0x1002 : 0x1007, c.sub, ++serial, true, c.payload);
        const Bytes got = zelvotest::exchange(host, frame);
        const Bytes answer = zelvotest::immediateAnswerTo(got, frame);
        ASSERT_EQ(answer.size(), 36u) << int(c.payload[0]) << "/" << int(c.payload[1]);
        EXPECT_EQ(answer[20] | answer[21] << 8, 10) << "refused";
    }
}

TEST_F(HostSettingsService, EveryCustomSplitLineOfAScreenIsReadAndTheOldestMakesRoom) {
    // A plain connection sends and reads: the registered one would hear a
    // report of the split-line block after every save.
    host.close();
    zelvotest::TcpHostClient plain(s_service->tcpPort());
    const auto splitLines = [&] {
        // Block 0x44 of screen 0: 140-byte records from byte 32, id at +1.
        const Bytes b = zelvotest::readDataBlock(plain, zelvotest::blockReadRequest(0x44, 1));
        std::vector<uint8_t> ids;
        EXPECT_GE(b.size(), 32u);
        if (b.size() < 32) return ids;
        EXPECT_EQ(b[6] | b[7] << 8, b.size());
        EXPECT_EQ(b.size(), 32u + 140u * (b[12] | b[13] << 8));
        for (size_t at = 32; at + 140 <= b.size(); at += 140) ids.push_back(b[at + 1]);
        return ids;
    };
    const auto save = [&](uint16_t serial) {
        zelvotest::exchange(plain, request(0x100b, 0x01, serial, false, {0}));
    };
    ASSERT_TRUE(splitLines().empty());
    Bytes saves;
    for (uint16_t i = 0; i < 255; ++i) {
        const Bytes one = request(0x100b, 0x01, 0x5400 + i, false, {0});
        saves.insert(saves.end(), one.begin(), one.end());
    }
    zelvotest::exchange(plain, saves);
    const std::vector<uint8_t> full = splitLines();
    ASSERT_EQ(full.size(), 255u) << "a host reads every split line the screen holds";
    EXPECT_EQ(std::set<uint8_t>(full.begin(), full.end()).size(), 255u);

    // Every id held: the next save takes the oldest one's place and its id,
    // and the report a registered host hears of it holds every line too, in
    // as many frames as it takes.
    zelvotest::UploadListener listener(s_service->tcpPort());
    ASSERT_TRUE(listener.registered());
    const size_t mark = listener.mark();
    save(0x5500);
    const std::vector<uint8_t> after = splitLines();
    ASSERT_EQ(after.size(), 255u);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.end() - 1), std::vector<uint8_t>(full.begin() + 1, full.end()));
    EXPECT_EQ(after.back(), full.front());
    const zelvotest::UploadedBlock reported = listener.waitFor(0x44, mark);
    ASSERT_FALSE(reported.bytes.empty()) << "no report of the split lines";
    const Bytes& b = reported.bytes;
    EXPECT_EQ(b.size(), 32u + 140u * 255u) << "the report holds every split line";
    std::vector<uint8_t> reportedIds;
    for (size_t at = 32; at + 140 <= b.size(); at += 140) reportedIds.push_back(b[at + 1]);
    EXPECT_EQ(reportedIds, after);
}

TEST_F(HostSettingsService, TheProcessorOutputSwitchTakesOnlyZeroOrOne) {
    zelvotest::TcpHostClient plain(s_service->tcpPort());
    const auto disabledBit = [&] {
        const Bytes basic = zelvotest::readDataBlock(plain, 0x60);
        EXPECT_GT(basic.size(), 201u);
        return basic.size() > 201 ? basic[201] & 1 : -1;
    };
    const auto send = [&](uint16_t serial, uint8_t value) {
        const Bytes frame = request(0x0b34, 0x01, serial, true, {value});
        // An accepted switch answers with its report; a refused one at once.
        const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, frame), frame);
        return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
    };
    ASSERT_EQ(disabledBit(), 0);
    uint16_t serial = 0x5600;
    for (uint8_t value : {2, 3, 254, 255}) {
        EXPECT_EQ(send(++serial, value), 10) << int(value) << ": refused";
        EXPECT_EQ(disabledBit(), 0) << int(value);
    }
    EXPECT_NE(send(++serial, 1), 10);
    EXPECT_EQ(disabledBit(), 1);
    EXPECT_EQ(send(++serial, 3), 10) << "refused with the outputs off too";
    EXPECT_EQ(disabledBit(), 1);
    EXPECT_NE(send(++serial, 0), 10);
    EXPECT_EQ(disabledBit(), 0);
}

TEST_F(HostSettingsService, AnInputOnlyThePreviewOutputShowsFreezesOnTheFpga) {
    // A second HDMI input that no screen shows.
    ASSERT_TRUE(zelvotest::editChassis(s_service->rootPath(), [](nlohmann::json& d) {
        auto& ports = d["mainBoard"]["inputBoard"]["ports"];
        ports.push_back(ports[0]);
        ports.back()["index"] = 1;
    }));
    // The preview board's output 0 shows that input alone.
    Bytes preview = zelvotest::hexBytes("C0 00 C0 00 00 00 00 00 01 00 00 00 10 00 18 00 22 01");
    preview.resize(24, 0);
    zelvotest::exchange(host, request(0x0063, 0x11, 0x5700, false, preview));

    const size_t before = s_service->fpgaFrames().size();
    const auto freeze = [&](uint16_t serial, uint8_t flag) {
        Bytes payload = zelvotest::hexBytes("10 00 18 00 22 01");
        payload.push_back(flag);
        const Bytes frame = request(0x0480, 0x01, serial, true, payload);
        const Bytes answer = zelvotest::immediateAnswerTo(zelvotest::exchange(host, frame), frame);
        return answer.size() == 36 ? answer[20] | answer[21] << 8 : -1;
    };
    // Refused at once (10) until the service has met the new input; then
    // accepted, which answers with its report.
    uint16_t serial = 0x5710;
    ASSERT_TRUE(zelvotest::waitUntil([&] { return freeze(++serial, 1) != 10; }, 60s)) << "input 1 never came";
    const auto frozenFrame = [&](uint8_t bit) {
        for (const Bytes& p : s_service->fpgaFramesSince(before))
            if (p.size() >= 20 && p[16] == 0x26 && p[17] == 0xFE && p[18] == 0xFE && (p[19] & 1) == bit) return true;
        return false;
    };
    EXPECT_TRUE(zelvotest::waitUntil([&] { return frozenFrame(1); }, 30s)) << "the freeze reaches the FPGA";

    EXPECT_NE(freeze(++serial, 0), 10);
    preview[8] = 0;  // the preview shows its own picture again
    zelvotest::exchange(host, request(0x0063, 0x11, ++serial, false, preview));
}
