// The upgrade manager with upgraders of its own making: groups run one after
// another on the worker pool, a request while one runs is refused, and the
// output restriction follows what the running upgraders write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CArmToFrontFrame0040.h"
#include "upgrade/CFlashOperation.h"
#include "upgrade/CFwUpgradeBase.h"
#include "upgrade/CUpgradeManager.h"

using namespace std::chrono_literals;

namespace {

// What the doubles did, in order, and a gate that holds them until opened.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // The gate starts open. A test that wants to look at running upgraders closes it before
    // startScheduler().
    bool open = true;

    void add(const std::string& line) {
        {
            // The inner scope drops the lock before notify_all(), so a woken waiter can take the
            // mutex at once.
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
        changed.notify_all();
    }
    void setOpen(bool value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = value;
        }
        changed.notify_all();
    }
    void waitOpen() {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait is bounded and its result ignored: after 30 seconds an upgrader goes on even
        // with the gate shut, so a test that stops at a failed assertion does not hold a worker
        // for good.
        changed.wait_for(lock, 30s, [&] { return open; });
    }
    // Looks through the whole journal, so a line written before the call counts too and there is
    // no race with the workers. Returns false when the line has not come within 60 seconds.
    bool waitFor(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    // A copy taken under the lock lets the caller compare positions while workers may still be
    // adding lines.
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// An upgrader that notes its start and end and writes the front panel while
// it runs when asked to.
class JournalUpgrader : public CFwUpgradeBase {
public:
    JournalUpgrader(CUpgradeManager* creator, Journal& journal, std::string name, bool frontPanel)
        : CFwUpgradeBase({}, nullptr, 0, {}, creator), m_journal(journal), m_name(std::move(name)),
          m_frontPanel(frontPanel) {}
    // The order of the steps matters to the tests: m_running is set before the start line is
    // written, so whoever has seen that line already finds the panel flashing. It is cleared
    // before the end line for the same reason.
    void upgrade() override {
        m_running = true;
        m_journal.add("start " + m_name);
        m_journal.waitOpen();
        m_running = false;
        m_journal.add("end " + m_name);
    }
    bool isFrontPanelFlashing() override { return m_frontPanel && m_running; }
    void lockIO(bool) override {}

private:
    Journal& m_journal;
    std::string m_name;
    bool m_frontPanel;
    // Atomic because upgrade() runs on a worker while another thread may ask
    // isFrontPanelFlashing().
    std::atomic<bool> m_running{false};
};

class UpgradeManager : public testing::Test {
protected:
    void SetUp() override { getApplication(); }  // the worker pool
    zelvotest::TempRoot root;
    // The upgraders hold a reference to this journal; as a fixture member it outlives the locals
    // of the test body.
    Journal journal;
};

}  // namespace

TEST_F(UpgradeManager, GroupsRunOneAfterAnotherAndTheEndIsReportedOnce) {
    zelvotest::LogCapture log;
    CUpgradeManager upgrades;
    auto panel = std::make_shared<JournalUpgrader>(&upgrades, journal, "panel", true);
    auto program = std::make_shared<JournalUpgrader>(&upgrades, journal, "program", false);
    auto inputFpga = std::make_shared<JournalUpgrader>(&upgrades, journal, "input", false);
    // Group 1 is filed first on purpose: the group number has to decide the order, not the order
    // of filing.
    upgrades.fileUpgrader(inputFpga, 1);
    upgrades.fileUpgrader(panel, 0);
    upgrades.fileUpgrader(program, 0);
    // Closed before the start, so both upgraders of group 0 are held inside upgrade() while the
    // state is examined.
    journal.setOpen(false);
    upgrades.startScheduler();
    // With the gate shut neither upgrader can end, so seeing both start lines proves that the
    // members of one group run side by side.
    ASSERT_TRUE(journal.waitFor("start panel"));
    ASSERT_TRUE(journal.waitFor("start program"));
    EXPECT_TRUE(upgrades.isUpgrading());
    EXPECT_TRUE(upgrades.isOutputRestricted()) << "the front panel is being written";
    journal.setOpen(true);
    ASSERT_TRUE(journal.waitFor("end input"));
    // The upgrader writes its end line from inside upgrade(), before the manager can note that the
    // group is over, so the manager's own report needs a wait of its own.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return log.contains("CUpgradeManager upgrade done"); }));
    const auto lines = journal.copy();
    // Position of a line in the journal; a line that is absent gives lines.size(), past every real
    // entry.
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_GT(at("start input"), at("end panel")) << "group 1 starts after group 0 finished";
    EXPECT_GT(at("start input"), at("end program"));
    EXPECT_FALSE(upgrades.isUpgrading());
    EXPECT_FALSE(upgrades.isOutputRestricted());
    std::this_thread::sleep_for(200ms);  // a second end report would follow at once
    EXPECT_EQ(log.count("CUpgradeManager upgrade done"), 1u);
}

TEST_F(UpgradeManager, ARequestWhileBusyIsRefusedAndMonitoringIsNotPausedAgain) {
    CUpgradeManager upgrades;
    upgrades.setUpgradeType(0);
    auto program = std::make_shared<JournalUpgrader>(&upgrades, journal, "program", false);
    upgrades.fileUpgrader(program, 0);
    journal.setOpen(false);
    upgrades.startScheduler();
    ASSERT_TRUE(journal.waitFor("start program"));
    EXPECT_FALSE(upgrades.isOutputRestricted()) << "a main-board program restricts nothing";
    {
        // The capture begins only now, so the counts below cover the refused request and not the
        // start of the first upgrade.
        zelvotest::LogCapture log;
        upgrades.upgrade("/data/local/videoProcessor/update/Quend.upgrade.fw",
                         {tagSUpgradeChip{.slot = 0xF0, .boardType = 0xF0, .chipClass = 1}}, nullptr);
        // The refusal has to come early: neither the switching of the monitoring nor the look at
        // the chips may show in the log.
        EXPECT_TRUE(log.contains("CUpgradeManager upgrading is under going"));
        EXPECT_EQ(log.count("monitorSwitchFun"), 0u);
        EXPECT_FALSE(log.contains("canBeUpgradedChipInfo"));
    }
    journal.setOpen(true);
    // The manager is a local that the worker still uses, so the test waits for the run to end
    // before leaving the scope.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return !upgrades.isUpgrading(); }));
}

TEST(FlashFrames, FramesOfTheMicrocontrollersAndTheFrontPanelLock) {
    // A front-panel write of one page: the 23-byte head and 256 data bytes.
    tagSFlashCommand command{};
    command.slot = 0x00F8;
    command.boardType = 0xF8;
    command.chipTypeField = 2;
    command.subCommand = FlashSub_Write256;
    command.address = 0x00100000;
    command.length = 256;
    for (int i = 0; i < 256; ++i) command.data[i] = static_cast<uint8_t>(i);
    // 279 is the 23-byte head plus 256 data bytes; the frame puts 8 bytes of its own in front,
    // which makes 287.
    const auto frame = buildMcuFlashFrame(279, reinterpret_cast<const uint8_t*>(&command));
    ASSERT_EQ(frame.size(), 287u);
    EXPECT_EQ(frame[0], 6);
    // The length is stored low byte first: 287 is 0x011F, so byte 3 holds 0x1F and byte 4 holds
    // 0x01.
    EXPECT_EQ(frame[3] | frame[4] << 8, 287);
    // Byte 7 is the checksum: the sum of all other bytes modulo 256, with the top bit set. It must
    // be left out of its own sum.
    uint8_t sum = 0;
    for (size_t i = 0; i < frame.size(); ++i)
        if (i != 7) sum = static_cast<uint8_t>(sum + frame[i]);
    EXPECT_EQ(frame[7], sum | 0x80);
    EXPECT_EQ(frame[8 + 14], FlashSub_Write256);
    EXPECT_EQ(frame.back(), 255);
    // A length that is too large and a null command both give an empty frame, which callers can
    // tell from a built one.
    EXPECT_TRUE(buildMcuFlashFrame(16377, reinterpret_cast<const uint8_t*>(&command)).empty());
    EXPECT_TRUE(buildMcuFlashFrame(23, nullptr).empty());

    // Byte 3 is the length, 9, and byte 7 follows the checksum rule above: 0x40 + 9 + 1 = 0x4A,
    // with the top bit 0xCA. Unlocking has 0 in the last byte and so gives 0xC9.
    EXPECT_EQ(CArmToFrontFrame0040::lockFrame(true), (std::array<uint8_t, 9>{0x40, 0, 0, 9, 0, 0, 0, 0xCA, 1}));
    EXPECT_EQ(CArmToFrontFrame0040::lockFrame(false), (std::array<uint8_t, 9>{0x40, 0, 0, 9, 0, 0, 0, 0xC9, 0}));

    // Sub-commands without a counterpart map to 0. That includes 134, although it is itself the
    // result for 133.
    const std::pair<uint8_t, uint8_t> map[] = {{4, 135}, {36, 50}, {67, 86}, {133, 134}, {33, 0}, {134, 0}, {68, 0}};
    for (const auto& [sub, low] : map) EXPECT_EQ(lowUpgradeSubCommand(sub), low) << int(sub);
}
