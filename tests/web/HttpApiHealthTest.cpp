// The health settings of a real monitor manager, through the POST routes it
// hands the HTTP server: the same-kind copy rule, the input-signal selection,
// the masked password, the caps, the load and the save on the message bus,
// and many requests at once through a real server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "core/SharedText.h"
#include "monitor/MonitorManager.h"
#include "web/CHttpServerThread.h"
#include "web/HttpApiHealth.h"
#include "web/IHttpApiBase.h"
#include "web/MonitorHttpApis.h"
#include "tests/web/HealthPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using Json = nlohmann::ordered_json;
using MonitorMessage::tagMonitorParams;

namespace {

// Replies are compared as text, not as parsed JSON, so the member order and the absence of spaces
// are part of what the tests hold fixed.
constexpr const char* kEmptyReply = R"({"code":20000,"message":"success","data":{}})";
// This can't be mistaken for a settings document, because a saved text is a JSON object and starts
// with a brace.
constexpr const char* kMarker = "<marker>";

// The record must be written compact and in its stored member order, since the result is compared
// byte for byte.
std::string replyOf(const std::string& record) {
    return R"({"code":20000,"message":"success","data":)" + record + "}";
}


// Every test gets its own manager, route table and list of saves. Most requests call the route
// handlers directly, and the save messages come back through a subscription on the message bus.
// Tests therefore check two results: the reply, and the text that would be stored.
class HealthSettings : public ::testing::Test {
protected:
    void SetUp() override {
        monitor.getHttpPostApis(routes);
        // The callback appends under the mutex because a delivery may come while the test thread
        // looks at the same list. It captures this, so the subscription must not outlive the
        // fixture.
        SelfMessager::subscribe<tagMonitorParams>(saveTopic(), {1, 1, this, [this](tagMonitorParams& message) {
                                                                    std::lock_guard<std::mutex> lock(mutex);
                                                                    saved.push_back(message);
                                                                }});
    }
    // The subscriber is named by the same values as in SetUp, with no callback needed. It must go
    // before the members do, or a late delivery would touch a destroyed mutex and list.
    void TearDown() override { SelfMessager::unsubscribe<tagMonitorParams>(saveTopic(), {1, 1, this, nullptr}); }

    static std::string saveTopic() { return getMessageTopic(EMessageTopic_MonitorInfoSaveParams); }

    // Runs the handler in the calling thread, without a socket. An unknown path is recorded as a
    // failure and the response comes back untouched by any handler, so the calling test goes on
    // rather than crashing on the end iterator.
    httplib::Response post(const std::string& path, const std::string& body) {
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.body = body;
        httplib::Response res;
        auto route = routes.find(path);
        EXPECT_NE(route, routes.end()) << path;
        if (route != routes.end()) route->second(req, res);
        return res;
    }
    // The reply body of a request that must succeed.
    std::string ok(const std::string& path, const std::string& body) {
        const auto res = post(path, body);
        EXPECT_EQ(res.status, 200) << path << " " << body;
        EXPECT_EQ(res.get_header_value("Content-Type"), "appliation/json;charset=UTF-8");
        return res.body;
    }
    // The save messages delivered since the last call: every earlier delivery
    // has arrived once a marker published now has.
    std::vector<tagMonitorParams> takeSaveMessages() {
        tagMonitorParams marker;
        marker.monitorParams = kMarker;
        SelfMessager::publish(saveTopic(), marker);
        // The lock is taken anew for each look and released in between, otherwise the callback
        // could not append the marker being waited for.
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !saved.empty() && saved.back().monitorParams == kMarker;
        }));
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<tagMonitorParams> messages;
        for (const auto& message : saved) {
            // The marker is dropped before the flag checks because it is the test's own message
            // and not a save made by the manager.
            if (message.monitorParams == kMarker) continue;
            EXPECT_EQ(message.saveFlag, 1);
            EXPECT_EQ(message.loadFlag, 0);
            messages.push_back(message);
        }
        // This removes the marker too, so the next call starts from an empty list and can't take
        // an old marker for its own.
        saved.clear();
        return messages;
    }
    // The texts of the same.
    std::vector<std::string> takeSaves() {
        std::vector<std::string> texts;
        for (const auto& message : takeSaveMessages()) texts.push_back(message.monitorParams);
        return texts;
    }
    // Plays the part of the parameter loader. The tests query the document right after this
    // returns, so they count on send having delivered the message by then. It goes out on a topic,
    // so every manager alive in the test receives it, not just the fixture's.
    void load(const std::string& text, uint8_t loadFlag = 1) {
        tagMonitorParams message;
        message.loadFlag = loadFlag;
        message.monitorParams = text;
        SelfMessager::send(getMessageTopic(EMessageTopic_MonitorInfoLoadParams), message);
    }

    // Declared before the manager so that it is set up first and destroyed last.
    zelvotest::TempRoot root;
    MonitorManager monitor{&makeMonitorHttpApis};
    // Maps a path to its handler. It stands after the manager, so the handlers are destroyed
    // before the object that supplied them.
    HttpApiMap routes;
    std::mutex mutex;
    // Guarded by the mutex. It holds the manager's saves and the markers in order of arrival.
    std::vector<tagMonitorParams> saved;
};

TEST_F(HealthSettings, AFreshDocumentAnswersEveryUserWithEmptyData) {
    // One route that only reads and one that would set a key: neither may invent a record, even
    // though the body carries a valid is_fan_alert.
    for (const char* path : {"/monitor/health/settings", "/monitor/health/setRcvFan"}) {
        EXPECT_EQ(ok(path, R"({"userID":"u","is_fan_alert":true})"), kEmptyReply) << path;
    }
    // No mail can go out for a user without settings: another code, the empty record.
    const Json testMail = Json::parse(ok("/monitor/health/sendTestEmail", R"({"userID":"u"})"));
    // Only the difference from the success code is fixed here, not which error code it is.
    EXPECT_NE(testMail["code"], 20000);
    EXPECT_EQ(testMail["data"], Json::object());
    // Reading and key routes for a user without a record save nothing and create no one.
    EXPECT_TRUE(takeSaves().empty());
    EXPECT_EQ(ok("/monitor/health/settings", R"({"userID":"u"})"), kEmptyReply);
}

TEST_F(HealthSettings, RoutesCopyOnlyValuesOfTheStoredKind) {
    // Holds a boolean, integers, an array, strings and an object, so the rows can send both the
    // stored kind and a different one.
    const std::string base =
        R"({"is_fan_alert":false,"rcv_temperature_limit":80,"is_rcv_temperature_alert":true,)"
        R"("rcv_mails":["a@x"],"email_address":"me@x","voltage1_min":1,"voltage1_max":2,"send_port":25,)"
        R"("smtp_server":"smtp.x","watch":{"a":1}})";
    struct Case {
        const char* path;
        const char* sent;  // members after "userID"
        const char* key;
        const char* expected;  // the key's value afterwards, as JSON
    } cases[] = {
        {"/monitor/health/setRcvFan", R"("is_fan_alert":true)", "is_fan_alert", "true"},
        {"/monitor/health/setRcvFan", R"("is_fan_alert":1)", "is_fan_alert", "false"},
        {"/monitor/health/setRcvFan", R"("is_fan_alert":"yes")", "is_fan_alert", "false"},
        {"/monitor/health/setRcvFan", R"("is_fan_alert":null)", "is_fan_alert", "false"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":85.5)", "rcv_temperature_limit", "80"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":85)", "rcv_temperature_limit", "85"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":-5)", "rcv_temperature_limit", "-5"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":5.0)", "rcv_temperature_limit", "80"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":1e3)", "rcv_temperature_limit", "80"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":2147483648)", "rcv_temperature_limit",
         "80"},
        {"/monitor/health/setRcvTemperatureInfo", R"("rcv_temperature_limit":-2147483648)", "rcv_temperature_limit",
         "-2147483648"},
        // Each key of a route applies on its own.
        {"/monitor/health/setRcvTemperatureInfo", R"("is_rcv_temperature_alert":"no","rcv_temperature_limit":70)",
         "rcv_temperature_limit", "70"},
        {"/monitor/health/setRcvVoltage", R"("voltage1_min":3)", "voltage1_max", "2"},
        {"/monitor/health/setRcvVoltage", R"("voltage1_min":3)", "voltage1_min", "3"},
        {"/monitor/health/setReceiverMails", R"("rcv_mails":["b@x",{"c":1},7])", "rcv_mails", R"(["b@x",{"c":1},7])"},
        {"/monitor/health/setReceiverMails", R"("rcv_mails":"b@x")", "rcv_mails", R"(["a@x"])"},
        {"/monior/health/setSenderMail", R"("email_address":"you@x")", "email_address", R"("you@x")"},
        {"/monior/health/setSenderMail", R"("email_address":"ab\u0000cd")", "email_address", R"("ab")"},
        {"/monior/health/setSenderMail", R"("send_port":"465","smtp_server":"smtp.y")", "send_port", "25"},
        {"/monior/health/setSenderMail", R"("send_port":"465","smtp_server":"smtp.y")", "smtp_server", R"("smtp.y")"},
        // Only the key routes' own keys are copied.
        {"/monitor/health/setRcvFan", R"("rcv_temperature_limit":1)", "rcv_temperature_limit", "80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.sent);
        // Each row starts again from the same record, so a value copied by one row can't decide
        // the result of the next.
        ok("/monitor/health/setSettings", R"({"userID":"u","data":)" + base + "}");
        // Throws away the save made by setSettings, so that the count below belongs to the route
        // under test alone.
        takeSaves();
        const Json reply = Json::parse(ok(c.path, R"({"userID":"u",)" + std::string(c.sent) + "}"));
        EXPECT_EQ(reply["data"][c.key], Json::parse(c.expected));
        // A key route for an existing record saves, whether or not a value changed.
        const auto saves = takeSaves();
        // Has to stop the test on failure, because the next line reads the first element.
        ASSERT_EQ(saves.size(), 1u);
        // The saved text is the whole document keyed by user, whereas the reply holds just the one
        // record; both must show the same value.
        EXPECT_EQ(Json::parse(saves[0])["u"][c.key], Json::parse(c.expected));
    }

    // A key the record lacks is not added, however valid the request.
    ok("/monitor/health/setSettings", R"({"userID":"u","data":{"is_fan_alert":false}})");
    const Json reply = Json::parse(ok("/monitor/health/setRcvHumidity", R"({"userID":"u","is_rcv_humidity_alert":true,"rcv_humidity_limit":5})"));
    EXPECT_EQ(reply["data"], Json::parse(R"({"is_fan_alert":false})"));
}

TEST_F(HealthSettings, SetSettingsReplacesWholeRecordsInTheirPlace) {
    ok("/monitor/health/setSettings", R"({"userID":"a","data":{"x":1}})");
    ok("/monitor/health/setSettings", R"({"userID":"b","data":{"y":2.5}})");
    // The second write for "a" drops the old record but keeps its place in front of "b", which the
    // saved text below shows.
    EXPECT_EQ(ok("/monitor/health/setSettings", R"({"userID":"a","data":{"x":3}})"), replyOf(R"({"x":3})"));
    auto saves = takeSaves();
    ASSERT_EQ(saves.size(), 3u);
    // Compact, users in their first order, numbers keep their kind.
    EXPECT_EQ(saves.back(), R"({"a":{"x":3},"b":{"y":2.5}})");

    // Data that is not an object leaves {"x":3} standing. An empty object is a valid record and
    // does replace it, so that row comes last: the rows before it need the old record still there.
    struct Case {
        const char* data;
        const char* record;
    } cases[] = {
        {"5", R"({"x":3})"}, {"null", R"({"x":3})"}, {"[1]", R"({"x":3})"}, {R"("text")", R"({"x":3})"},
        {"{}", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(ok("/monitor/health/setSettings", R"({"userID":"a","data":)" + std::string(c.data) + "}"),
                  replyOf(c.record));
        // setSettings saves in every case.
        EXPECT_EQ(takeSaves().size(), 1u);
    }
    // A request without "data" saves too; user ids are compared by case.
    EXPECT_EQ(ok("/monitor/health/setSettings", R"({"userID":"B"})"), kEmptyReply);
    // "B" got no record and did not touch "b". The save still carries the whole document, with "a"
    // emptied by the last row above.
    EXPECT_EQ(takeSaves(), (std::vector<std::string>{R"({"a":{},"b":{"y":2.5}})"}));
    // The emptied record takes no key any more.
    EXPECT_EQ(ok("/monitor/health/setRcvFan", R"({"userID":"a","is_fan_alert":true})"), replyOf("{}"));
    // The number must come back as 5.0 and not as 5, because its kind decides which values a key
    // route may copy later.
    EXPECT_EQ(ok("/monitor/health/setSettings", R"({"userID":"","data":{"five":5.0}})"), replyOf(R"({"five":5.0})"));
}

TEST_F(HealthSettings, InputSignalInfoChangesTheFirstMatchingElementOnly) {
    // Only one element can be the first match for slot 1, board 2, index 0. The 7 is no object,
    // the next has its slot as a string, and the third matches although it has no signal_index.
    // The last matches in full but comes too late.
    const std::string record =
        R"({"InputSignals":[7,)"
        R"({"slot_number":"1","board_type":2,"signal_index":0,"expect_width":1},)"
        R"({"slot_number":1,"board_type":2,"expect_width":1,"is_input_selected":false},)"
        R"({"slot_number":1,"board_type":2,"signal_index":0,"expect_width":1}]})";
    ok("/monitor/health/setSettings", R"({"userID":"u","data":)" + record + "}");
    takeSaves();

    // A null signals means the list must be as it was before. In the row that matches,
    // expect_width goes from 1 to 9 and is_input_selected from false to true, while signal_index
    // and signal_index_extra are not added to the element.
    struct Case {
        const char* name;
        const char* body;
        bool saves;
        const char* signals;  // "InputSignals" afterwards
    } cases[] = {
        {"slot sent as a string",
         R"({"userID":"u","slot_number":"1","board_type":2,"signal_index":0,"expect_width":9})", false, nullptr},
        {"selector missing", R"({"userID":"u","slot_number":1,"board_type":2,"expect_width":9})", false, nullptr},
        {"no element matches", R"({"userID":"u","slot_number":5,"board_type":2,"signal_index":0,"expect_width":9})",
         false, nullptr},
        {"absent index reads 0, later twins untouched",
         R"({"userID":"u","slot_number":1,"board_type":2,"signal_index":0,"expect_width":9,"is_input_selected":true,"signal_index_extra":1})",
         true,
         R"([7,{"slot_number":"1","board_type":2,"signal_index":0,"expect_width":1},)"
         R"({"slot_number":1,"board_type":2,"expect_width":9,"is_input_selected":true},)"
         R"({"slot_number":1,"board_type":2,"signal_index":0,"expect_width":1}])"},
    };
    const Json before = Json::parse(record)["InputSignals"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json reply = Json::parse(ok("/monitor/health/setInputSignalInfo", c.body));
        EXPECT_EQ(reply["data"]["InputSignals"], c.signals ? Json::parse(c.signals) : before);
        // Unlike the routes that set plain keys, this one saves only when an element was found.
        EXPECT_EQ(takeSaves().size(), c.saves ? 1u : 0u);
    }
    // A record without "InputSignals", or with an empty list: nothing, no save.
    ok("/monitor/health/setSettings", R"({"userID":"v","data":{"InputSignals":[]}})");
    takeSaves();
    // The selectors are all 0, the value an absent index is read as, yet an empty list still
    // offers nothing to match.
    ok("/monitor/health/setInputSignalInfo", R"({"userID":"v","slot_number":0,"board_type":0,"signal_index":0})");
    EXPECT_TRUE(takeSaves().empty());
}

TEST_F(HealthSettings, UnusableBodiesGet405OnEveryRoute) {
    for (const std::string& path : healthtest::healthPaths()) {
        // Being valid JSON is not enough: the body must be an object with a "userID" spelled
        // exactly so and holding a string. That is why {}, [], a number as the id and "userid" are
        // refused along with the broken texts.
        for (const char* body : {"", "null", "true", "{", "{} x", "{}", "[]", "7", R"("u")", R"({"userID":5})",
                                 R"({"userID":null})", R"({"userid":"u"})", R"({"userID":"u",})"}) {
            SCOPED_TRACE(path + " " + body);
            const auto res = post(path, body);
            EXPECT_EQ(res.status, 405);
            EXPECT_TRUE(res.body.empty());
            EXPECT_FALSE(res.has_header("Content-Type"));
        }
    }
    EXPECT_TRUE(takeSaves().empty());
    // This spelling is no route. The sender mail handler is registered under
    // /monior/health/setSenderMail, the path the other tests use.
    EXPECT_EQ(routes.count("/monitor/health/setSenderMail"), 0u);
}

TEST_F(HealthSettings, ThePasswordIsSavedButNeverAnswered) {
    // The reply and the save differ on purpose here: the client sees the mask, while the stored
    // text must keep the real password or it would be lost at the next load.
    const std::string stored = ok(
        "/monitor/health/setSettings",
        R"({"userID":"u","data":{"email_address":"me@x","email_password":"s3cret","smtp_server":"smtp.x"}})");
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
    EXPECT_EQ(Json::parse(stored)["data"]["email_password"], HttpApiHealth::kPasswordMask);
    auto saves = takeSaves();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(Json::parse(saves[0])["u"]["email_password"], "s3cret");

    // The record sent back as answered keeps the stored password.
    const Json answered = Json::parse(stored)["data"];
    // A client that reads a record, edits it and sends it whole returns the mask as the password.
    // The mask must then mean "keep what is stored", or an ordinary edit would overwrite the
    // password with asterisks.
    ok("/monitor/health/setSettings", R"({"userID":"u","data":)" + answered.dump() + "}");
    ok("/monior/health/setSenderMail", R"({"userID":"u","email_password":"********","smtp_server":"smtp.y"})");
    saves = takeSaves();
    ASSERT_EQ(saves.size(), 2u);
    // The second save comes after both masked requests, so it shows that neither the whole-record
    // route nor the key route replaced the password.
    EXPECT_EQ(Json::parse(saves[1])["u"]["email_password"], "s3cret");
    EXPECT_EQ(Json::parse(saves[1])["u"]["smtp_server"], "smtp.y");

    // A new one replaces it; an empty one is answered as empty.
    ok("/monior/health/setSenderMail", R"({"userID":"u","email_password":"n3w"})");
    // The at call throws if nothing was saved, where plain indexing into an empty list would be
    // undefined.
    EXPECT_EQ(Json::parse(takeSaves().at(0))["u"]["email_password"], "n3w");
    const Json emptied = Json::parse(ok("/monior/health/setSenderMail", R"({"userID":"u","email_password":""})"));
    EXPECT_EQ(emptied["data"]["email_password"], "");
    for (const char* path : {"/monitor/health/settings", "/monitor/health/sendTestEmail"}) {
        ok("/monior/health/setSenderMail", R"({"userID":"u","email_password":"again"})");
        EXPECT_EQ(ok(path, R"({"userID":"u"})").find("again"), std::string::npos) << path;
    }
}

// Text that is not UTF-8 would be stored, saved and answered back as JSON
// that is none: such bodies are refused like other unusable ones.
TEST_F(HealthSettings, BodiesThatAreNotUtf8AreRefused) {
    ok("/monitor/health/setSettings", R"({"userID":"u","data":{"email_address":"a@b","rcv_mails":[]}})");
    takeSaves();
    // Each body is broken in a different way: a byte that never occurs in UTF-8, a lead byte
    // without its continuation, an encoded surrogate and an overlong form. The last one sits in
    // the user id of a route that only reads, so the check covers the whole body and every kind of
    // request here.
    const struct {
        const char* path;
        std::string body;
    } cases[] = {
        {"/monitor/health/setSettings", "{\"userID\":\"u\",\"data\":{\"email_address\":\"\xff\"}}"},
        {"/monior/health/setSenderMail", "{\"userID\":\"u\",\"email_address\":\"a\xc3\x28\"}"},
        {"/monitor/health/setReceiverMails", "{\"userID\":\"u\",\"rcv_mails\":[\"\xed\xa0\x80\"]}"},
        {"/monitor/health/settings", "{\"userID\":\"u\xc0\xaf\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto res = post(c.path, c.body);
        EXPECT_EQ(res.status, 405);
        EXPECT_TRUE(res.body.empty());
    }
    EXPECT_EQ(ok("/monitor/health/settings", R"({"userID":"u"})"),
              replyOf(R"({"email_address":"a@b","rcv_mails":[]})"));
    EXPECT_TRUE(takeSaves().empty());
    // Characters beyond ASCII are taken as ever.
    EXPECT_EQ(ok("/monior/health/setSenderMail", "{\"userID\":\"u\",\"email_address\":\"\xc3\xa9@b\"}"),
              replyOf("{\"email_address\":\"\xc3\xa9@b\",\"rcv_mails\":[]}"));
}

TEST_F(HealthSettings, ChangesBeyondTheCapsGet413AndChangeNothing) {
    // Fills the document to exactly the permitted number of users, so the next unknown id is the
    // first one over.
    for (size_t i = 0; i < HttpApiHealth::kMaxUsers; ++i) {
        ok("/monitor/health/setSettings", R"({"userID":"user)" + std::to_string(i) + R"(","data":{"n":1}})");
    }
    takeSaves();
    auto res = post("/monitor/health/setSettings", R"({"userID":"one too many","data":{"n":1}})");
    EXPECT_EQ(res.status, 413);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(ok("/monitor/health/settings", R"({"userID":"one too many"})"), kEmptyReply);
    // Existing users still change.
    EXPECT_EQ(ok("/monitor/health/setSettings", R"({"userID":"user3","data":{"n":2}})"), replyOf(R"({"n":2})"));
    EXPECT_EQ(takeSaves().size(), 1u);

    // The saved text stays within its cap, whichever route would grow it.
    const std::string big(60 * 1024, 'x');
    // User 3 is left out so that its small record can show below that a refused change left it
    // alone.
    for (int i : {0, 1, 2, 4}) {
        ok("/monitor/health/setSettings", R"({"userID":"user)" + std::to_string(i) + R"(","data":{"pad":")" + big +
                                              R"(","rcv_mails":[]}})");
    }
    takeSaves();
    res = post("/monitor/health/setSettings", R"({"userID":"user3","data":{"pad":")" + big + R"("}})");
    EXPECT_EQ(res.status, 413);
    // User 0 already exists and its list is stored as an array, so the kind matches and the size
    // of the resulting document is the sole reason to refuse.
    res = post("/monitor/health/setReceiverMails", R"({"userID":"user0","rcv_mails":[")" + big + R"("]})");
    EXPECT_EQ(res.status, 413);
    EXPECT_TRUE(takeSaves().empty());
    EXPECT_EQ(ok("/monitor/health/settings", R"({"userID":"user3"})"), replyOf(R"({"n":2})"));
    // The list is still the empty one, so the refused value was not left half applied.
    EXPECT_EQ(Json::parse(ok("/monitor/health/settings", R"({"userID":"user0"})"))["data"]["rcv_mails"], Json::array());
}

TEST_F(HealthSettings, LoadsReplaceTheDocumentOnlyWithAWholeObjectFromTheLoader) {
    ok("/monitor/health/setSettings", R"({"userID":"a","data":{"is_fan_alert":false,"limit":5.0}})");
    ok("/monitor/health/setSettings", R"({"userID":"b","data":{"email_password":"p","list":[1,2.5,"x",null]}})");
    auto saves = takeSaves();
    ASSERT_EQ(saves.size(), 2u);
    const std::string text = saves.back();
    EXPECT_EQ(text, R"({"a":{"is_fan_alert":false,"limit":5.0},"b":{"email_password":"p","list":[1,2.5,"x",null]}})");

    // After each row "a" must read as before and "c" must be unknown. The deeply nested row
    // repeats the record of "a", so the same check fits it although the rest of that text is
    // usable.
    struct Case {
        const char* name;
        std::string text;
        uint8_t loadFlag;
    } ignored[] = {
        {"not from the loader", R"({"c":{}})", 0},
        {"not JSON", R"({"c":{})", 1},
        {"trailing text", R"({"c":{}} x)", 1},
        {"an array", R"([{"c":{}}])", 1},
        {"a number", "5", 1},
        // Only the record too deep for the loader is left out.
        {"a record nested too deep", R"({"a":{"is_fan_alert":false,"limit":5.0},"c":)" + std::string(30000, '[') +
                                         std::string(30000, ']') + "}",
         1},
    };
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        load(c.text, c.loadFlag);
        EXPECT_EQ(ok("/monitor/health/settings", R"({"userID":"a"})"),
                  replyOf(R"({"is_fan_alert":false,"limit":5.0})"));
        EXPECT_EQ(ok("/monitor/health/settings", R"({"userID":"c"})"), kEmptyReply);
    }

    // A fresh manager loading the saved text answers as the first did.
    MonitorManager restarted(&makeMonitorHttpApis);
    HttpApiMap restartedRoutes;
    restarted.getHttpPostApis(restartedRoutes);
    // Loaded first so that the next load has something to displace: "x" is asked for below and
    // must be gone, not merged with the saved users.
    load(R"({"x":{}})");
    load(text);
    for (const char* user : {"a", "b", "x"}) {
        // The handler is called with just a body; method and path stay unset.
        httplib::Request req;
        req.body = std::string(R"({"userID":")") + user + "\"}";
        httplib::Response res;
        restartedRoutes.at("/monitor/health/settings")(req, res);
        EXPECT_EQ(res.body, ok("/monitor/health/settings", req.body)) << user;
    }

    // A record that is not an object counts as absent.
    load(R"({"a":[1],"b":{"is_fan_alert":true}})");
    // The stored [1] is not treated as a record, so there is no key to set. The next request can
    // still put a proper object in its place, ahead of "b".
    EXPECT_EQ(ok("/monitor/health/setRcvFan", R"({"userID":"a","is_fan_alert":false})"), kEmptyReply);
    EXPECT_EQ(ok("/monitor/health/setSettings", R"({"userID":"a","data":{"k":1}})"), replyOf(R"({"k":1})"));
    saves = takeSaves();
    EXPECT_EQ(saves.back(), R"({"a":{"k":1},"b":{"is_fan_alert":true}})");
}

// A request that changes nothing saves again the text made for the last
// change, whichever route brings it: no text of the whole document is made
// for it, so it costs its own bytes however large the document is. A change
// makes one new text, shared from there on.
TEST_F(HealthSettings, RequestsThatChangeNothingSaveTheTextMadeLast) {
    CHttpServerThread server;
    for (auto& [path, handler] : routes) server.addHandler(1, path, handler);
    ASSERT_TRUE(server.start(0));
    httplib::Client client("127.0.0.1", server.getPort());
    client.set_read_timeout(60, 0);
    // An ASSERT inside the lambda leaves only the lambda, so after a lost connection the test
    // itself carries on to the next request.
    auto send = [&](const std::string& path, const Json& body) {
        auto res = client.Post(path, body.dump(), "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path << " " << body.dump().substr(0, 200);
    };

    // Other users fill the document towards its cap.
    for (int i = 0; i < 60; ++i)
        send("/monitor/health/setSettings", {{"userID", "pad" + std::to_string(i)}, {"data", {{"pad", std::string(4000, 'x')}}}});
    // Used twice: as the stored element, and as the body that selects it and sends its own values
    // again. Without a match setInputSignalInfo would not save at all.
    const Json selected = {{"slot_number", 1}, {"board_type", 2}, {"signal_index", 0},
                           {"is_input_selected", true}, {"expect_width", 1920}};
    const Json record = {{"is_video_input_alert", true}, {"is_screen_freeze_alert", false},
                         {"is_fan_alert", true},         {"rcv_temperature_limit", 70},
                         {"rcv_mails", {"a@zelvo.test"}}, {"email_address", "me@zelvo.test"},
                         {"email_password", "secret"},   {"send_port", 25},
                         {"watch", {{"a", 1}}},          {"InputSignals", Json::array({selected})}};
    send("/monitor/health/setSettings", {{"userID", "u"}, {"data", record}});
    const auto made = takeSaveMessages();
    ASSERT_FALSE(made.empty());
    // Keeps hold of the text, so the comparisons below are made against an object that still
    // exists.
    const SharedText last = made.back().monitorParams;
    ASSERT_GT(last.size(), 240'000u);

    int sent = 0;
    for (const auto& [code, path] : IHttpApiBase::routeTable()) {
        // The mask ignores the lowest eight bits, so 0x80213 passes as well as 0x80200, and a new
        // route in that range joins the test by itself. The test mail route is skipped and doesn't
        // count below.
        if ((code & 0xFFF00) != 0x80200 || path.ends_with("/sendTestEmail")) continue;
        Json body = {{"userID", "u"}};
        // The whole-record route wants the settings under "data", the others want them beside
        // "userID". Every body gets all keys, and a route picks out its own.
        if (path.ends_with("/setSettings")) {
            body["data"] = record;
        } else {
            body.update(record);
            body.update(selected);
        }
        for (int repeat = 0; repeat < 2; ++repeat) send(path, body);
        ++sent;
    }
    // Guards the filter above: if it matched too few routes, the loop would prove little and still
    // pass.
    EXPECT_GE(sent, 18);
    const auto repeated = takeSaveMessages();
    // Each route still saves, with the one text made for the last change.
    EXPECT_GE(repeated.size(), 2u * (sent - 1));
    // Equal characters would not be enough here; it has to be the very same text object.
    for (const auto& message : repeated) EXPECT_TRUE(message.monitorParams.sameObject(last));

    // The first request turns the stored true into false and so makes a new text. The second finds
    // false already there and must reuse that text.
    send("/monitor/health/setRcvFan", {{"userID", "u"}, {"is_fan_alert", false}});
    send("/monitor/health/setRcvFan", {{"userID", "u"}, {"is_fan_alert", false}});
    const auto changed = takeSaveMessages();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_FALSE(changed[0].monitorParams.sameObject(last));
    EXPECT_EQ(Json::parse(changed[0].monitorParams.str())["u"]["is_fan_alert"], false);
    EXPECT_TRUE(changed[1].monitorParams.sameObject(changed[0].monitorParams));
    server.stop();
}

TEST_F(HealthSettings, ManyRequestsAtOnceThroughTheServerEachGetAWholeReply) {
    CHttpServerThread server;
    for (auto& [path, handler] : routes) server.addHandler(1, path, handler);
    ASSERT_TRUE(server.start(0));  // a port the kernel picks
    const int port = server.getPort();
    ASSERT_GT(port, 0);
    // The shared record has to exist before the clients start, since a key route doesn't create
    // one.
    ok("/monitor/health/setSettings", R"({"userID":"shared","data":{"is_fan_alert":false,"n":0}})");

    // The client threads only count and note failures; the test thread judges them once they have
    // all ended.
    std::atomic<int> bad{0};
    std::mutex badMutex;
    std::string firstBad;
    std::atomic<bool> loading{true};
    zelvotest::JoiningThread loader([&] {
        // The parameter loader may replace the document meanwhile.
        // It pauses between loads: a loop that retakes the document lock at
        // once could starve the requests past their time-out on a busy machine.
        while (loading) {
            // Each load drops the clients' own records, so a client may find its user gone between
            // two requests. The clients therefore check that replies are whole and successful, and
            // not which values they carry.
            load(R"({"shared":{"is_fan_alert":true,"n":0}})");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<zelvotest::JoiningThread> clients;
    for (int t = 0; t < 50; ++t) {
        // The loop counter is captured by value because it moves on while the thread starts. What
        // is captured by reference lives until the joins below.
        clients.emplace_back([t, port, &bad, &badMutex, &firstBad] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            const std::string own = "user" + std::to_string(t);
            const std::string requests[][2] = {
                {"/monitor/health/setSettings", R"({"userID":")" + own + R"(","data":{"is_fan_alert":false}})"},
                {"/monitor/health/setRcvFan", R"({"userID":"shared","is_fan_alert":true})"},
                {"/monitor/health/setRcvFan", R"({"userID":")" + own + R"(","is_fan_alert":true})"},
                {"/monitor/health/settings", R"({"userID":"shared"})"},
            };
            for (const auto& [path, body] : requests) {
                auto res = client.Post(path, body, "application/json");
                if (!res || res->status != 200 || !Json::accept(res->body)) {
                    ++bad;
                    std::lock_guard<std::mutex> lock(badMutex);
                    // Only the first failure is kept, as later ones are often its consequences.
                    // The lock is needed because strings, unlike the atomic counter, can't be
                    // written from several threads.
                    if (firstBad.empty())
                        firstBad = path + ": " +
                                   (res ? std::to_string(res->status) + " " + res->body.substr(0, 200)
                                        : "no reply (" + httplib::to_string(res.error()) + ")");
                }
            }
        });
    }
    // The order matters. The loader keeps running until the last client is done, so every request
    // meets it. The flag must be cleared before the loader is joined or that join would not
    // return, and the server stops once nobody calls it.
    for (auto& client : clients) client.join();
    loading = false;
    loader.join();
    server.stop();
    EXPECT_EQ(bad.load(), 0) << "first: " << firstBad;
    // Runs after all threads have ended, so no save can arrive behind the marker. Every saved text
    // must be whole JSON, even those made while loads were replacing the document.
    for (const std::string& text : takeSaves()) ASSERT_TRUE(Json::accept(text)) << text.substr(0, 200);
}

}  // namespace
