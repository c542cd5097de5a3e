// What a web route takes comes back after a restart, and what it refuses
// changes nothing. Every route of the route-id table is walked, by what its
// API object says it keeps (SRouteKeeps): each is written at each of its
// bounds and one past it: a body's bytes and nesting for every POST route,
// and for a route that saves into the health settings the nesting its value
// may have there, the bytes of the saved text and (for the route that makes
// records) the users. Then a restart on the same data root: the saved
// package holds, and the routes answer, exactly what was answered 200.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "monitor/BoundedJson.h"
#include "tests/support/ParamPackages.h"
#include "tests/support/RunningService.h"
#include "web/CHttpServerThread.h"
#include "web/HttpApiHealth.h"
#include "web/IHttpApiBase.h"
#include "web/MonitorHttpApis.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSaveDir = "/data/local/videoProcessor/saveParam";
constexpr const char* kSettingsPath = "/monitor/health/settings";
// The settings saved as the saver writes them: one save line per change.
constexpr const char* kSavedLine = "save monitor base param";

// `nesting` arrays one inside the other; 0 is a number.
Json nestedArrays(unsigned nesting) {
    Json value = nesting ? Json::array() : Json(0);
    for (unsigned i = 1; i < nesting; ++i) value = Json::array({value});
    return value;
}

unsigned nestingOf(const Json& value) {
    if (!value.is_structured()) return 0;
    unsigned deepest = 0;
    for (const auto& inner : value) deepest = std::max(deepest, nestingOf(inner));
    return deepest + 1;
}

// A body of exactly `bytes` bytes: `body` with a string member "pad" that fills it.
std::string bodyOfBytes(Json body, size_t bytes) {
    body["pad"] = "";
    const size_t bare = body.dump().size();
    body["pad"] = std::string(bytes > bare ? bytes - bare : 0, 'p');
    return body.dump();
}

// Every route of every API object the service makes, with what it keeps and
// its method; a route registered twice fails here.
struct SDeclaredRoute {
    SRouteKeeps keeps;
    bool get = false;
};

std::map<int32_t, SDeclaredRoute> declaredRoutes() {
    MonitorHttpApiList apis;
    makeMonitorHttpApis(nullptr, apis);
    std::map<int32_t, SDeclaredRoute> routes;
    for (const auto& api : apis) {
        const auto* base = dynamic_cast<const IHttpApiBase*>(api.get());
        if (!base) {
            ADD_FAILURE() << "an API object that does not say what its routes keep";
            continue;
        }
        for (const auto& [id, keeps] : base->routeKeeps()) {
            const std::string& path = IHttpApiBase::routeTable().at(id);
            if (!routes.emplace(id, SDeclaredRoute{keeps, base->getApis().count(path) != 0}).second)
                ADD_FAILURE() << path << " is registered twice";
        }
    }
    return routes;
}

// The web API of a running service as a client meets it, across restarts.
class WebClient {
public:
    explicit WebClient(zelvotest::RestartableService& service) : m_service(service) {}

    // Starts (restarts) the service and finds its web port.
    bool start() {
        m_port = m_service.start() ? m_service.webPort() : -1;
        return m_port > 0;
    }
    bool restart() {
        m_port = m_service.restart() ? m_service.webPort() : -1;
        return m_port > 0;
    }
    int port() const { return m_port; }

    httplib::Result post(const std::string& path, const std::string& body) const {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(60, 0);
        return client.Post(path, body, "application/json");
    }
    httplib::Result get(const std::string& path) const {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(60, 0);
        return client.Get(path);
    }
    int status(const std::string& path, const std::string& body) const {
        auto res = post(path, body);
        return res ? res->status : -1;
    }
    // The record the service answers for `user` ({} for none).
    Json answered(const std::string& user) const {
        auto res = post(kSettingsPath, Json{{"userID", user}}.dump());
        if (!res || res->status != 200) return "<no answer>";
        return Json::parse(res->body)["data"];
    }
    // The health settings the newest package holds, once they are `expected`
    // (or what they are when the wait ends).
    std::string savedSettings(const std::string& expected) const {
        std::string text;
        zelvotest::waitUntil(
            [&] {
                text = zelvotest::paramPackageFile(zelvotest::newestParamPackage(m_service.at(kSaveDir)),
                                                   "monitorParam", m_service.root().path() + "/unpacked");
                return text == expected;
            },
            60s);
        return text;
    }

private:
    zelvotest::RestartableService& m_service;
    int m_port = -1;
};

// Cases that share one service; each looks only at the users it made.
class StoredBoundsService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = new zelvotest::RestartableService();
        api = new WebClient(*service);
        api->start();
    }
    static void TearDownTestSuite() {
        delete api;
        delete service;
        api = nullptr;
        service = nullptr;
    }
    void SetUp() override { ASSERT_GT(api->port(), 0) << "the web API never listened"; }

    static zelvotest::RestartableService* service;
    static WebClient* api;
};

zelvotest::RestartableService* StoredBoundsService::service = nullptr;
WebClient* StoredBoundsService::api = nullptr;

// The health settings as the service must hold them, kept beside it: the
// saved text is this document written compactly (only integers, ASCII
// strings and arrays are stored, which both writers write alike).
class SettingsModel {
public:
    const Json& document() const { return m_document; }
    size_t savedBytes() const { return m_document.dump().size(); }
    size_t users() const { return m_document.size(); }
    void setRecord(const std::string& user, const Json& record) { m_document[user] = record; }
    // Where a route stores a sent value in `user`'s record.
    Json& slot(const std::string& user, const SRouteKeeps& keeps) {
        Json& record = m_document[user];
        if (keeps.level == HttpApiHealth::kRecordLevel) return record;
        if (keeps.level == HttpApiHealth::kRecordKeyLevel) return record[keeps.keys.front()];
        return record[keeps.list][0][keeps.keys.front()];
    }

private:
    Json m_document = Json::object();
};

// How a route that saves is sent a value and seeded with a record to take
// it; false for a route this table cannot build, which fails the walk.
bool knownShape(const SRouteKeeps& keeps) {
    if (keeps.keys.empty()) return false;
    if (keeps.level == HttpApiHealth::kRecordLevel) return keeps.keys == std::vector<std::string>{"data"};
    if (keeps.level == HttpApiHealth::kRecordKeyLevel) return keeps.list.empty();
    return keeps.level == HttpApiHealth::kSignalKeyLevel && !keeps.list.empty() && !keeps.selectors.empty();
}

Json seedRecord(const SRouteKeeps& keeps, const Json& seed) {
    if (keeps.level == HttpApiHealth::kRecordKeyLevel) return Json{{keeps.keys.front(), seed}};
    Json element = Json::object();
    for (size_t i = 0; i < keeps.selectors.size(); ++i) element[keeps.selectors[i]] = int(i + 1);
    element[keeps.keys.front()] = seed;
    return Json{{keeps.list, Json::array({element})}};
}

Json bodyWith(const SRouteKeeps& keeps, const std::string& user, const Json& value) {
    Json body = {{"userID", user}};
    for (size_t i = 0; i < keeps.selectors.size(); ++i) body[keeps.selectors[i]] = int(i + 1);
    body[keeps.keys.front()] = value;
    return body;
}

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(id));
    return text;
}

}  // namespace

// The case the bound was found with: a value one level too deep for the
// loader of the document it is stored in is refused, and a restart brings
// every user's settings back, the writer's too.
TEST_F(StoredBoundsService, AValueTooDeepForTheLoaderIsRefusedAndEveryUserComesBack) {
    const Json a = {{"rcv_mails", Json::array({"a@zelvo.test"})}, {"is_fan_alert", true}};
    const Json b = {{"is_screen_black_alert", false}, {"send_port", 25}};
    ASSERT_EQ(api->status("/monitor/health/setSettings", Json{{"userID", "deep-a"}, {"data", a}}.dump()), 200);
    ASSERT_EQ(api->status("/monitor/health/setSettings", Json{{"userID", "deep-b"}, {"data", b}}.dump()), 200);

    // The body nests 64 deep, within the body's bound; stored, 65.
    const Json tooDeep = {{"userID", "deep-a"}, {"rcv_mails", nestedArrays(monitor::kMaxJsonDepth - 1)}};
    ASSERT_EQ(nestingOf(tooDeep), monitor::kMaxJsonDepth);
    auto res = api->post("/monitor/health/setReceiverMails", tooDeep.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_NE(res->body.find("rcv_mails nests 63 levels deep, at most 62"), std::string::npos) << res->body;
    EXPECT_EQ(api->answered("deep-a"), a);

    // One level less is the deepest the loader takes: kept.
    Json deepest = a;
    deepest["rcv_mails"] = nestedArrays(monitor::kMaxJsonDepth - 2);
    res = api->post("/monitor/health/setReceiverMails",
               Json{{"userID", "deep-a"}, {"rcv_mails", deepest["rcv_mails"]}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    ASSERT_TRUE(api->restart()) << service->output();
    EXPECT_EQ(api->answered("deep-a"), deepest);
    EXPECT_EQ(api->answered("deep-b"), b);
}

// A saved record deeper than the loader takes (a package from a writer
// without the bound, edited here into the one the service saved) costs that
// record alone: the others load, and a line names the one left out.
TEST_F(StoredBoundsService, ARecordTheLoaderCannotTakeIsLeftOutAlone) {
    const Json kept = {{"is_fan_alert", true}};
    const size_t mark = service->mark();
    ASSERT_EQ(api->status("/monitor/health/setSettings", Json{{"userID", "left-1"}, {"data", kept}}.dump()), 200);
    ASSERT_EQ(api->status("/monitor/health/setSettings", Json{{"userID", "left-2"}, {"data", {{"n", 1}}}}.dump()), 200);
    ASSERT_EQ(api->status("/monitor/health/setSettings", Json{{"userID", "left-3"}, {"data", kept}}.dump()), 200);
    ASSERT_TRUE(service->waitForOutputSince(mark, kSavedLine));
    ASSERT_EQ(service->stop(), 0);

    const std::string package = zelvotest::newestParamPackage(service->at(kSaveDir));
    ASSERT_FALSE(package.empty());
    const std::string tree = service->root().path() + "/edited";
    std::string text = zelvotest::paramPackageFile(package, "monitorParam", tree);
    Json settings = Json::parse(text);
    ASSERT_TRUE(settings.contains("left-2")) << text;
    settings["left-2"] = {{"n", nestedArrays(monitor::kMaxJsonDepth - 1)}};  // 65 deep in the document
    const auto edited = std::find_if(std::filesystem::recursive_directory_iterator(tree), {}, [](const auto& entry) {
        return entry.path().filename().string().rfind("monitorParam", 0) == 0;
    });
    ASSERT_NE(edited, std::filesystem::recursive_directory_iterator());
    zelvotest::writeFile(edited->path().string(), settings.dump());
    ASSERT_TRUE(zelvotest::sealPackageTree(tree));
    zelvo::removeRegularFile(package);
    ASSERT_TRUE(CZipHelper().zipFolder(tree, package));

    ASSERT_TRUE(api->start()) << service->output();
    EXPECT_EQ(api->answered("left-1"), kept);
    EXPECT_EQ(api->answered("left-3"), kept);
    EXPECT_EQ(api->answered("left-2"), Json::object());
    EXPECT_NE(service->output().find("HttpApiHealth: the settings of user \"left-2\" nest deeper than 64 levels: not "
                                     "loaded"),
              std::string::npos);
}

// The table: every route of the route-id table, each at its bounds and one
// past them, then a restart. A route no API object says anything of, or
// one that saves in a way this walk cannot build, fails it.
TEST(WebRouteBounds, EveryRouteKeepsWhatItAnsweredAndNothingItRefusedAcrossARestart) {
    zelvotest::RestartableService service;
    WebClient api(service);
    ASSERT_TRUE(api.start()) << service.output();
    const std::map<int32_t, SDeclaredRoute> routes = declaredRoutes();
    std::vector<std::pair<int32_t, SRouteKeeps>> saving;
    for (const auto& [id, path] : IHttpApiBase::routeTable()) {
        auto route = routes.find(id);
        if (route == routes.end()) {
            ADD_FAILURE() << path << " (0x" << hexId(id) << ") is in the route table, but no API object says what it "
                          << "keeps: register it with its SRouteKeeps";
            continue;
        }
        const SRouteKeeps& keeps = route->second.keeps;
        if (keeps.kind == SRouteKeeps::Kind::Saved) {
            if (knownShape(keeps)) {
                saving.emplace_back(id, keeps);
            } else {
                ADD_FAILURE() << path << " saves at level " << keeps.level << " in a way this table cannot build: "
                              << "teach knownShape(), seedRecord() and SettingsModel::slot() its shape";
            }
        }
    }
    for (const auto& [id, route] : routes)
        EXPECT_TRUE(IHttpApiBase::routeTable().count(id)) << "0x" << hexId(id) << " is registered but in no table";
    ASSERT_FALSE(saving.empty());
    SettingsModel model;

    // Every route's body at the server's bounds and one past them: 64 KiB
    // and 64 levels are taken (by a user with no settings, so nothing is
    // stored), one byte or one level more refused.
    const std::string nobody = "bounds-nobody";
    const Json plain = {{"userID", nobody}, {"isCheck", false}};
    for (const auto& [id, path] : IHttpApiBase::routeTable()) {
        SCOPED_TRACE(path);
        auto route = routes.find(id);
        if (route == routes.end()) continue;
        if (route->second.get) {
            auto res = api.get(path);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            continue;
        }
        EXPECT_EQ(api.status(path, bodyOfBytes(plain, CHttpServerThread::kMaxBodyBytes)), 200);
        EXPECT_EQ(api.status(path, bodyOfBytes(plain, CHttpServerThread::kMaxBodyBytes + 1)), 413);
        Json deep = plain;
        deep["pad"] = nestedArrays(monitor::kMaxJsonDepth - 1);
        EXPECT_EQ(api.status(path, deep.dump()), 200);
        deep["pad"] = nestedArrays(monitor::kMaxJsonDepth);
        EXPECT_EQ(api.status(path, deep.dump()), 405);
    }

    // Each saving route gets two users: one for the nesting, one for the bytes.
    auto nestUser = [](int32_t id) { return "bounds-" + hexId(id) + "-nest"; };
    auto bytesUser = [](int32_t id) { return "bounds-" + hexId(id) + "-bytes"; };
    auto setRecord = [&](const std::string& user, const Json& record) {
        ASSERT_EQ(api.status("/monitor/health/setSettings", Json{{"userID", user}, {"data", record}}.dump()), 200)
            << user;
        model.setRecord(user, record);
    };
    const Json emptyPad = {{"pad", ""}};
    for (const auto& [id, keeps] : saving) {
        const bool record = keeps.level == HttpApiHealth::kRecordLevel;
        setRecord(nestUser(id), record ? Json::object() : seedRecord(keeps, Json::array()));
        setRecord(bytesUser(id), record ? emptyPad : seedRecord(keeps, ""));
    }
    // Fillers bring the saved text to its bound in steps a body can carry.
    constexpr size_t kFillers = 5;
    constexpr size_t kFillerMost = 60000;
    static_assert(kFillers * kFillerMost > HttpApiHealth::kMaxSavedBytes);
    std::vector<size_t> pads(kFillers, 0);
    auto filler = [](size_t i) { return "bounds-fill-" + std::to_string(i); };
    for (size_t i = 0; i < kFillers; ++i) setRecord(filler(i), emptyPad);
    // The fillers' pads changed so that the saved text is `target` bytes:
    // those that shrink first, so that no step passes the bound.
    auto fillTo = [&](size_t target) {
        size_t total = 0;
        for (size_t pad : pads) total += pad;
        ASSERT_GE(total + target, model.savedBytes());
        size_t left = total + target - model.savedBytes();
        std::vector<size_t> wanted(kFillers);
        for (size_t i = 0; i < kFillers; ++i) {
            wanted[i] = std::min(left, kFillerMost);
            left -= wanted[i];
        }
        ASSERT_EQ(left, 0u) << "the fillers cannot make up " << target << " bytes";
        for (bool shrinking : {true, false}) {
            for (size_t i = 0; i < kFillers; ++i) {
                if (wanted[i] == pads[i] || (wanted[i] < pads[i]) != shrinking) continue;
                setRecord(filler(i), Json{{"pad", std::string(wanted[i], 'f')}});
                pads[i] = wanted[i];
            }
        }
        ASSERT_EQ(model.savedBytes(), target);
    };

    for (const auto& [id, keeps] : saving) {
        const std::string& path = IHttpApiBase::routeTable().at(id);
        SCOPED_TRACE(path);
        const bool record = keeps.level == HttpApiHealth::kRecordLevel;
        auto bodyOf = [&, keeps = keeps](const std::string& user, const Json& value) {
            return record ? Json{{"userID", user}, {"data", value}} : bodyWith(keeps, user, value);
        };
        auto valueOfNesting = [&](unsigned nesting) {
            return record ? Json{{"k", nestedArrays(nesting - 1)}} : nestedArrays(nesting);
        };

        // Nested as deep as the saved document may hold it, and one level more.
        const unsigned most = HttpApiHealth::maxValueNesting(keeps.level);
        const std::string user = nestUser(id);
        Json value = valueOfNesting(most);
        ASSERT_EQ(nestingOf(value), most);
        EXPECT_EQ(api.status(path, bodyOf(user, value).dump()), 200);
        model.slot(user, keeps) = value;
        const Json past = bodyOf(user, valueOfNesting(most + 1));
        // Past the body's own bound the parse refuses it first.
        EXPECT_EQ(api.status(path, past.dump()), nestingOf(past) > monitor::kMaxJsonDepth ? 405 : 413);
        EXPECT_EQ(api.answered(user), model.document()[user]);
    }

    // The users: the route that makes records takes the last one there is
    // room for and refuses the next.
    for (const auto& [id, keeps] : saving) {
        if (keeps.level != HttpApiHealth::kRecordLevel) continue;
        const std::string& path = IHttpApiBase::routeTable().at(id);
        SCOPED_TRACE(path);
        for (size_t i = 0; model.users() + 1 < HttpApiHealth::kMaxUsers; ++i)
            setRecord("bounds-user-" + std::to_string(i), Json::object());
        const std::string last = "bounds-user-last";
        if (model.users() < HttpApiHealth::kMaxUsers) {
            EXPECT_EQ(api.status(path, Json{{"userID", last}, {"data", Json::object()}}.dump()), 200);
            model.setRecord(last, Json::object());
        }
        EXPECT_EQ(api.status(path, Json{{"userID", "bounds-user-past"}, {"data", Json::object()}}.dump()), 413);
        EXPECT_EQ(api.answered("bounds-user-past"), Json::object());
    }

    // The saved text's bytes: each route's value makes it exactly as long as
    // it may be; one byte more is refused.
    constexpr size_t kValueBytes = 100;
    for (const auto& [id, keeps] : saving) {
        const std::string& path = IHttpApiBase::routeTable().at(id);
        SCOPED_TRACE(path);
        const bool record = keeps.level == HttpApiHealth::kRecordLevel;
        const std::string user = bytesUser(id);
        auto valueOf = [&](size_t bytes) {
            const std::string text(bytes, 'v');
            return record ? Json{{"pad", text}} : Json(text);
        };
        ASSERT_NO_FATAL_FAILURE(fillTo(HttpApiHealth::kMaxSavedBytes - kValueBytes));
        const Json body = record ? Json{{"userID", user}, {"data", valueOf(kValueBytes)}}
                                 : bodyWith(keeps, user, valueOf(kValueBytes));
        EXPECT_EQ(api.status(path, body.dump()), 200);
        model.slot(user, keeps) = valueOf(kValueBytes);
        EXPECT_EQ(model.savedBytes(), HttpApiHealth::kMaxSavedBytes);
        const Json past = record ? Json{{"userID", user}, {"data", valueOf(kValueBytes + 1)}}
                                 : bodyWith(keeps, user, valueOf(kValueBytes + 1));
        EXPECT_EQ(api.status(path, past.dump()), 413);
        EXPECT_EQ(api.answered(user), model.document()[user]);
    }

    // What was answered 200 is saved, and comes back whole after a restart;
    // nothing refused is there.
    const std::string expected = model.document().dump();
    EXPECT_EQ(api.savedSettings(expected), expected);
    ASSERT_TRUE(api.restart()) << service.output();
    for (const auto& [user, record] : model.document().items()) EXPECT_EQ(api.answered(user), record) << user;
    for (const char* absent : {"bounds-nobody", "bounds-user-past"}) EXPECT_EQ(api.answered(absent), Json::object());
    EXPECT_EQ(api.savedSettings(expected), expected);
}
