// A host that makes and deletes a screen over and over on one connection,
// faster than the paced FPGA link sends: the link's backlog stays the size
// of one make-and-delete, and the FPGA ends in the state the last one left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ByteWriter.h"
#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputManager.h"
#include "fpga/FpgaParamFrame.h"
#include "platform/EmulatedFpga.h"
#include "platform/FpgaParamAddress.h"
#include "tests/commands/device/DeviceLoop.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

// The FPGA's LAN side: records every frame it takes and, while closed, holds
// the link's writer on the first frame that comes (a link that does not keep up).
class LanGate {
public:
    LanGate() {
        platform::EmulatedFpga::instance().setFrameHook([this](const platform::EmulatedFpga::Frame& f) {
            if (f.link != platform::EmulatedFpga::Link::Lan) return;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_frames.push_back(f.bytes);
            m_changed.notify_all();
            if (!m_closed) return;
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_closed; });
            m_holding = false;
            m_changed.notify_all();
        });
    }
    ~LanGate() {
        open();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, 30s, [this] { return !m_holding; });
        }
        platform::EmulatedFpga::instance().setFrameHook(nullptr);
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
        m_changed.notify_all();
    }
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_holding; });
    }
    // Waits for a frame that begins its parameter payload with `marker`;
    // the frames before it, oldest first, and drops them from the record.
    std::optional<std::vector<Bytes>> takeUntil(const Bytes& marker) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<std::vector<Bytes>> taken;
        m_changed.wait_for(lock, 60s, [&] {
            for (size_t i = 0; i < m_frames.size(); ++i) {
                const Bytes& f = m_frames[i];
                if (f.size() >= kLanFrameHeaderSize + marker.size() &&
                    std::equal(marker.begin(), marker.end(), f.begin() + kLanFrameHeaderSize)) {
                    taken.emplace(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(i));
                    m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(i + 1));
                    return true;
                }
            }
            return false;
        });
        return taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_frames;
    bool m_closed = false;
    bool m_holding = false;
};

// What the FPGA holds after `frames`, as the emulated FPGA keeps it.
platform::FpgaParamState stateAfter(const std::vector<Bytes>& frames) {
    platform::FpgaParamState state;
    for (const Bytes& f : frames) state.apply(f);
    return state;
}

class ScreenChurn : public devicetest::DeviceLoop {
protected:
    void SetUp() override {
        DeviceLoop::SetUp();
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper = CDeviceSimulatorHelper::getInstance();
        wasReady = helper->isDeviceParamReady();
        helper->setDeviceParamReady(true);
        lan = dynamic_cast<CFpgaLanOutputThread*>(getOutputManager()->getOutputThread(FrameChannelType_ATF_LAN));
        ASSERT_NE(lan, nullptr);
    }
    void TearDown() override {
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            for (uint8_t idx : helper->getOutputGroupIndexes())
                if (idx != 0) helper->deleteOutputGroup(idx);
            helper->setDeviceParamReady(wasReady);
        }
        DeviceLoop::TearDown();
    }

    std::vector<int> groupIndexes() {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::vector<int> out;
        for (uint8_t idx : helper->getOutputGroupIndexes()) out.push_back(idx);
        return out;
    }

    // 100c01 then 100c02 of the screen it made.
    void makeAndDelete() {
        const std::vector<int> before = groupIndexes();
        exchange(command(0x100c01, newScreen()));
        const std::vector<int> after = groupIndexes();
        std::vector<int> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        ASSERT_EQ(made.size(), 1u);
        exchange(command(0x100c02, {uint8_t(made.front())}));
    }

    static Bytes newScreen() {
        Bytes p(84, 0);
        p[0] = 1;
        std::memcpy(p.data() + 4, "Churn", 5);
        zelvo::putLe(p, 72, 1920, 4);
        zelvo::putLe(p, 76, 1080, 4);
        p[82] = p[83] = 1;
        return p;
    }

    // Sends an FPGA debug frame carrying `marker` behind everything the link
    // has pending, and the frames the FPGA took before it.
    std::vector<Bytes> framesUntilMarker(LanGate& gate, uint8_t id) {
        EXPECT_TRUE(zelvotest::waitUntil([&] { return lan->getPendingFrameCount() == 0; }, 60s));
        const Bytes marker = {0xD5, 0x5D, 0xA5, id};
        Bytes payload(16, 0);
        payload.insert(payload.end(), marker.begin(), marker.end());
        exchange(command(0x00cb00, payload));
        std::optional<std::vector<Bytes>> frames = gate.takeUntil(marker);
        EXPECT_TRUE(frames.has_value()) << "marker " << int(id) << " never reached the FPGA";
        return frames.value_or(std::vector<Bytes>{});
    }

    CDeviceSimulatorHelper* helper = nullptr;
    CFpgaLanOutputThread* lan = nullptr;
    bool wasReady = false;
};

}  // namespace

TEST_F(ScreenChurn, TheLinksBacklogStaysOneMakeAndDeleteAndTheFpgaEndsAsAfterTheLast) {
    LanGate gate;
    framesUntilMarker(gate, 0);  // what earlier cases left on the link
    const std::vector<int> groups = groupIndexes();

    // The link stalls on the first frame of the first make-and-delete.
    gate.close();
    makeAndDelete();
    ASSERT_TRUE(gate.waitUntilHolding());
    makeAndDelete();
    const size_t frames = lan->getPendingFrameCount();
    const size_t bytes = lan->getPendingBytes();
    ASSERT_GT(frames, 0u);
    const uint64_t supersededBefore = lan->getSupersededFrames();
    for (int i = 0; i < 20; ++i) makeAndDelete();
    EXPECT_EQ(lan->getPendingFrameCount(), frames) << "twenty more make-and-deletes grew the backlog";
    EXPECT_EQ(lan->getPendingBytes(), bytes);
    EXPECT_GE(lan->getSupersededFrames(), supersededBefore + 20 * frames);
    EXPECT_EQ(groupIndexes(), groups);

    gate.open();
    const std::vector<Bytes> churn = framesUntilMarker(gate, 1);
    // One more make-and-delete on a quiet link: where the FPGA must end.
    makeAndDelete();
    const std::vector<Bytes> lone = framesUntilMarker(gate, 2);
    const platform::FpgaParamState::Settings expected = stateAfter(lone).settings();
    ASSERT_FALSE(expected.empty());
    const platform::FpgaParamState::Settings reached = stateAfter(churn).settings();
    for (const auto& [place, last] : expected) {
        const auto found = reached.find(place);
        ASSERT_NE(found, reached.end()) << "a place the churn never wrote";
        EXPECT_EQ(found->second, last) << "the FPGA ends with another value at a place";
    }
}

namespace {

// Screens made on a quiet link, so their frames are all sent.
class ManyScreens : public ScreenChurn {
protected:
    static constexpr int kScreens = 90;

    std::vector<int> makeScreens() {
        const std::vector<int> before = groupIndexes();
        for (int i = 0; i < kScreens; ++i) exchange(command(0x100c01, newScreen()));
        const std::vector<int> after = groupIndexes();
        std::vector<int> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        EXPECT_EQ(made.size(), size_t(kScreens));
        return made;
    }

    static Bytes deletes(const std::vector<int>& groups) {
        Bytes burst;
        for (int idx : groups) {
            const Bytes one = command(0x100c02, {uint8_t(idx)});
            burst.insert(burst.end(), one.begin(), one.end());
        }
        return burst;
    }
};

}  // namespace

TEST_F(ManyScreens, DeletingEveryScreenAtOnceQueuesOneWritePerPlaceAndEndsAsOneByOne) {
    LanGate gate;
    framesUntilMarker(gate, 10);
    const std::vector<int> groups = groupIndexes();

    // One by one, each delete sent once the link has sent all before it.
    const std::vector<int> slowMade = makeScreens();
    for (int idx : slowMade) {
        exchange(command(0x100c02, {uint8_t(idx)}));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return lan->getBacklogBytes() == 0; }, 60s));
    }
    const std::vector<Bytes> slow = framesUntilMarker(gate, 11);
    ASSERT_EQ(groupIndexes(), groups);

    // All at once on a link that stalls: every delete runs, and what waits
    // for the link is what the FPGA is to end with, at most one write per
    // place (and the batch frames around them), not the deletes' history.
    const std::vector<int> made = makeScreens();
    ASSERT_EQ(made, slowMade);
    gate.close();
    ASSERT_TRUE(tcp.send(deletes(made)));
    ASSERT_TRUE(gate.waitUntilHolding());
    ASSERT_TRUE(zelvotest::waitUntil([&] { return groupIndexes() == groups; }, 120s))
        << lan->getPendingBytes() << " bytes pending, " << groupIndexes().size() << " screens left";
    zelvotest::TcpHostClient other(loop.tcpPort());
    zelvotest::exchange(other, zelvotest::kNetworkStateRequest);
    const platform::FpgaParamState expected = stateAfter(slow);
    std::size_t stateBytes = 0;
    for (const auto& [place, last] : expected.settings()) stateBytes += last.size();
    EXPECT_LE(lan->getPendingBytes(), stateBytes + 2 * 64 * lan->getPendingFrameCount());

    gate.open();
    const std::vector<Bytes> burst = framesUntilMarker(gate, 12);
    ASSERT_FALSE(expected.settings().empty());
    EXPECT_TRUE(stateAfter(burst) == expected) << "the FPGA ends otherwise than after deletes one by one";
}
