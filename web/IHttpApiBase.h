#pragma once
// Base of the web API objects: each keeps its own GET and POST routes, by
// paths taken from one process-wide route-id table, and the helpers every
// route handler shares: the strict body parse, the 405 refusal and the
// compact JSON reply.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "monitor/IMonitorHttpApi.h"

class MonitorManager;

using HttpJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// What a route keeps of what a request sends, declared with the route: the
// doors whose bounds the tests walk, every route of the route-id table.
struct SRouteKeeps {
    enum class Kind : uint8_t {
        Nothing,  // reads only
        Memory,   // the body, in memory until the service stops
        Saved,    // members of the body, into a saved document
    };
    Kind kind = Kind::Nothing;
    // Saved: the level of the document at which the route stores a sent
    // member's value (the document's root object is level 1).
    unsigned level = 0;
    std::vector<std::string> keys;  // Saved: the members of the body it stores
    // Saved into an element of this array of the record: the first element
    // whose `selectors` equal the body's.
    std::string list;
    std::vector<std::string> selectors;
};

class IHttpApiBase : public IMonitorHttpApi {
public:
    static constexpr const char* kContentType = "appliation/json;charset=UTF-8";

    explicit IHttpApiBase(MonitorManager* manager);
    ~IHttpApiBase() override;
    IHttpApiBase(const IHttpApiBase&) = delete;
    IHttpApiBase& operator=(const IHttpApiBase&) = delete;

    const HttpApiMap& getApis() const override { return m_getApis; }
    const HttpApiMap& postApis() const override { return m_postApis; }

    // The process-wide table of route id -> path, built once.
    static const std::map<int32_t, std::string>& routeTable();
    // What each of this object's routes keeps, by route id.
    const std::map<int32_t, SRouteKeeps>& routeKeeps() const { return m_keeps; }

    // The body as one JSON object. Anything else (empty, trailing text,
    // null, an array, a scalar, text that is not UTF-8) is refused.
    static bool parseBody(const httplib::Request& req, rapidjson::Document& doc);
    // A top-level integer member as signed 32-bit; 0 when missing or not one.
    static int32_t readInt(const rapidjson::Document& doc, const char* key);
    // Status 405, no body, no content type.
    static void refuse(httplib::Response& res);
    // Status 200 and the reply text.
    static void reply(httplib::Response& res, const std::string& text);
    // A float widened to double; null when it is no finite number.
    static void writeFloat(HttpJsonWriter& writer, float value);
    static void writeInt(HttpJsonWriter& writer, const char* key, int32_t value) {
        writer.Key(key);
        writer.Int(value);
    }
    static void writeInt64(HttpJsonWriter& writer, const char* key, int64_t value) {
        writer.Key(key);
        writer.Int64(value);
    }
    // Opens the reply object with "ret":0,"message":"success".
    static void startSuccessReply(HttpJsonWriter& writer);

protected:
    template <class Api>
    void addGet(int32_t routeId, void (Api::*handler)(const httplib::Request&, httplib::Response&)) {
        m_getApis[m_routeTable[routeId]] = bind(handler);
        m_keeps[routeId] = {};
    }
    template <class Api>
    void addPost(int32_t routeId, void (Api::*handler)(const httplib::Request&, httplib::Response&),
                 SRouteKeeps keeps) {
        m_postApis[m_routeTable[routeId]] = bind(handler);
        m_keeps[routeId] = std::move(keeps);
    }

    std::map<int32_t, std::string> m_routeTable;
    MonitorManager* m_monitorManager;
    HttpApiMap m_getApis;
    HttpApiMap m_postApis;
    std::map<int32_t, SRouteKeeps> m_keeps;

private:
    template <class Api>
    HttpHandler bind(void (Api::*handler)(const httplib::Request&, httplib::Response&)) {
        Api* self = static_cast<Api*>(this);
        return [self, handler](const httplib::Request& req, httplib::Response& res) { (self->*handler)(req, res); };
    }
};
