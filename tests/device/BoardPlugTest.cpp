// After the answers of a board report: plugged boards get their saved
// parameters, and what depends on the boards follows (layer sources, preset
// scenes, FPGA configuration), each only for the kind of change that needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/device/DeviceFixture.h"

namespace {

class PlugServices : public devtest::RecordingServices {
public:
    std::vector<std::string> calls;
    std::vector<std::set<int>> pushes;

    void loadInputBoardParam(uint16_t slot, uint8_t type) override {
        calls.push_back("input " + std::to_string(slot) + "/" + std::to_string(type));
    }
    void loadOutputBoardParam(uint16_t slot, uint8_t type) override {
        calls.push_back("output " + std::to_string(slot) + "/" + std::to_string(type));
    }
    void loadPreviewBoardParam() override { calls.push_back("preview"); }
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& codes) override {
        for (uint16_t c : codes) calls.push_back("group " + std::to_string(group) + " block " + std::to_string(c));
    }
    void uploadDeviceBlocks(const std::vector<uint16_t>& codes, uint16_t, const FrameWrapperPtr&) override {
        for (uint16_t c : codes) calls.push_back("device block " + std::to_string(c));
    }
    void uploadOutputGroupPresetScenes(uint8_t group) override {
        calls.push_back("presets " + std::to_string(group));
    }
    void pauseCyclicPresets() override { calls.push_back("pause"); }
    void refreshCyclicPresets() override { calls.push_back("refresh"); }
    // Stands for the codes a start pushes for a screen.
    std::set<int> screenParamTypesAtStart() override { return {0x1D, 0x41}; }
    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int) override {
        pushes.push_back(types);
        calls.push_back("push to " + std::to_string(groups.size()) + " groups");
    }
};

class BoardPlugTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        m_previous = setModelServices(&plug);
        applyStandardSlots();
        helper->initDefaultOutputGroups();
    }
    void TearDown() override {
        setModelServices(m_previous);
        ChassisTest::TearDown();
    }
    tagSBoardChangeRecord apply(const tagSBoardAnswer& answer) {
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(answer, record);
        return record;
    }

    PlugServices plug;

private:
    IModelServices* m_previous = nullptr;
};

// A plugged board's push: the whole output configuration (its output ports'
// disables among it), and what a start writes for every screen.
const std::set<int> kFullPush = {0x32, 0x33, 0x34, 0x35, 0x39, 0x36, 0x38, 0x1A, 0x13, 0x14, 0x15,
                                 0x16, 0x17, 0x1B, 0x1C, 0x19, 0x2B, 0x00, 0x09, 0x1D, 0x41};

}  // namespace

TEST_F(BoardPlugTest, PluggedBoardsLoadTheirSavedParameters) {
    tagSBoardChangeRecord record = apply(devtest::makeAnswer(18, 0x11));
    tagSBoardAnswer output = devtest::makeAnswer(25, 0x9A);
    sim->updateSubBoardSimulator(output, record);
    tagSBoardAnswer gone = devtest::makeAnswer(17, 0x12);
    sim->updateSubBoardSimulator(gone, record);
    gone.validFlag = 0;
    sim->updateSubBoardSimulator(gone, record);  // the same report pulls it again

    devtest::LogCapture log;
    helper->hotPlugLoadParam(record);
    EXPECT_EQ(plug.calls, (std::vector<std::string>{"input 18/17", "output 25/154"}))
        << "a board noted as pulled loads nothing";
    EXPECT_TRUE(log.contains("hotPlugLoadParam: input board hot plug ,load param. slot=18, boardType=17"));
    EXPECT_TRUE(log.contains("hotPlugLoadParam: output board hot plug ,load param. slot=25, boardType=154"));

    // The preview board loads its file again whether it came or went.
    for (uint8_t valid : {0, 1}) {
        tagSBoardAnswer preview = devtest::makeAnswer(0xC0, 0xC0, 0, valid);
        tagSBoardChangeRecord previewRecord = apply(preview);
        ASSERT_TRUE(previewRecord.previewChanged) << int(valid);
        plug.calls.clear();
        helper->hotPlugLoadParam(previewRecord);
        EXPECT_EQ(plug.calls, (std::vector<std::string>{"preview"})) << int(valid);
    }
}

TEST_F(BoardPlugTest, EachKindOfChangeRefreshesWhatDependsOnIt) {
    const tagSBoardAnswer input = devtest::makeAnswer(18, 0x11);
    apply(input);
    tagSBoardAnswer pulled = input;
    pulled.validFlag = 0;

    struct Case {
        const char* what;
        tagSBoardChangeRecord record;
        std::vector<std::string> calls;
        std::vector<std::set<int>> pushes;
    };
    const std::vector<std::string> inputCalls = {
        "group 0 block 54", "device block 4299", "device block 971", "push to 1 groups", "pause", "refresh"};
    std::set<int> withLayers = kFullPush;  // already holds 0x17 and 0x1C
    std::vector<Case> cases;
    cases.push_back({"input board pulled", apply(pulled), inputCalls, {{0x17, 0x1C}}});
    {
        auto calls = inputCalls;
        calls.push_back("push to 1 groups");
        cases.push_back({"input board plugged", apply(input), calls, {{0x17, 0x1C}, withLayers}});
    }
    cases.push_back({"output board plugged", apply(devtest::makeAnswer(25, 0x9A)), {"push to 1 groups"}, {kFullPush}});
    {
        tagSBoardAnswer out = devtest::makeAnswer(25, 0x9A, 0, false);
        cases.push_back({"output board pulled", apply(out), {}, {}});
    }
    cases.push_back({"nothing changed", tagSBoardChangeRecord{}, {}, {}});

    for (const auto& c : cases) {
        plug.calls.clear();
        plug.pushes.clear();
        helper->dealBoardChange(c.record);
        // Preset scenes go up only when their check changed them; that check
        // belongs to the presets, so only where it may run is compared here.
        auto presets = std::find(plug.calls.begin(), plug.calls.end(), "presets 0");
        if (presets != plug.calls.end()) {
            EXPECT_EQ(presets[-1], "pause") << c.what;
            plug.calls.erase(presets);
        }
        EXPECT_EQ(plug.calls, c.calls) << c.what;
        EXPECT_EQ(plug.pushes, c.pushes) << c.what;
    }
}

TEST_F(BoardPlugTest, ABoardPulledAndPluggedBackIsAddressedAsAtPowerOn) {
    // Boards the FPGA reports under another FPGA slot than their own (those
    // of the main board's sections sit at FPGA slot 0xF0): frames name the
    // FPGA slot, before a pull and after the board comes back.
    struct Case {
        const char* what;
        uint16_t slot;
        uint8_t boardType;
        uint16_t fpgaSlot;
        uint8_t fpgaIdx;
    };
    const Case cases[] = {{"main board's input section", 16, 0x18, 0xF0, 1},
                          {"main board's fiber section", 24, 0x9A, 0xF0, 2},
                          {"input board of its own", 18, 0x11, 18, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tagSBoardAnswer answer = devtest::makeAnswer(c.slot, c.boardType);
        answer.fpgaSlot = c.fpgaSlot;
        answer.fpgaIdx = c.fpgaIdx;
        apply(answer);
        tagSBoardAnswer pulled = answer;
        pulled.validFlag = 0;
        for (const tagSBoardAnswer& step : {pulled, answer}) {
            apply(step);
            const CSubBoardSimulator* board = sim->getSubBoard(c.slot, c.boardType, false);
            ASSERT_NE(board, nullptr);
            EXPECT_EQ(board->isValid(), step.validFlag != 0);
            EXPECT_EQ(board->getSlot(), c.slot);
            EXPECT_EQ(board->getFpgaSlot(), c.fpgaSlot);
            EXPECT_EQ(board->getFpgaIndex(), c.fpgaIdx);
        }
    }
}
