/*
 * Holds the shared route-id table and the helpers that route handlers use to read a JSON body and
 * write a reply. A handler typically parses the body, refuses the request when that fails, and
 * otherwise builds a text and hands it to reply.
 */
#include "web/IHttpApiBase.h"

#include <cmath>
#include <cstring>

#include "monitor/BoundedJson.h"

namespace {

// The ids are hex literals counted in decimal style: 0x80209 is followed by 0x80210, so 0x8020A to
// 0x8020F have no path.
std::map<int32_t, std::string> makeRouteTable() {
    return {
        {0x80100, "/monitor/receiver/infos"},
        {0x80101, "/monitor/receiver/model"},
        {0x80102, "/monitor/device/memory"},
        {0x80103, "/monitor/check/device/memory"},
        {0x80104, "/monitor/device/disk"},
        {0x80105, "/monitor/check/device/disk"},
        {0x80106, "/monitor/device/cpu"},
        {0x80107, "/monitor/check/device/cpu"},
        {0x80108, "/monitor/device/temperature"},
        {0x80109, "/monitor/check/device/temperature"},
        {0x80200, "/monitor/health/setSettings"},
        {0x80201, "/monitor/health/settings"},
        {0x80202, "/monitor/health/setBInputAlert"},
        {0x80203, "/monitor/health/setInputSignalInfo"},
        {0x80204, "/monitor/health/setScreenFreeze"},
        {0x80205, "/monitor/health/setScreenBlack"},
        {0x80206, "/monitor/health/setScreenLightisZero"},
        {0x80207, "/monitor/health/setRcvCableErrorRate"},
        {0x80208, "/monitor/health/setBAlwaysDisplay"},
        {0x80209, "/monitor/health/setRcvConnectLayout"},
        {0x80210, "/monitor/health/setRcvTemperatureInfo"},
        {0x80211, "/monitor/health/setRcvHumidity"},
        {0x80212, "/monitor/health/setRcvVoltage"},
        {0x80213, "/monitor/health/setRcvPSU"},
        {0x80214, "/monitor/health/setRcvFan"},
        {0x80215, "/monitor/health/setBEmailNotify"},
        {0x80216, "/monitor/health/setBRecoveryNotify"},
        {0x80217, "/monior/health/setSenderMail"},
        {0x80218, "/monitor/health/setReceiverMails"},
        {0x80219, "/monitor/health/sendTestEmail"},
    };
}

}  // namespace

const std::map<int32_t, std::string>& IHttpApiBase::routeTable() {
    static const std::map<int32_t, std::string> table = makeRouteTable();
    return table;
}

// Each object copies the table, since addGet and addPost look paths up with operator[]: an unknown
// id adds an empty path to that copy, not to the shared table.
IHttpApiBase::IHttpApiBase(MonitorManager* manager) : m_routeTable(routeTable()), m_monitorManager(manager) {}

IHttpApiBase::~IHttpApiBase() = default;

bool IHttpApiBase::parseBody(const httplib::Request& req, rapidjson::Document& doc) {
    // Read as NUL-terminated text: a NUL byte ends the body. Texts that are
    // not UTF-8 would be answered back as JSON that is none.
    const char* text = req.body.c_str();
    // The body {"a":1} followed by a NUL and more bytes is parsed as {"a":1} alone.
    return monitor::parseBoundedJson<rapidjson::kParseValidateEncodingFlag>(doc, text, std::strlen(text)) &&
           doc.IsObject();
}

int32_t IHttpApiBase::readInt(const rapidjson::Document& doc, const char* key) {
    auto it = doc.FindMember(key);
    // 2147483648 and 1.0 also fail IsInt and read as 0, so a caller can't tell them from a sent 0.
    if (it == doc.MemberEnd() || !it->value.IsInt()) return 0;
    return it->value.GetInt();
}

void IHttpApiBase::refuse(httplib::Response& res) {
    res.status = 405;
    res.body.clear();
}

void IHttpApiBase::reply(httplib::Response& res, const std::string& text) {
    res.set_content(text, kContentType);
    res.status = 200;
}

void IHttpApiBase::writeFloat(HttpJsonWriter& writer, float value) {
    // RapidJSON's writer rejects NaN and infinity by default, which would leave a key already
    // written without a value.
    if (std::isfinite(value)) {
        writer.Double(static_cast<double>(value));
    } else {
        writer.Null();
    }
}

void IHttpApiBase::startSuccessReply(HttpJsonWriter& writer) {
    // The object is left open: the caller adds its own members and then calls EndObject.
    writer.StartObject();
    writer.Key("ret");
    writer.Uint(0);
    writer.Key("message");
    writer.String("success");
}
