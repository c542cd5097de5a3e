// The route table of the web API, the merge of the API objects' routes and
// the number rules of the replies, in process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "tests/support/TestSupport.h"
#include "web/HttpApiDevice.h"
#include "web/HttpApiReceiver.h"
#include "web/MonitorHttpApis.h"

namespace {

// A reply's text, whether the route held it whole or makes it as it is
// sent (then exactly the length it stated).
std::string replyText(httplib::Response& res) {
    // A reply without a content provider already has its text in the body; the code below is for
    // replies produced piece by piece.
    if (!res.content_provider_) return res.body;
    std::string text;
    httplib::DataSink sink;
    // Stands in for the connection: it appends every piece and returns true, so the provider is
    // never told that the receiver has gone.
    sink.write = [&](const char* data, size_t length) {
        text.append(data, length);
        return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    // The text gathered so far is also the next offset, so a provider may hand over less than it
    // is asked for. With 10 bytes stated and 4 written, the next call asks for 6 from offset 4. A
    // call that fails or adds nothing ends the loop, since a stalled provider would otherwise hang
    // the test.
    while (text.size() < res.content_length_) {
        const size_t before = text.size();
        if (!res.content_provider_(text.size(), res.content_length_ - text.size(), sink) || text.size() == before)
            break;
    }
    // Catches a reply that stopped short as well as one that wrote past its stated length. The
    // check is not fatal, so the caller still gets the text to print.
    EXPECT_EQ(text.size(), res.content_length_);
    return text;
}

TEST(HttpApiRoutes, TableAndMergedMaps) {
    const auto& table = IHttpApiBase::routeTable();
    // The 30 entries match the 4 GET and 26 POST paths that the merged maps are checked for below,
    // so a new route changes this count and one of those lists.
    ASSERT_EQ(table.size(), 30u);
    for (const auto& [id, path] : table) {
        // No id ends in a hexadecimal letter.
        EXPECT_LE(id & 0xf, 9) << std::hex << id;
        // This one id has a path with a different first segment, so it is compared whole; the
        // other paths only need the common prefix.
        if (id == 0x80217) {
            EXPECT_EQ(path, "/monior/health/setSenderMail");
        } else {
            EXPECT_EQ(path.rfind("/monitor/", 0), 0u) << path;
        }
    }
    // Constructing API objects must not produce another table: the address taken at the top still
    // has to match after two of them exist.
    HttpApiDevice first(nullptr);
    HttpApiDevice second(nullptr);
    EXPECT_EQ(&IHttpApiBase::routeTable(), &table);

    // Declared before the manager, so it is destroyed after it and the temporary root outlasts the
    // manager's destructor.
    zelvotest::TempRoot root;
    MonitorManager monitor(&makeMonitorHttpApis);
    HttpApiMap gets;
    HttpApiMap posts;
    monitor.getHttpGetApis(gets);
    monitor.getHttpPostApis(posts);
    std::vector<std::string> getPaths;
    for (const auto& [path, handler] : gets) getPaths.push_back(path);
    // Whole lists are compared, so a missing path, an extra one or a changed order fails. In the
    // POST list "/monior" comes first because 'o' sorts before 't'.
    EXPECT_EQ(getPaths, (std::vector<std::string>{"/monitor/device/cpu", "/monitor/device/disk",
                                                  "/monitor/device/memory", "/monitor/device/temperature"}));
    std::vector<std::string> postPaths;
    for (const auto& [path, handler] : posts) postPaths.push_back(path);
    // The 20 health routes and the six of the device and receiver APIs, in path order.
    EXPECT_EQ(postPaths,
              (std::vector<std::string>{
                  "/monior/health/setSenderMail", "/monitor/check/device/cpu", "/monitor/check/device/disk",
                  "/monitor/check/device/memory", "/monitor/check/device/temperature", "/monitor/health/sendTestEmail",
                  "/monitor/health/setBAlwaysDisplay", "/monitor/health/setBEmailNotify",
                  "/monitor/health/setBInputAlert", "/monitor/health/setBRecoveryNotify",
                  "/monitor/health/setInputSignalInfo", "/monitor/health/setRcvCableErrorRate",
                  "/monitor/health/setRcvConnectLayout", "/monitor/health/setRcvFan", "/monitor/health/setRcvHumidity",
                  "/monitor/health/setRcvPSU", "/monitor/health/setRcvTemperatureInfo",
                  "/monitor/health/setRcvVoltage", "/monitor/health/setReceiverMails",
                  "/monitor/health/setScreenBlack", "/monitor/health/setScreenFreeze",
                  "/monitor/health/setScreenLightisZero", "/monitor/health/setSettings", "/monitor/health/settings",
                  "/monitor/receiver/infos", "/monitor/receiver/model"}));
}

TEST(HttpApiNumbers, FloatsWidenAndNonFiniteReadingsAreNull) {
    struct Case {
        float value;
        const char* written;
    } cases[] = {
        {0.0f, "0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& one : cases) {
        // A new buffer and writer for each value, so the text compared holds that value alone.
        rapidjson::StringBuffer buffer;
        HttpJsonWriter writer(buffer);
        IHttpApiBase::writeFloat(writer, one.value);
        EXPECT_STREQ(buffer.GetString(), one.written);
    }
    // A float is written as its double, not as its shorter float text.
    rapidjson::StringBuffer buffer;
    HttpJsonWriter writer(buffer);
    IHttpApiBase::writeFloat(writer, 12.3f);
    const std::string text = buffer.GetString();
    // Only the leading digits are compared, which leaves the last ones to the writer; the next
    // check then requires the text to parse back to exactly the widened float. A plain "12.3"
    // would fail both.
    EXPECT_EQ(text.rfind("12.3000001907348", 0), 0u) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), static_cast<double>(12.3f));
}

TEST(HttpApiNumbers, CardRepliesStayWellFormedWithNonFiniteReadings) {
    zelvotest::TempRoot root;
    MonitorManager monitor(&makeMonitorHttpApis);
    SRcvCardEntry entry;
    entry.card.write<float>(RcvCard_voltage, std::numeric_limits<float>::quiet_NaN());
    entry.card.write<float>(RcvCard_temperature, std::numeric_limits<float>::infinity());
    // All 32 bits set reads as 4294967295 unsigned and as -1 signed, so this one stored value
    // shows which way each route reads it.
    entry.card.write<uint32_t>(RcvCard_recvIndex, 0xffffffffu);
    entry.card.write<int32_t>(RcvCard_model, 3);
    // Stored straight into the manager's storage, so the handlers below have a card to report
    // without any receiver hardware.
    monitor.getStorageManager()->storeRecvInfo({entry});

    HttpApiMap posts;
    monitor.getHttpPostApis(posts);
    httplib::Request req;
    req.body = "{}";
    httplib::Response infos;
    posts["/monitor/receiver/infos"](req, infos);
    EXPECT_EQ(infos.status, 200);
    rapidjson::Document doc;
    // Read through the helper because this listing may be produced while it is sent, in which case
    // the body alone would not hold it.
    const std::string text = replyText(infos);
    // Fatal on a parse error, because the lookups below need a complete document.
    ASSERT_FALSE(doc.Parse(text.c_str()).HasParseError()) << text;
    const auto& card = doc["data"]["rcvData"][0];
    EXPECT_TRUE(card["monitor"]["voltage"].IsNull());
    EXPECT_TRUE(card["monitor"]["temperature"].IsNull());
    // The index is unsigned in the full listing and signed in the model list.
    EXPECT_EQ(card["recvIndex"].GetUint(), 4294967295u);

    // The range starts at -1, so the card is found only if its index is compared as signed; as
    // 4294967295 it would lie beyond the end, 0.
    req.body = R"({"startRecvIndex":-1,"endRecvIndex":0})";
    httplib::Response model;
    posts["/monitor/receiver/model"](req, model);
    EXPECT_EQ(model.body, R"({"ret":0,"message":"success","recvData":[{"recvIndex":-1,"model":3}]})");
}

// Nothing is stored before the routes are called, so each one answers from a manager that has no
// sample yet.
TEST(HttpApiDeviceReplies, BeforeTheFirstSample) {
    zelvotest::TempRoot root;
    MonitorManager monitor(&makeMonitorHttpApis);
    HttpApiMap gets;
    monitor.getHttpGetApis(gets);
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {
        // Nothing read yet: no figures, never zeros that read as readings.
        {"/monitor/device/temperature", R"({"ret":1,"message":"reading the temperature failed"})"},
        {"/monitor/device/cpu", R"({"ret":1,"message":"reading the CPU load failed"})"},
        {"/monitor/device/memory", R"({"ret":1,"message":"reading the memory failed"})"},
        {"/monitor/device/disk", R"({"ret":0,"message":"success","data":[]})"},
    };
    for (const auto& one : cases) {
        httplib::Request req;
        httplib::Response res;
        gets[one.path](req, res);
        // A failed reading is still an HTTP 200; the failure shows only in "ret" and the message.
        // The disk route differs, answering success with an empty list.
        EXPECT_EQ(res.status, 200) << one.path;
        EXPECT_EQ(res.body, one.body);
        EXPECT_EQ(res.get_header_value("Content-Type"), IHttpApiBase::kContentType);
    }
}

}  // namespace
