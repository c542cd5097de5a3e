#pragma once
// The web interface's per-user health-alarm settings: one JSON document of
// settings records keyed by the user's id, its 20 POST routes, its load from
// the parameter files ("MonitorInfoLoadParams") and its save after each
// change ("MonitorInfoSaveParams", to the parameter save thread). The
// service keeps, answers and saves the records; it does not evaluate them.
//
// A route changes a stored key only when the record holds it and the request
// sends a value of the same kind. The stored "email_password" is never
// answered: replies show kPasswordMask in its place, and that mask sent back
// means "unchanged". At most kMaxUsers records, kMaxSavedBytes of saved text
// and kMaxDocumentDepth levels of nesting: a change beyond any gets 413 and
// changes nothing, so whatever a route takes its loader takes back. A loaded
// record nested deeper than the loader takes is left out alone, logged.
//
// The saved text is made once per change and shared along the save path; a
// request that changes nothing saves the text made last, so a repeated
// request costs its own bytes, not the document's.
//
// A test mail is sent on a thread of its own (at most one per user at a time,
// a second answered busy) and answers its request when done.
//
// Thread-safety: the routes run on the HTTP worker threads and the load on
// the message thread; one mutex is held by each from its lookup to its save
// and reply, so saves leave in the order of the changes.
#include <rapidjson/document.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "core/SharedText.h"
#include "monitor/BoundedJson.h"
#include "monitor/MonitorMessage.h"
#include "web/HealthTestEmail.h"
#include "web/IHttpApiBase.h"

class HttpApiHealth : public IHttpApiBase {
public:
    // Values own their memory: a replaced record is freed at once.
    using HealthDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
    using HealthValue = rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::CrtAllocator>;

    static constexpr const char* kPasswordMask = "********";
    static constexpr size_t kMaxUsers = 64;
    static constexpr size_t kMaxSavedBytes = MonitorMessage::tagMonitorParams::kMaxBytes;
    // The saved document nests at most as deep as its loader takes: the root
    // object is level 1, the records level 2. A route storing a sent value at
    // level L takes one nested at most maxValueNesting(L) deep (a scalar is 0,
    // [] 1) and answers a deeper one 413: setSettings a record (level 2: 63,
    // all a body can hold), the key routes a record's member (level 3: 62),
    // setInputSignalInfo a member of an "InputSignals" element (level 5: 60).
    static constexpr unsigned kMaxDocumentDepth = monitor::kMaxJsonDepth;
    static constexpr unsigned kRecordLevel = 2;
    static constexpr unsigned kRecordKeyLevel = 3;
    static constexpr unsigned kSignalKeyLevel = 5;
    static constexpr unsigned maxValueNesting(unsigned level) { return kMaxDocumentDepth + 1 - level; }

    using KeyRouteHandler = void (HttpApiHealth::*)(const httplib::Request&, httplib::Response&);

    explicit HttpApiHealth(MonitorManager* manager);
    ~HttpApiHealth() override;

    // Replaces the document with a loaded text (loadFlag 1, a JSON object).
    void onLoadParams(MonitorMessage::tagMonitorParams params);

    // The reply text for one user: {"code":20000,"message":"success","data":...}
    // (the test mail answers its own code and message).
    std::string makeUserReply(const std::string& userId, int code = 20000,
                              const std::string& message = "success") const;
    // The whole document as the compact saved text; `nesting`, when given,
    // gets how deep it nests.
    std::string savedText(unsigned* nesting = nullptr) const;

    void setSettings(const httplib::Request& req, httplib::Response& res);
    void getSettings(const httplib::Request& req, httplib::Response& res);
    void setBInputAlert(const httplib::Request& req, httplib::Response& res);
    void setInputSignalInfo(const httplib::Request& req, httplib::Response& res);
    void setScreenFreeze(const httplib::Request& req, httplib::Response& res);
    void setScreenBlack(const httplib::Request& req, httplib::Response& res);
    void setScreenLightisZero(const httplib::Request& req, httplib::Response& res);
    void setRcvCableErrorRate(const httplib::Request& req, httplib::Response& res);
    void setBAlwaysDisplay(const httplib::Request& req, httplib::Response& res);
    void setRcvConnectLayout(const httplib::Request& req, httplib::Response& res);
    void setRcvTemperatureInfo(const httplib::Request& req, httplib::Response& res);
    void setRcvHumidity(const httplib::Request& req, httplib::Response& res);
    void setRcvVoltage(const httplib::Request& req, httplib::Response& res);
    void setRcvPSU(const httplib::Request& req, httplib::Response& res);
    void setRcvFan(const httplib::Request& req, httplib::Response& res);
    void setBEmailNotify(const httplib::Request& req, httplib::Response& res);
    void setBRecoveryNotify(const httplib::Request& req, httplib::Response& res);
    void setSenderMail(const httplib::Request& req, httplib::Response& res);
    void setReceiverMails(const httplib::Request& req, httplib::Response& res);
    void sendTestEmail(const httplib::Request& req, httplib::Response& res);

    // The same-kind rule: the record's `key` takes the body's value only when
    // both hold the key with values of one kind (boolean, 32-bit integer,
    // string cut at a NUL, array, object). True when the stored value changed.
    static bool copyMember(const rapidjson::Value& body, HealthValue& record, const char* key,
                           HealthValue::AllocatorType& allocator);

private:
    // The parsed body and its user id; false (and 405) when unusable.
    static bool readRequest(const httplib::Request& req, httplib::Response& res, rapidjson::Document& body,
                            std::string& userId);
    // The user's record, or null when absent or not an object. Under the mutex.
    HealthValue* findRecord(const std::string& userId);
    const HealthValue* findRecord(const std::string& userId) const;
    // One of the sixteen key routes, named by its handler.
    void keyRoute(const httplib::Request& req, httplib::Response& res, KeyRouteHandler handler);
    // True, with 413 and a message, when the body sends one of the route's
    // keys nested deeper than the route may store it.
    bool refuseTooDeep(const rapidjson::Value& body, int32_t routeId, httplib::Response& res) const;
    // Saves the document's text when within the cap and returns true, else
    // false and nothing saved. The text is made anew only when `changed` (or
    // none is current); otherwise the one saved last goes again. Under the mutex.
    bool saveWithinCap(bool changed);
    void answer(httplib::Response& res, const std::string& userId) const;
    static void refuseTooLarge(httplib::Response& res);

    HealthDocument m_document;
    SharedText m_savedText;     // the document's text as saved last
    bool m_textCurrent = false;  // m_savedText is the document's text
    mutable std::mutex m_mutex;
    web::CTestEmailJobs m_testMails;
};
