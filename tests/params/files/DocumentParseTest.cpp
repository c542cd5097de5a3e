// How a parameter document is parsed for its loader: keys no mapper reads are
// left out while parsing, what is kept is bounded, and a key met twice gives
// one answer, in the tree and in the scene groups read one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device/COutputGroup.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/JsonTokenFilter.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/DocumentKeys.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ParamDocumentChassis.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zelvotest::LogCapture;

namespace {

// Every key of a tree, at any depth.
void collectKeys(const Json& value, std::vector<std::string>& keys) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            collectKeys(member, keys);
        }
    } else if (value.is_array()) {
        for (const Json& element : value) collectKeys(element, keys);
    }
}

// The documents every mapper saves after each mapper loaded `document`.
Json loadAndSaveAll(const std::function<Json()>& document) {
    paramdocs::buildChassis();
    for (int kind = 0; kind < paramdocs::kMappers; ++kind) {
        Json copy = document();
        try {
            paramdocs::makeMapper(kind)->loadParam(copy);
        } catch (const Json::exception&) {
        }
    }
    Json saved = Json::array();
    for (int kind = 0; kind < paramdocs::kMappers; ++kind) {
        Json one;
        paramdocs::makeMapper(kind)->saveParam(one);
        saved.push_back(std::move(one));
    }
    return saved;
}

class DocumentParse : public devtest::ChassisTest {
protected:
    std::string path() const { return root.path() + "/document.json"; }

    // The tree the loader's parse keeps of `text`; null when refused.
    Json parsed(const std::string& text, const CBaseStoreParam::SStreamedSection* section = nullptr) {
        zelvotest::writeFile(path(), text);
        Json tree;
        return readJsonFile(path(), tree, section) ? tree : Json(nullptr);
    }
};

}  // namespace

TEST_F(DocumentParse, KeysNoMapperReadsAreLeftOutWhereverTheyStand) {
    // Unknown keys at the top, in a section, in an array's element, holding
    // scalars, objects and arrays with known keys inside.
    const std::string text = R"({"unknownTop":[0,0,{"basic":1},[{"misc":2}]],
        "basic":{"basic_deviceName":"4< ","extra":{"basic_deviceName":"x"}},
        "input_bind":[{"bind_id":1,"later":"y","port_info_vector":[{"bind_input_slot":3,"z":null}]}],
        "misc":{"misc_deviceMode":1,"misc_fiberMode":true},
        "zzz":"a long text of unknown meaning, skipped all the same"})";
    const Json kept = Json::parse(R"({"basic":{"basic_deviceName":"4< "},
        "input_bind":[{"bind_id":1,"port_info_vector":[{"bind_input_slot":3}]}],
        "misc":{"misc_deviceMode":1,"misc_fiberMode":true}})");
    EXPECT_EQ(parsed(text), kept);
    // Every value kind, known keys only: the tree is the library's.
    const std::string plain =
        R"({"basic":{"basic_deviceName":"x"},"edid":null,"misc":{"misc_deviceMode":-1.5},"input_bind":[[],{}]})";
    EXPECT_EQ(parsed(plain), Json::parse(plain));
    EXPECT_EQ(parsed("[1,\"two\",{\"nope\":3}]"), Json::parse("[1,\"two\",{}]"));
}

// The corpus of documents through every mapper, parsed as the library does
// and as the loader does: the same model comes back, and every key the
// writers then write is one the loader keeps.
TEST_F(DocumentParse, EveryMapperLoadsTheCorpusAlikeAndEveryWrittenKeyIsKept) {
    const std::string corpus = std::string(ZELVO_SOURCE_DIR) + "/fuzz/corpus/param_documents";
    size_t documents = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = zelvotest::readFile(entry.path().string());
        const Json library = Json::parse(text);
        const Json loader = parsed(text);
        ASSERT_FALSE(loader.is_null());
        const Json fromLibrary = loadAndSaveAll([&] { return library; });
        const Json fromLoader = loadAndSaveAll([&] { return loader; });
        EXPECT_EQ(fromLoader, fromLibrary);
        std::vector<std::string> keys;
        collectKeys(fromLibrary, keys);
        for (const std::string& key : keys) EXPECT_TRUE(isReadDocumentKey(key)) << key << " is written, not kept";
        ++documents;
    }
    EXPECT_GE(documents, 9u);
}

TEST_F(DocumentParse, WhatAParseKeepsIsBoundedAndWhatItSkipsCostsNothing) {
    // 4 MB of zeros: about 200 MB as a tree.
    std::string zeros = "[0";
    for (int i = 1; i < 2'000'000; ++i) zeros += ",0";
    zeros += "]";
    LogCapture log;
    EXPECT_EQ(parsed(R"({"basic":{"basic_deviceName":"4< "},"future":)" + zeros + "}"),
              Json::parse(R"({"basic":{"basic_deviceName":"4< "}})"));
    EXPECT_TRUE(parsed(R"({"basic":{"basic_deviceName":"4< "},"intput_group":)" + zeros + "}").is_null());
    EXPECT_TRUE(log.contains("may take parsed")) << "the refusal names the bound";
}

// A token is bounded before the parse holds it: a long string under a key no
// loader reads, and a key longer than any read one, with all its value holds,
// cost the parse nothing; a read key's string past the bound refuses the
// document, as does nesting past its bound.
TEST_F(DocumentParse, LongTokensAreBoundedBeforeTheParseHoldsThem) {
    const std::string huge(2 * JsonTokenFilter::kMaxTokenBytes, 'x');
    const std::string basic = R"("basic":{"basic_deviceName":"4< "})";
    const Json kept = Json::parse("{" + basic + "}");
    EXPECT_EQ(parsed(R"({"later":")" + huge + R"(",)" + basic + "}"), kept);
    EXPECT_EQ(parsed(R"({")" + huge + R"(":"x",)" + basic + R"(,")" + huge + R"(":[")" + huge + R"(",{"basic":1}]})"),
              kept);
    EXPECT_EQ(parsed(R"({"later" :  "a\"}b\\", "more": [{"x":"]"}, 1e5, true],)" + basic + "}"), kept);
    LogCapture log;
    EXPECT_TRUE(parsed(R"({"basic":{"basic_deviceName":")" + huge + R"("}})").is_null());
    EXPECT_TRUE(log.contains("a string longer than the bound of a token")) << log.text();
    EXPECT_TRUE(parsed("{" + basic + R"(,"input_bind":)" + std::string(JsonTokenFilter::kMaxDepth + 1, '[')).is_null());
    EXPECT_TRUE(log.contains("nesting deeper than the bound")) << log.text();
}

// The largest tree the writer makes (255 input groups of 255 members) is
// within what a parse may keep: whatever the service accepts loads back.
TEST_F(DocumentParse, TheLargestDocumentTheWriterMakesIsKept) {
    std::vector<tagSInputGroupInfo> groups(255);
    for (size_t g = 0; g < groups.size(); ++g) {
        groups[g].id = static_cast<uint8_t>(g);
        std::memset(groups[g].name, 'n', sizeof groups[g].name);
        groups[g].members.assign(255, tagSVideoId{65535, 255, 255, 255, 255});
    }
    helper->getProcessorParam().setInputGroupList(groups);
    Json document;
    CStoreBasicParam(false).saveParam(document);
    zelvotest::writeFile(path(), document.dump());
    Json kept;
    ASSERT_TRUE(readJsonFile(path(), kept));
    EXPECT_EQ(kept["intput_group"].size(), 255u);
    EXPECT_EQ(kept["intput_group"][254]["port_info_vector"].size(), 255u);
}

namespace {

struct DuplicateCase {
    const char* name;
    const char* document;
};

// Ids of the scene groups a group holds.
std::vector<uint16_t> sceneGroupIds(const COutputGroup& group) {
    std::vector<uint16_t> ids;
    for (const tagSOGPresetSceneGroup& s : group.getOGSceneGroups()) ids.push_back(s.id);
    return ids;
}

}  // namespace

// The scene groups are read one at a time while the rest of the document
// becomes a tree: with a key of their path met twice, both give the last
// value, as the library's tree alone does.
TEST_F(DocumentParse, ADuplicatedKeyGivesTheSameSceneGroupsStreamedAsInTheTree) {
    const DuplicateCase cases[] = {
        {"list twice", R"({"outputGroupInfo":{"og_scene_group":[{"og_scene_group_id":1}],
                            "og_scene_group":[{"og_scene_group_id":2},{"og_scene_group_id":3}]}})"},
        {"list, then null", R"({"outputGroupInfo":{"og_scene_group":[{"og_scene_group_id":1}],
                                 "og_scene_group":null}})"},
        {"ended list, then a whole one", R"({"outputGroupInfo":{"og_scene_group":[{},{"og_scene_group_id":4}],
                                              "og_scene_group":[{"og_scene_group_id":5}]}})"},
        {"group twice", R"({"outputGroupInfo":{"og_scene_group":[{"og_scene_group_id":1}]},
                             "outputGroupInfo":{"og_scene_group":[{"og_scene_group_id":6}]}})"},
        {"group twice, the last without list", R"({"outputGroupInfo":{"og_scene_group":[{"og_scene_group_id":1}]},
                                                    "outputGroupInfo":{"OGName":null}})"},
        {"an element's key twice", R"({"outputGroupInfo":{"og_scene_group":[
                                        {"og_scene_group_id":7,"og_scene_group_id":8}]}})"},
    };
    for (const DuplicateCase& c : cases) {
        SCOPED_TRACE(c.name);
        helper->deleteAllOutputGroups();
        Json tree = Json::parse(c.document);
        ASSERT_TRUE(CStoreOutputGroupParam(1, "").loadParam(tree));
        const std::vector<uint16_t> fromTree = sceneGroupIds(*helper->getOutputGroup(1));

        helper->deleteAllOutputGroups();
        CStoreOutputGroupParam mapper(1, "");
        const CBaseStoreParam::SStreamedSection section = mapper.streamedSceneGroups();
        Json streamed = parsed(c.document, &section);
        ASSERT_TRUE(mapper.loadParam(streamed));
        EXPECT_EQ(sceneGroupIds(*helper->getOutputGroup(1)), fromTree);
    }
}
