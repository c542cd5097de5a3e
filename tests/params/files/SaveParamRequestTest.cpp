/*
 * Pins down how save requests compare, since a std::set of them uses that order to drop
 * duplicates. A helper builds requests from a kind, target lists and a text; the tests then check
 * the default state, the ordering, and merging in a set.
 */
#include <gtest/gtest.h>

#include <set>

#include "params/files/SSaveParamRequest.h"

namespace {

SSaveParamRequest request(ESaveParamType kind, std::vector<uint8_t> groups = {}, std::vector<SaveBoardKey> in = {},
                          std::vector<SaveBoardKey> out = {}, std::string text = {}) {
    SSaveParamRequest r;
    r.kind = kind;
    r.outputGroups = std::move(groups);
    r.inputBoards = std::move(in);
    r.outputBoards = std::move(out);
    r.monitorText = std::move(text);
    return r;
}

}  // namespace

TEST(SaveParamRequest, NewRequestIsEmptyKindZero) {
    // Declared without braces, so the zero kind has to come from the type itself.
    SSaveParamRequest r;
    EXPECT_EQ(r.kind, ESaveParamType_None);
    EXPECT_TRUE(r.outputGroups.empty() && r.inputBoards.empty() && r.outputBoards.empty() && r.monitorText.empty());
}

TEST(SaveParamRequest, OrderedByKindThenGroupsThenBoards) {
    // Earlier fields outrank later ones: {24, 0x84} sorts before {25, 0} on the first number
    // alone, and a list sorts before a longer one it begins, as {1, 2} before {1, 2, 0}.
    const struct {
        SSaveParamRequest a, b;
    } lessCases[] = {
        {request(ESaveParamType_Basic), request(ESaveParamType_Security)},
        {request(ESaveParamType_OutputGroup, {1}), request(ESaveParamType_OutputGroup, {2})},
        {request(ESaveParamType_AllOutputGroup, {1, 2}), request(ESaveParamType_AllOutputGroup, {1, 2, 0})},
        {request(ESaveParamType_InputBoard, {}, {{3, 16}}), request(ESaveParamType_InputBoard, {}, {{3, 17}})},
        {request(ESaveParamType_OutputBoard, {}, {}, {{24, 0x84}}), request(ESaveParamType_OutputBoard, {}, {}, {{25, 0}})},
        {request(ESaveParamType_All, {9}, {{1, 1}}), request(ESaveParamType_All, {9}, {{1, 1}}, {{0, 0}})},
        {request(ESaveParamType_OutputBoard, {0}), request(ESaveParamType_PreviewBoard)},
    };
    for (const auto& c : lessCases) {
        EXPECT_TRUE(c.a < c.b);
        // A comparison true both ways would break std::set.
        EXPECT_FALSE(c.b < c.a);
    }
}

TEST(SaveParamRequest, EqualTargetsMergeWhateverTheMonitorText) {
    std::set<SSaveParamRequest> queue;
    queue.insert(request(ESaveParamType_MonitorParams, {}, {}, {}, "old"));
    queue.insert(request(ESaveParamType_MonitorParams, {}, {}, {}, "new"));
    queue.insert(request(ESaveParamType_InputBoard, {}, {{3, 16}}));
    queue.insert(request(ESaveParamType_InputBoard, {}, {{3, 16}}));
    queue.insert(request(ESaveParamType_InputBoard, {}, {{3, 24}}));
    // Five inserts leave three: "new" counts as equal to "old" and is dropped, as is the second
    // {3, 16}.
    EXPECT_EQ(queue.size(), 3u);

    SSaveParamRequest copy;
    // Assignment must still carry the text that ordering ignores.
    copy = request(ESaveParamType_All, {1}, {{2, 3}}, {{4, 5}}, "monitor");
    EXPECT_EQ(copy.monitorText, "monitor");
    EXPECT_EQ(copy.outputBoards, (std::vector<SaveBoardKey>{{4, 5}}));
}
