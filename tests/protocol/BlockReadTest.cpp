// The block read: answer framing (one frame, or 1400-byte parts), readiness,
// and what the writers learn from a request, also when the request states
// counts or lengths beyond its own end.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <numeric>

#include "platform/ByteWriter.h"
#include "service/CApplication.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CIpcListData.h"
#include "device/COutputGroup.h"
#include "device/CSubBoardSimulator.h"
#include "protocol/CHostToArmFrame000100.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestDataBlocks.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr uint16_t kPatternBlock = 0xA501;  // writes g_answerLength bytes of a pattern
constexpr uint16_t kItemIdsBlock = 0xA502;  // writes the item ids as 32-bit values
constexpr uint16_t kProbeBlock = 0xA503;    // runs g_probe
constexpr uint16_t kEarlyBlock = 0xA580;    // low byte 0x80: served before the device is ready
constexpr uint16_t kRangesBlock = 0xA504;   // reports which groups its range questions found

std::atomic<uint32_t> g_answerLength{0};
std::function<uint32_t(CArmToHostAnswer&)> g_probe;

uint8_t patternByte(size_t i) { return static_cast<uint8_t>(i * 31 + 7); }

uint32_t writePattern(CArmToHostAnswer& answer) {
    auto buffer = answer.answerBuffer();
    const uint32_t length = g_answerLength.load();
    for (size_t i = 0; i < std::min<size_t>(length, buffer.size()); ++i) buffer[i] = patternByte(i);
    return length;
}

uint32_t writeItemIds(CArmToHostAnswer& answer) {
    std::vector<uint32_t> ids;
    answer.getOutputGroupItemIds(ids);
    auto buffer = answer.answerBuffer();
    const size_t n = std::min(ids.size(), buffer.size() / 4);
    for (size_t i = 0; i < n; ++i) zelvo::putLe32(buffer.data() + 4 * i, ids[i]);
    return static_cast<uint32_t>(n * 4);
}

// A block-read request: the payload holds the block code at offset 6 and the
// arguments from offset 18.
Bytes request(uint16_t code, const Bytes& arguments = {}, bool bigAnswer = false, uint16_t serial = 0x4321) {
    Bytes payload(18, 0);
    payload[6] = static_cast<uint8_t>(code);
    payload[7] = static_cast<uint8_t>(code >> 8);
    payload.insert(payload.end(), arguments.begin(), arguments.end());
    hostframes::Header h;
    h.mainType = 0x0001;
    h.subCmd = 0x00;
    h.flags = bigAnswer ? 0x40 : 0x00;
    h.serial = serial;
    h.checksum = false;
    return hostframes::frame(h, payload);
}

// Arguments from offset 18: bytes placed at their payload offsets.
Bytes args(std::initializer_list<std::pair<size_t, Bytes>> fields) {
    Bytes out;
    for (const auto& [offset, bytes] : fields) {
        const size_t at = offset - 18;
        if (out.size() < at + bytes.size()) out.resize(at + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(at));
    }
    return out;
}
Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
uint16_t u16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32At(const Bytes& b, size_t at) { return u16At(b, at) | (uint32_t(u16At(b, at + 2)) << 16); }

bool checksumHolds(const Bytes& frame) {
    Bytes copy = frame;
    copy[7] = 0;
    return frame[7] == (hostframes::byteSum(copy) | 0x80);
}

class BlockReadTest : public ::testing::Test {
protected:
    // The test plays the parser's part, which holds the model lock; it lets
    // go (modelHold.unlock()) only while other threads use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
    }
    void TearDown() override {
        g_probe = nullptr;
        CDeviceSimulator::resetInstanceForTesting();
    }

    // Runs one request through the command object as the parser would.
    std::list<FrameWrapperPtr> read(const Bytes& bytes) {
        m_command.setData(hostframes::wrap(bytes));
        return m_command.localProcess();
    }
    // Runs a probe writer on a request; the probe sees the operations.
    void probe(const Bytes& bytes, std::function<void(CArmToHostAnswer&)> body) {
        g_probe = [body](CArmToHostAnswer& a) {
            body(a);
            return 0u;
        };
        read(bytes);
    }

    zelvotest::TempRoot m_root;
    zelvotest::ScopedDataBlock m_pattern{kPatternBlock, "test pattern", writePattern};
    zelvotest::ScopedDataBlock m_itemIds{kItemIdsBlock, "test item ids", writeItemIds};
    zelvotest::ScopedDataBlock m_probe{kProbeBlock, "test probe", [](CArmToHostAnswer& a) { return g_probe(a); }};
    zelvotest::ScopedDataBlock m_early{kEarlyBlock, "test early", writePattern};
    CHostToArmFrame000100 m_command;
};

}  // namespace

TEST_F(BlockReadTest, AnswersInOneFrameOrIn1400ByteParts) {
    struct Case {
        bool big;
        uint32_t length;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {false, 2000, {2000}},          // the whole small buffer in one frame
        {false, 1, {1}},
        {false, 3000, {1400, 1400, 200}},  // longer than one frame holds: in parts, not cut
        {true, 3000, {1400, 1400, 200}},
        {true, 2800, {1400, 1400}},     // no empty third part
        {true, 20000, {1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 400}},
        {true, 5, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "big " << c.big << " length " << c.length);
        g_answerLength = c.length;
        const auto frames = read(request(kPatternBlock, {}, c.big, 0x4321));
        ASSERT_EQ(frames.size(), c.pieces.size());
        Bytes joined;
        size_t index = 0;
        for (const auto& f : frames) {
            const Bytes b = hostframes::bytesOf(f);
            EXPECT_TRUE(checksumHolds(b));
            EXPECT_EQ(f->debug, "test pattern");
            EXPECT_EQ(f->channelType, FrameChannelType_HTA_LAN);
            EXPECT_EQ(f->peerAs<uint64_t>(), 0x1111u);
            if (!c.big && c.length <= CHostToArmFrame000100::kAnswerSize) {
                EXPECT_EQ(u16At(b, 0), 0x00F1);
                EXPECT_EQ(b[2], 0);
                EXPECT_EQ(u16At(b, 3), c.length + 8);
                joined.insert(joined.end(), b.begin() + 8, b.end());
            } else {
                EXPECT_EQ(u16At(b, 0), 0x00F9);
                EXPECT_EQ(b[2], 1);
                EXPECT_EQ(u16At(b, 3), c.pieces[index] + 26);
                EXPECT_EQ(u32At(b, 8), c.length + 26 * c.pieces.size());
                EXPECT_EQ(u16At(b, 12), c.pieces.size());
                EXPECT_EQ(u16At(b, 14), index);
                EXPECT_EQ(u16At(b, 16), 0x4321);
                EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 26), Bytes(8, 0));
                joined.insert(joined.end(), b.begin() + 26, b.end());
            }
            ++index;
        }
        Bytes expected(c.length);
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = patternByte(i);
        EXPECT_EQ(joined, expected);
    }
}

TEST_F(BlockReadTest, NothingIsSentForEmptyMissingOrImpossibleAnswers) {
    zelvotest::LogCapture log;
    g_answerLength = 0;
    EXPECT_TRUE(read(request(kPatternBlock)).empty());

    EXPECT_TRUE(read(request(0xFFFF)).empty());
    EXPECT_TRUE(log.contains("Class: CHostToArmFrame000100 Code: ffff matched function not found "));

    // A code without a writer of its own gets the default writer.
    EXPECT_TRUE(read(request(0x1234)).empty());
    EXPECT_EQ(log.find("detect 0x1234", spdlog::level::debug).size(), 1u);
    EXPECT_EQ(getDataBlockName(0x1234), "Unknown Command");
    EXPECT_EQ(getDataBlockName(0xFFFF), "");

    // A writer claiming more than the buffer holds is not believed.
    g_answerLength = 20001;
    EXPECT_TRUE(read(request(kPatternBlock)).empty());
    EXPECT_TRUE(log.contains("beyond the answer buffer of 20000"));
}

TEST_F(BlockReadTest, ServedWhenTheDeviceIsReadyOr23SecondsAfterTheFirstBlockRead) {
    zelvotest::LogCapture log;
    CHostToArmFrame000100 command;
    EXPECT_FALSE(command.isReady());
    EXPECT_TRUE(log.contains("Class:  CHostToArmFrame000100  isReady :false"));
    command.setCreateTimeForTesting(std::chrono::steady_clock::now() - 22s);
    EXPECT_FALSE(command.isReady());
    command.setCreateTimeForTesting(std::chrono::steady_clock::now() - 23s - 1ms);
    EXPECT_TRUE(command.isReady());

    CHostToArmFrame000100 fresh;
    CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
    EXPECT_TRUE(fresh.isReady());
}

TEST_F(BlockReadTest, RequestFieldsAreReadWithinTheRequest) {
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->addOutputGroup(0, 1, 0);
    helper->addOutputGroup(3, 1, 0);

    // Item ids: the count says 300, the request holds 3.
    probe(request(kProbeBlock, args({{18, {3}}, {22, le16(300)}, {24, cat({le16(7), le16(8), le16(9)})}})),
          [](CArmToHostAnswer& a) {
              std::vector<uint32_t> ids;
              COutputGroup* group = a.getOutputGroupItemIds(ids);
              EXPECT_NE(group, nullptr);
              EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8, 9}));
          });
    // Fewer than present: the count holds.
    probe(request(kProbeBlock, args({{18, {5}}, {22, le16(2)}, {24, cat({le16(7), le16(8), le16(9)})}})),
          [](CArmToHostAnswer& a) {
              std::vector<uint32_t> ids;
              EXPECT_EQ(a.getOutputGroupItemIds(ids), nullptr);  // no group 5
              EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8}));
          });

    // Output groups by index byte list.
    probe(request(kProbeBlock, args({{18, {4}}, {19, {3, 9, 0, 3}}})), [](CArmToHostAnswer& a) {
        auto groups = a.getOutputGroups();
        ASSERT_EQ(groups.size(), 3u);
        EXPECT_EQ(groups[0]->getGroupIdx(), 3);
        EXPECT_EQ(groups[1]->getGroupIdx(), 0);
    });

    // Keys.
    probe(request(kProbeBlock, args({{18, {2}}, {20, le16(3)}, {22, cat({le16(1), le16(0x10), le16(0xFFFF)})}})),
          [](CArmToHostAnswer& a) {
              EXPECT_EQ(a.getOutputGroupLayerKeys(), (std::vector<uint32_t>{0x10002, 0x100002, 0xFFFF0002}));
          });
    probe(request(kProbeBlock, args({{18, {6}}, {19, le16(0x77)}})), [](CArmToHostAnswer& a) {
        EXPECT_EQ(a.getPresetSceneKeys(), std::vector<uint32_t>{0x770006});
    });

    // Process ids: low bytes, as many as present.
    probe(request(kProbeBlock, args({{18, le16(5)}, {26, cat({le16(0x0113), le16(0x0002)})}})),
          [](CArmToHostAnswer& a) {
              std::vector<uint8_t> ids;
              EXPECT_TRUE(a.getProcessIds(ids));
              EXPECT_EQ(ids, (std::vector<uint8_t>{0x13, 0x02}));
          });

    // Small fields and the request's own link.
    probe(request(kProbeBlock, args({{18, {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}), false, 0x0BCD),
          [](CArmToHostAnswer& a) {
              EXPECT_EQ(a.getRcvFileKind(), 2);
              EXPECT_EQ(a.getUDiskFileKind(), 2);
              EXPECT_EQ(a.getImageLibThumbnailRequest(),
                        (std::array<uint8_t, 12>{2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
              EXPECT_EQ(a.getDataBlockCode(), kProbeBlock);
              EXPECT_EQ(a.getHostSerial(), 0x0BCD);
              EXPECT_EQ(a.getRequestChannelType(), FrameChannelType_HTA_LAN);
              EXPECT_EQ(a.getRequester().descriptor, 0);
              uint64_t handle = 0;
              std::memcpy(&handle, a.getRequester().peer, sizeof handle);
              EXPECT_EQ(handle, 0x1111u);
              EXPECT_EQ(a.getOutputGroupQuickFile(), nullptr);
          });
}

TEST_F(BlockReadTest, OutputGroupItemsByRangesIdsAndKinds) {
    COutputGroup* group = CDeviceSimulatorHelper::getInstance()->addOutputGroup(2, 1, 0);
    group->resetOsdList();
    group->resetBackgroundList();
    for (uint32_t id = 100; id < 115; ++id) {
        tagSOGOutputPortArea area{};
        area.id = id;
        group->addOutputPortArea(area, true);
    }
    std::vector<tagSOGLayerInfo> layers(4);
    for (uint32_t i = 0; i < layers.size(); ++i) layers[i].layerId = 50 + i;
    group->setOGLayers(layers);

    auto rangeEntry = [](uint8_t groupIdx, uint32_t first, uint32_t count) {
        return cat({{groupIdx, 0, 0, 0}, le32(first), le32(count)});
    };
    auto rangeRequest = [&](std::initializer_list<Bytes> entries) {
        Bytes body;
        for (const Bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
        return request(kProbeBlock, args({{18, le32(static_cast<uint32_t>(entries.size()))}, {22, le32(12)}, {34, body}}));
    };

    // 20 areas asked from area 0 of a group with 15: areas 0 to 11. Group 9 is left out.
    probe(rangeRequest({rangeEntry(2, 0, 20), rangeEntry(9, 0, 1)}), [](CArmToHostAnswer& a) {
        std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>> areas;
        a.getOutputGroupPortRanges(areas);
        ASSERT_EQ(areas.size(), 1u);
        ASSERT_EQ(areas[2].size(), 12u);
        EXPECT_EQ(areas[2].begin()->first, 100u);
        EXPECT_EQ(areas[2].rbegin()->first, 111u);
    });
    // Layers from the second on, never beyond the last.
    probe(rangeRequest({rangeEntry(2, 1, 10)}), [](CArmToHostAnswer& a) {
        std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>> found;
        a.getOutputGroupLayers(found);
        ASSERT_EQ(found[2].size(), 3u);
        EXPECT_EQ(found[2].count(50), 0u);
        EXPECT_EQ(found[2].count(53), 1u);
    });

    // OSDs by id (the group has 18 slots), and scene group 0 with an unknown one.
    probe(request(kProbeBlock, args({{18, {2}}, {22, le16(3)}, {24, cat({le16(0), le16(7), le16(40)})}})),
          [](CArmToHostAnswer& a) {
              std::vector<std::pair<uint8_t, COGOsdInfo>> osds;
              a.getOsdInfos(osds);
              ASSERT_EQ(osds.size(), 2u);
              EXPECT_EQ(osds[0].first, 2);
              EXPECT_EQ(osds[1].second.id, 7);
          });
    probe(request(kProbeBlock, args({{18, {2}}, {22, le16(2)}, {24, cat({le16(0), le16(5)})}})),
          [](CArmToHostAnswer& a) {
              uint8_t groupIdx = 0xFF;
              std::vector<tagSOGPresetSceneGroup> sceneGroups;
              EXPECT_TRUE(a.getOutputGroupSceneGroups(groupIdx, sceneGroups));
              EXPECT_EQ(groupIdx, 2);
              ASSERT_EQ(sceneGroups.size(), 1u);
              EXPECT_EQ(sceneGroups[0].id, 0);
          });

    // Item lists by kind: entries of 4 bytes from offset 42, count at 38;
    // group 2 named twice lists its ids once.
    auto itemList = [&](uint8_t kind) {
        std::map<uint8_t, std::vector<uint32_t>> ids;
        probe(request(kProbeBlock,
                      args({{18, {kind}}, {26, le32(4)}, {38, {3}}, {42, {2, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0}}})),
              [&](CArmToHostAnswer& a) { EXPECT_EQ(a.getOutputGroupItemList(ids), kind); });
        EXPECT_EQ(ids.count(9), 0u);
        return ids[2];
    };
    EXPECT_EQ(itemList(9), (std::vector<uint32_t>{50, 51, 52, 53}));
    EXPECT_EQ(itemList(8).size(), 15u);
    EXPECT_EQ(itemList(2), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(itemList(1), group->getBackgroundIds(false));
    EXPECT_TRUE(itemList(4).empty());
    // Entries 0 bytes apart all name the first entry's group.
    std::map<uint8_t, std::vector<uint32_t>> sameEntry;
    probe(request(kProbeBlock, args({{18, {9}}, {26, le32(0)}, {38, {200}}, {42, {2}}})),
          [&](CArmToHostAnswer& a) { a.getOutputGroupItemList(sameEntry); });
    ASSERT_EQ(sameEntry.size(), 1u);
    EXPECT_EQ(sameEntry[2], (std::vector<uint32_t>{50, 51, 52, 53}));
}

TEST_F(BlockReadTest, BoardKeysFindUsableBoardsOnly) {
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    sim->createSubBoard(16, 16, 0x11, 0, 4, 1, 0, 0)->setDisabled(0);
    sim->createSubBoard(17, 17, 0x11, 0, 4, 0, 0, 0)->setDisabled(0);  // present but not valid
    auto key = [](uint16_t slot, uint8_t type) { return cat({le16(slot), {type, 0}}); };
    // Three keys stated, four bytes short of the third.
    const Bytes keys = cat({key(16, 0x11), key(17, 0x11), key(16, 0x11)});
    probe(request(kProbeBlock, args({{18, {3}}, {22, Bytes(keys.begin(), keys.end() - 1)}})),
          [](CArmToHostAnswer& a) {
              auto boards = a.getInputBoards();
              ASSERT_EQ(boards.size(), 1u);
              EXPECT_EQ(boards[0]->getSlot(), 16);
              EXPECT_EQ(a.getSubBoards().size(), 1u);
              EXPECT_TRUE(a.getOutputBoards().empty());
          });
}

TEST_F(BlockReadTest, ListLimitsAndEntrySizes) {
    zelvotest::LogCapture log;
    probe(request(kProbeBlock, args({{22, le16(33)}})), [](CArmToHostAnswer& a) {
        std::vector<std::pair<uint8_t, COGOsdInfo>> osds;
        a.getOsdInfos(osds);
        EXPECT_TRUE(osds.empty());
    });
    EXPECT_TRUE(log.contains("getOsdInfos: cnt = 33"));
    probe(request(kProbeBlock, args({{22, le16(32)}})), [](CArmToHostAnswer& a) {
        std::vector<std::pair<uint8_t, COGOsdInfo>> osds;
        a.getOsdInfos(osds);
    });
    EXPECT_FALSE(log.contains("getOsdInfos: cnt = 32"));

    probe(request(kProbeBlock, args({{22, le32(257)}})), [](CArmToHostAnswer& a) {
        EXPECT_TRUE(a.getImageLibImageInfos().empty());
        EXPECT_TRUE(a.getImageLibImageThumbnailIds().empty());
    });
    EXPECT_TRUE(log.contains("getImageLibImageInfos: cnt = 257"));
    EXPECT_TRUE(log.contains("getImageLibImageThumbnailIds: cnt = 257"));

    // Range entries: within the request only, never below 12 bytes apart.
    const Bytes entry = cat({{2, 0, 0, 0}, le32(0x10005), le32(0x00070009)});
    CHostToArmFrame000100 command;
    auto entries = [&](uint32_t count, uint32_t size, const Bytes& body, bool wide) {
        command.setData(hostframes::wrap(request(kProbeBlock, args({{18, le32(count)}, {22, le32(size)}, {34, body}}))));
        std::vector<CHostToArmFrame000100::SRangeEntry> out;
        g_probe = [&](CArmToHostAnswer&) {
            out = command.getRangeEntries(wide);
            return 0u;
        };
        command.localProcess();
        return out;
    };
    auto two = entries(0xFFFFFFFF, 16, cat({entry, {0, 0, 0, 0}, entry}), false);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].groupIdx, 2);
    EXPECT_EQ(two[1].first, 5);
    EXPECT_EQ(two[1].count, 9u);
    auto wide = entries(1, 12, entry, true);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].count, 0x70009u);
    EXPECT_TRUE(entries(1000, 11, cat({entry, entry}), false).empty());
    EXPECT_TRUE(log.contains("getRangeEntries: entry size 11 below 12"));
    EXPECT_TRUE(entries(1000, 0, entry, false).empty());
}

TEST_F(BlockReadTest, ARequestShorterThanItsFieldsReadsAsZero) {
    // Only the block code: every argument lies past the end.
    Bytes shortRequest = request(kProbeBlock);
    probe(shortRequest, [](CArmToHostAnswer& a) {
        std::vector<uint32_t> ids;
        EXPECT_EQ(a.getOutputGroupItemIds(ids), nullptr);
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(a.getSubBoards().empty());
        EXPECT_TRUE(a.getOutputGroupLayerKeys().empty());
        EXPECT_EQ(a.getPresetSceneKeys(), std::vector<uint32_t>{0});
        EXPECT_EQ(a.getRcvFileKind(), 0);
        EXPECT_EQ(a.getImageLibThumbnailRequest(), (std::array<uint8_t, 12>{}));
        EXPECT_TRUE(a.getInputBindings().empty());
        std::vector<tagSIpcInfo> cameras;
        EXPECT_EQ(a.getIpcBoardInfos(cameras), nullptr);
        EXPECT_TRUE(cameras.empty());
    });
}

// The block read over a real TCP connection to the main loop.
TEST(BlockReadOverTcp, AnswersWholeOrInPartsAndSurvivesLyingCounts) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    zelvotest::ScopedDataBlock pattern(kPatternBlock, "test pattern", writePattern);
    zelvotest::ScopedDataBlock itemIds(kItemIdsBlock, "test item ids", writeItemIds);
    zelvotest::MainLoopThread loop;
    zelvotest::TcpHostClient host(loop.tcpPort());
    ASSERT_TRUE(host.connected());

    // Before the device is ready only the low-byte 0x80 and 0x60 codes are served.
    g_answerLength = 40;
    ASSERT_TRUE(host.send(request(kPatternBlock)));
    EXPECT_TRUE(host.receiveFor(300ms).empty());
    ASSERT_TRUE(host.send(request(0x60)));
    Bytes early = host.receive(308);
    ASSERT_EQ(early.size(), 308u);
    EXPECT_EQ(u16At(early, 3), 308);
    EXPECT_EQ(u16At(early, 8 + 4), 0x60);

    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
    }
    g_answerLength = 1500;
    ASSERT_TRUE(host.send(request(kPatternBlock)));
    Bytes single = host.receive(1508);
    ASSERT_EQ(single.size(), 1508u);
    EXPECT_EQ(u16At(single, 0), 0x00F1);
    EXPECT_EQ(u16At(single, 3), 1508);
    EXPECT_TRUE(checksumHolds(single));

    g_answerLength = 3000;
    ASSERT_TRUE(host.send(request(kPatternBlock, {}, true, 0x0777)));
    Bytes parts = host.receive(3000 + 3 * 26);
    ASSERT_EQ(parts.size(), 3078u);
    Bytes joined;
    size_t at = 0;
    for (uint16_t i = 0; i < 3; ++i) {
        const uint16_t length = u16At(parts, at + 3);
        EXPECT_EQ(u16At(parts, at), 0x00F9);
        EXPECT_EQ(u32At(parts, at + 8), 3078u);
        EXPECT_EQ(u16At(parts, at + 12), 3);
        EXPECT_EQ(u16At(parts, at + 14), i);
        EXPECT_EQ(u16At(parts, at + 16), 0x0777);
        EXPECT_TRUE(checksumHolds(Bytes(parts.begin() + static_cast<long>(at),
                                        parts.begin() + static_cast<long>(at + length))));
        joined.insert(joined.end(), parts.begin() + static_cast<long>(at + 26),
                      parts.begin() + static_cast<long>(at + length));
        at += length;
    }
    Bytes expected(3000);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = patternByte(i);
    EXPECT_EQ(joined, expected);

    // An item count of 256 and more with two ids present: the answer carries
    // the two, and the loop goes on serving.
    for (uint16_t count : {uint16_t{256}, uint16_t{0xFFFF}}) {
        ASSERT_TRUE(host.send(request(kItemIdsBlock, args({{22, le16(count)}, {24, cat({le16(0x51), le16(0x52)})}}))));
        Bytes ids = host.receive(16, 60s);
        ASSERT_EQ(ids.size(), 16u) << count;
        EXPECT_EQ(u32At(ids, 8), 0x51u);
        EXPECT_EQ(u32At(ids, 12), 0x52u);
    }
    // Range entries whose count runs far past the request: the one entry
    // present is read, then the answer (areas and layers of group 0 found).
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->addOutputGroup(0, 1, 0);
    }
    zelvotest::ScopedDataBlock ranges(kRangesBlock, "test ranges", [](CArmToHostAnswer& a) {
        std::map<uint8_t, std::map<uint32_t, tagSOGOutputPortArea>> areas;
        std::map<uint8_t, std::unordered_map<uint32_t, tagSOGLayerInfo>> layers;
        a.getOutputGroupPortRanges(areas);
        a.getOutputGroupLayers(layers);
        auto buffer = a.answerBuffer();
        buffer[0] = static_cast<uint8_t>(areas.count(0));
        buffer[1] = static_cast<uint8_t>(layers.count(0));
        return 2u;
    });
    const Bytes oneEntry = cat({{0, 0, 0, 0}, le32(0), le32(0xFFFF)});
    ASSERT_TRUE(host.send(request(kRangesBlock, args({{18, le32(0xFFFFFFFF)}, {22, le32(12)}, {34, oneEntry}}))));
    EXPECT_EQ(host.receive(10, 60s), (Bytes{0xF1, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xFD, 1, 1}));

    g_answerLength = 10;
    ASSERT_TRUE(host.send(request(kPatternBlock)));
    EXPECT_EQ(host.receive(18).size(), 18u);
}

// The long-answer flag asks for 1400-byte parts. Over UDP, where the answer
// goes to whatever sender the datagram names, the answer is one frame of at
// most one frame's buffer.
TEST(BlockReadOverTcp, TheLongAnswerFlagGivesPartsOverTcpAndOneFrameOverUdp) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    zelvotest::ScopedDataBlock pattern(kPatternBlock, "test pattern", writePattern);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(true);
    }
    zelvotest::MainLoopThread loop;
    g_answerLength = 1500;
    Bytes expected(1500);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = patternByte(i);

    zelvotest::TcpHostClient tcp(loop.tcpPort());
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.send(request(kPatternBlock, {}, true)));
    const Bytes parts = tcp.receive(1500 + 2 * 26);
    ASSERT_EQ(parts.size(), 1552u);
    EXPECT_EQ(u16At(parts, 0), 0x00F9);
    EXPECT_EQ(u16At(parts, 3), 1426);

    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), request(kPatternBlock, {}, true)));
    const Bytes single = udp.receive(60s);
    ASSERT_EQ(single.size(), 1508u);
    EXPECT_EQ(u16At(single, 0), 0x00F1);
    EXPECT_EQ(u16At(single, 3), 1508);
    EXPECT_TRUE(checksumHolds(single));
    EXPECT_EQ(Bytes(single.begin() + 8, single.end()), expected);
    EXPECT_TRUE(udp.receive(300ms).empty());
    // Over UDP a short read's writer has one frame's buffer: nothing longer
    // goes out in parts.
    g_answerLength = 2100;
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), request(kPatternBlock)));
    EXPECT_TRUE(udp.receive(300ms).empty());

    // The loop's start-up job reports its progress until it is done; it must
    // not report into the tests that follow.
    EXPECT_TRUE(zelvotest::waitUntil([] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->getStartupProgress() == 10000;
    }));
    CDeviceSimulator::resetInstanceForTesting();
}

// Block reads of a code without a writer of its own sent to the running
// service: requests with lying counts, long headers, the long-answer
// flag or arguments cut short are taken without an answer, and the service
// goes on answering.
TEST(BlockReadInService, HostileRequestsLeaveTheServiceAnswering) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0) << zelvo.output();
    zelvotest::TcpHostClient host(port);
    ASSERT_TRUE(host.connected());

    // Low byte 0x80: served before the device is ready.
    const uint16_t code = 0x1280;
    std::vector<Bytes> requests = {
        request(code, args({{22, le16(0xFFFF)}, {24, le16(1)}})),
        request(code, args({{18, le32(0xFFFFFFFF)}, {22, le32(0)}}), true),
        request(code, Bytes(1, 0xFF)),
    };
    Bytes longHeader = request(code, args({{22, le16(300)}}));
    longHeader.insert(longHeader.begin() + 16, 32, 0xFF);  // a 48-byte header addressing every position
    longHeader[22] = 0x80;  // where the parser looks for the code's low byte before readiness
    longHeader[9] |= 0x01;
    hostframes::seal(longHeader, false);
    requests.push_back(longHeader);
    for (const Bytes& r : requests) ASSERT_TRUE(host.send(r));

    const Bytes heartbeat = zelvotest::hexBytes("99 99 00 08 00 00 00 00");
    ASSERT_TRUE(host.send(heartbeat));
    EXPECT_EQ(host.receive(heartbeat.size(), 30s), heartbeat);
    EXPECT_TRUE(host.receiveFor(300ms).empty());

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0);
}
