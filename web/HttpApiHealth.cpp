/*
 * Keeps the health settings of all users in one JSON document, one member per user id, and serves
 * the routes that read, replace and edit them. The document comes in through onLoadParams and goes
 * out through saveWithinCap, which publishes its whole text. An editing handler parses and
 * measures the body first, then holds m_mutex over the change, the save and the reply, and puts
 * the old values back if the save is refused. The single-purpose setters share keyRoute, driven by
 * the keyRoutes table. A test mail copies what it needs under the lock and is sent without it.
 */
#include "web/HttpApiHealth.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include "core/ApplicationParts.h"
#include "core/LogRateLimit.h"
#include "core/MessageTopics.h"
#include "core/ModelLock.h"
#include "core/SelfMessager.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/StorageBudget.h"
#include "monitor/BoundedJson.h"
#include "web/CommManager.h"
#include "web/HealthTestEmail.h"

namespace {

constexpr const char* kPasswordKey = "email_password";

std::string loadTopic() { return getMessageTopic(EMessageTopic_MonitorInfoLoadParams); }

// Names are compared by length and bytes. The length test comes first, so memcmp stays within both
// texts.
bool isPasswordKey(const char* name, rapidjson::SizeType length) {
    return length == std::strlen(kPasswordKey) && std::memcmp(name, kPasswordKey, length) == 0;
}

template <class Value>
bool isPasswordMask(const Value& value) {
    // strcmp stops at the first null byte; the length test then rejects a mask that is followed by
    // a null and more text.
    return value.IsString() && std::strcmp(value.GetString(), HttpApiHealth::kPasswordMask) == 0 &&
           value.GetStringLength() == std::strlen(HttpApiHealth::kPasswordMask);
}

// A record as answered: every member as stored, the password masked.
template <class Writer>
void writeAnsweredRecord(Writer& writer, const HttpApiHealth::HealthValue* record) {
    writer.StartObject();
    // A null record is written as {}, which is what a client sees for an unknown user.
    if (record) {
        for (const auto& member : record->GetObject()) {
            writer.Key(member.name.GetString(), member.name.GetStringLength(), true);
            if (isPasswordKey(member.name.GetString(), member.name.GetStringLength())) {
                // An empty password is shown as empty, so a client can tell that none is set. Any
                // other value, a non-string included, shows as the mask.
                const bool empty = member.value.IsString() && member.value.GetStringLength() == 0;
                writer.String(empty ? "" : HttpApiHealth::kPasswordMask);
            } else {
                member.value.Accept(writer);
            }
        }
    }
    writer.EndObject();
}

// An integer in the sense of the copy rule, read into `out`.
template <class Value>
bool readRuleInt(const Value& object, const char* key, bool absentIsZero, int32_t& out) {
    // An absent key sets `out` to 0 and counts as read only with `absentIsZero`. A value such as
    // 3.0, "3" or 3000000000 is not an int here and fails, leaving `out` alone.
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) {
        out = 0;
        return absentIsZero;
    }
    if (!it->value.IsInt()) return false;
    out = it->value.GetInt();
    return true;
}

// The key routes and the keys each copies, in the order applied.
struct SKeyRoute {
    // The handler is both the function bound to the route and the key by which keyRoute finds the
    // row again, so no two rows may share one.
    int32_t id;
    HttpApiHealth::KeyRouteHandler handler;
    std::vector<std::string> keys;
};

const std::vector<SKeyRoute>& keyRoutes() {
    // Built on the first call and unchanged afterwards, so handlers on several threads can read it
    // without a lock. A new key route needs a row here and a handler that passes itself to
    // keyRoute.
    static const std::vector<SKeyRoute> rows = {
        {0x80202, &HttpApiHealth::setBInputAlert, {"is_video_input_alert"}},
        {0x80204, &HttpApiHealth::setScreenFreeze, {"is_screen_freeze_alert"}},
        {0x80205, &HttpApiHealth::setScreenBlack, {"is_screen_black_alert"}},
        {0x80206, &HttpApiHealth::setScreenLightisZero, {"is_screen_light_zero_alert"}},
        {0x80207, &HttpApiHealth::setRcvCableErrorRate, {"is_network_cable_alert"}},
        {0x80208, &HttpApiHealth::setBAlwaysDisplay, {"is_alwaysdisplay_alert"}},
        {0x80209, &HttpApiHealth::setRcvConnectLayout, {"is_connect_layout_alert"}},
        {0x80210, &HttpApiHealth::setRcvTemperatureInfo, {"is_rcv_temperature_alert", "rcv_temperature_limit"}},
        {0x80211, &HttpApiHealth::setRcvHumidity, {"is_rcv_humidity_alert", "rcv_humidity_limit"}},
        {0x80212, &HttpApiHealth::setRcvVoltage,
         {"is_voltage1_alert", "voltage1_min", "voltage1_max", "is_voltage2_alert", "voltage2_min", "voltage2_max"}},
        {0x80213, &HttpApiHealth::setRcvPSU, {"is_power1_alert", "is_power2_alert"}},
        {0x80214, &HttpApiHealth::setRcvFan, {"is_fan_alert"}},
        {0x80215, &HttpApiHealth::setBEmailNotify, {"is_email_notify", "continue_time_warn"}},
        {0x80216, &HttpApiHealth::setBRecoveryNotify, {"is_recovery_notify"}},
        {0x80217, &HttpApiHealth::setSenderMail,
         {"email_address", "email_password", "smtp_server", "is_ssl_on", "send_port"}},
        {0x80218, &HttpApiHealth::setReceiverMails, {"rcv_mails"}},
    };
    return rows;
}

// These two ids are named because their handlers use them again to look up the route's keys in
// m_keeps.
constexpr int32_t kSetSettingsRoute = 0x80200;
constexpr int32_t kInputSignalRoute = 0x80203;

// A user id as a log line may show it: printable ASCII, at most 64 bytes.
std::string loggedUserId(const std::string& id) {
    std::string shown;
    for (size_t i = 0; i < id.size() && i < 64; ++i) {
        const char c = id[i];
        shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    if (id.size() > 64) shown += "...";
    return shown;
}

// Writer output straight into a string: the saved text is made in place,
// never copied out of a buffer.
struct StringOutput {
    using Ch = char;
    // A reference, so the string must outlive the writer. Ch, Put and Flush are what rapidjson
    // asks of an output stream.
    std::string& text;
    void Put(char c) { text.push_back(c); }
    void Flush() {}
};

// Hands a value's events on to a writer and notes how deep they nest.
template <class Writer>
struct NestingWriter {
    Writer& writer;
    // `depth` counts the containers open now and `deepest` the most open at once: {"u":{"a":[1]}}
    // gives 3, and scalars add nothing.
    unsigned depth = 0;
    unsigned deepest = 0;

    bool Null() { return writer.Null(); }
    bool Bool(bool b) { return writer.Bool(b); }
    bool Int(int i) { return writer.Int(i); }
    bool Uint(unsigned u) { return writer.Uint(u); }
    bool Int64(int64_t i) { return writer.Int64(i); }
    bool Uint64(uint64_t u) { return writer.Uint64(u); }
    bool Double(double d) { return writer.Double(d); }
    bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
        return writer.RawNumber(str, length, copy);
    }
    bool String(const char* str, rapidjson::SizeType length, bool copy) { return writer.String(str, length, copy); }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) { return writer.Key(str, length, copy); }
    bool StartObject() {
        // The increment comes before the comparison, so a container counts itself and even an
        // empty object has depth 1.
        deepest = std::max(deepest, ++depth);
        return writer.StartObject();
    }
    bool EndObject(rapidjson::SizeType count) {
        --depth;
        return writer.EndObject(count);
    }
    bool StartArray() {
        deepest = std::max(deepest, ++depth);
        return writer.StartArray();
    }
    bool EndArray(rapidjson::SizeType count) {
        --depth;
        return writer.EndArray(count);
    }
};

// Whether two values write the same text: linear in their sizes (a deep
// compare of objects is quadratic in their members).
template <class A, class B>
bool sameText(const A& a, const B& b) {
    // Member order matters to this test: {"a":1,"b":2} and {"b":2,"a":1} count as different. For
    // the callers that only means treating the value as changed.
    rapidjson::StringBuffer left;
    rapidjson::StringBuffer right;
    HttpJsonWriter leftWriter(left);
    HttpJsonWriter rightWriter(right);
    a.Accept(leftWriter);
    b.Accept(rightWriter);
    return left.GetSize() == right.GetSize() && std::memcmp(left.GetString(), right.GetString(), left.GetSize()) == 0;
}

}  // namespace

HttpApiHealth::HttpApiHealth(MonitorManager* manager) : IHttpApiBase(manager) {
    // A new rapidjson document is null, while FindMember and MemberCount need an object. Requests
    // that come before the first load therefore find an empty set of users.
    m_document.SetObject();
    // The destructor unsubscribes with the same 1, 1 and `this`; the two places have to stay in
    // step.
    SelfMessager::subscribe<MonitorMessage::tagMonitorParams>(
        loadTopic(), {1, 1, this, [this](MonitorMessage::tagMonitorParams& params) { onLoadParams(params); }});
    const SRouteKeeps readsOnly;
    addPost(kSetSettingsRoute, &HttpApiHealth::setSettings, {SRouteKeeps::Kind::Saved, kRecordLevel, {"data"}});
    addPost(0x80201, &HttpApiHealth::getSettings, readsOnly);
    // The first key list is both what refuseTooDeep measures and what the handler copies. The last
    // one names the integers that pick the element of "InputSignals".
    addPost(kInputSignalRoute, &HttpApiHealth::setInputSignalInfo,
            {SRouteKeeps::Kind::Saved,
             kSignalKeyLevel,
             {"is_input_selected", "is_expect_format", "expect_width", "expect_height", "expect_frame_rate"},
             "InputSignals",
             {"slot_number", "board_type", "signal_index"}});
    for (const SKeyRoute& route : keyRoutes())
        addPost(route.id, route.handler, {SRouteKeeps::Kind::Saved, kRecordKeyLevel, route.keys});
    addPost(0x80219, &HttpApiHealth::sendTestEmail, readsOnly);
}

HttpApiHealth::~HttpApiHealth() {
    // A mail's end reaches this object: none may still run.
    m_testMails.stop();
    // No load may arrive once the document goes.
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorParams>(loadTopic(), {1, 1, this, nullptr});
}

void HttpApiHealth::onLoadParams(MonitorMessage::tagMonitorParams params) {
    if (params.loadFlag == 0) return;
    // Parsing fills a local document without the lock: requests wait only for the swap, and a
    // failed parse leaves the current settings in place.
    HealthDocument loaded;
    std::vector<std::string> dropped;
    // Only a whole object of users replaces the document; a record nested
    // deeper than the loader takes costs that record alone.
    if (!monitor::parseBoundedMembers(loaded, params.monitorParams.c_str(), params.monitorParams.size(), dropped,
                                      kMaxDocumentDepth))
        return;
    for (const std::string& userId : dropped) {
        ZELVO_LOG_LIMITED(spdlog::level::err,
                          "HttpApiHealth: the settings of user \"{}\" nest deeper than {} levels: not loaded",
                          loggedUserId(userId), kMaxDocumentDepth);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // After the swap `loaded` holds the old document. It is declared before the lock and so is
    // destroyed after the lock is released.
    m_document.Swap(loaded);
    // m_savedText still belongs to the replaced document, so the next save has to write its text
    // anew.
    m_textCurrent = false;
}

// The result points into m_document: the caller holds m_mutex and must not keep the pointer beyond
// it. A member that is not an object counts as missing. The lookup name only borrows the bytes of
// `userId`.
const HttpApiHealth::HealthValue* HttpApiHealth::findRecord(const std::string& userId) const {
    const HealthValue name(rapidjson::StringRef(userId.data(), userId.size()));
    auto it = m_document.FindMember(name);
    if (it == m_document.MemberEnd() || !it->value.IsObject()) return nullptr;
    return &it->value;
}

HttpApiHealth::HealthValue* HttpApiHealth::findRecord(const std::string& userId) {
    // The cast is valid because this overload runs only on a non-const object.
    return const_cast<HealthValue*>(std::as_const(*this).findRecord(userId));
}

// The caller holds m_mutex. The record is looked up here, after any edit, so the reply shows the
// settings as they now stand, under "data".
std::string HttpApiHealth::makeUserReply(const std::string& userId, int code, const std::string& message) const {
    rapidjson::StringBuffer buffer;
    HttpJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("code");
    writer.Int(code);
    writer.Key("message");
    writer.String(message.data(), static_cast<rapidjson::SizeType>(message.size()), true);
    writer.Key("data");
    writeAnsweredRecord(writer, findRecord(userId));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string HttpApiHealth::savedText(unsigned* nesting) const {
    std::string text;
    // The last text is a good guess at the new size and spares repeated growth. After a load it
    // says nothing about the document, so nothing is reserved.
    text.reserve(m_textCurrent ? m_savedText.size() : 0);
    StringOutput out{text};
    rapidjson::Writer<StringOutput> writer(out);
    NestingWriter<rapidjson::Writer<StringOutput>> tracked{writer};
    m_document.Accept(tracked);
    if (nesting) *nesting = tracked.deepest;
    return text;
}

// The caller holds m_mutex and has already edited the document. On false nothing was published and
// m_savedText is untouched, so the caller must put the old values back to keep document and text
// in agreement.
bool HttpApiHealth::saveWithinCap(bool changed) {
    unsigned nesting = 0;
    // An unchanged document reuses its text. `nesting` then stays 0 and passes the depth test,
    // which that text already passed when it was first saved. After a load the text is made anew
    // even without a change.
    SharedText text = changed || !m_textCurrent ? SharedText(savedText(&nesting)) : m_savedText;
    if (text.size() > kMaxSavedBytes) return false;
    // Never a text the loader would refuse: it would take every user with it.
    if (nesting > kMaxDocumentDepth) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "HttpApiHealth: the settings would nest {} levels deep, their loader "
                          "takes {}: not saved", nesting, kMaxDocumentDepth);
        return false;
    }
    {
        // The settings are a document of every parameter package.
        zelvo::ModelLock lock(zelvo::modelMutex());
        // The model lock is taken while m_mutex is held, so code that holds the model lock must
        // not wait for m_mutex. It covers only the size query and the admission, not the
        // publishing.
        const uint64_t held = CDeviceSimulatorHelper::getInstance()->getMonitorParamTextSize();
        if (!storagebudget::admit("HttpApiHealth", {held, text.size(), 0, 0})) return false;
    }
    // Stored only after every test has passed, and before `text` is moved into the message.
    m_savedText = text;
    m_textCurrent = true;
    MonitorMessage::tagMonitorParams message;
    message.saveFlag = 1;
    message.monitorParams = std::move(text);
    // Published even when nothing changed, so a request that repeats the stored values still sends
    // a save.
    SelfMessager::publish(getMessageTopic(EMessageTopic_MonitorInfoSaveParams), message);
    return true;
}

// Overwrites a member only if both sides have it with the same kind, and never adds one. With 60
// stored, 70 is copied, while 60.5, "70" or true leave it alone. The result is true only if the
// stored value really changed.
bool HttpApiHealth::copyMember(const rapidjson::Value& body, HealthValue& record, const char* key,
                               HealthValue::AllocatorType& allocator) {
    auto from = body.FindMember(key);
    auto to = record.FindMember(key);
    if (from == body.MemberEnd() || to == record.MemberEnd()) return false;
    const rapidjson::Value& value = from->value;
    HealthValue& stored = to->value;
    if (value.IsBool() && stored.IsBool()) {
        if (stored.GetBool() == value.GetBool()) return false;
        stored.SetBool(value.GetBool());
    } else if (value.IsInt() && stored.IsInt()) {
        if (stored.GetInt() == value.GetInt()) return false;
        stored.SetInt(value.GetInt());
    } else if (value.IsString() && stored.IsString()) {
        const char* text = value.GetString();
        // The text is cut at its first null byte: "ab", a null and "cd" are stored as "ab" with
        // length 2.
        const size_t length = ::strnlen(text, value.GetStringLength());
        if (stored.GetStringLength() == length && std::memcmp(stored.GetString(), text, length) == 0) return false;
        stored.SetString(text, static_cast<rapidjson::SizeType>(length), allocator);
    } else if ((value.IsArray() && stored.IsArray()) || (value.IsObject() && stored.IsObject())) {
        if (sameText(value, stored)) return false;
        // A deep copy in the document's allocator, because the request body is gone once the
        // handler returns. A container is replaced whole, not merged.
        HealthValue copy(value, allocator);
        stored.Swap(copy);
    } else {
        return false;
    }
    return true;
}

// On false the refusal is already in `res` and the handler just returns. "userID" must be a
// string; a number is refused. It needs no lock, as it touches only the request.
bool HttpApiHealth::readRequest(const httplib::Request& req, httplib::Response& res, rapidjson::Document& body,
                                std::string& userId) {
    if (!parseBody(req, body)) {
        refuse(res);
        return false;
    }
    auto id = body.FindMember("userID");
    if (id == body.MemberEnd() || !id->value.IsString()) {
        refuse(res);
        return false;
    }
    userId.assign(id->value.GetString(), id->value.GetStringLength());
    return true;
}

// The caller holds m_mutex, since the reply reads the document.
void HttpApiHealth::answer(httplib::Response& res, const std::string& userId) const {
    reply(res, makeUserReply(userId));
}

// Serves both a refused save and a full user list. The body is cleared, so only the status reaches
// the client.
void HttpApiHealth::refuseTooLarge(httplib::Response& res) {
    res.status = 413;
    res.body.clear();
}

// True means that the 413 is already written. It looks at the request alone, so the handlers call
// it before they take the lock.
bool HttpApiHealth::refuseTooDeep(const rapidjson::Value& body, int32_t routeId, httplib::Response& res) const {
    const SRouteKeeps& keeps = m_keeps.at(routeId);
    const unsigned most = maxValueNesting(keeps.level);
    for (const std::string& key : keeps.keys) {
        auto sent = body.FindMember(key.c_str());
        // A key that was not sent cannot change anything and is skipped.
        if (sent == body.MemberEnd()) continue;
        const unsigned nesting = monitor::jsonNesting(sent->value);
        if (nesting <= most) continue;
        res.status = 413;
        // The key comes from the route's own list, not from the request, so it goes into the JSON
        // text without escaping.
        res.set_content("{\"message\":\"" + key + " nests " + std::to_string(nesting) + " levels deep, at most " +
                            std::to_string(most) + " here\"}",
                        kContentType);
        return true;
    }
    return false;
}

// Replaces the user's whole record, or adds the user if unknown. Unlike the key routes it can
// bring in new members and drop old ones. Without an object in "data" nothing is edited and the
// settings as they stand are saved again.
void HttpApiHealth::setSettings(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document body;
    std::string userId;
    if (!readRequest(req, res, body, userId) || refuseTooDeep(body, kSetSettingsRoute, res)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto data = body.FindMember("data");
    if (data != body.MemberEnd() && data->value.IsObject()) {
        auto& allocator = m_document.GetAllocator();
        HealthValue record(data->value, allocator);
        const HealthValue name(rapidjson::StringRef(userId.data(), userId.size()));
        auto member = m_document.FindMember(name);
        if (member != m_document.MemberEnd()) {
            // A password sent back masked keeps the stored one.
            auto password = record.FindMember(kPasswordKey);
            // This has to come before the comparison below, so that settings sent back just as
            // they were shown count as unchanged.
            if (password != record.MemberEnd() && isPasswordMask(password->value) && member->value.IsObject()) {
                auto stored = member->value.FindMember(kPasswordKey);
                if (stored != member->value.MemberEnd()) password->value.CopyFrom(stored->value, allocator);
            }
            // Compared before the swap, while the two values are still the new and the old one.
            const bool changed = !sameText(record, member->value);
            record.Swap(member->value);  // `record` now holds the previous value
            if (!saveWithinCap(changed)) {
                // The second swap brings the previous record back whole.
                record.Swap(member->value);
                refuseTooLarge(res);
                return;
            }
        } else {
            // The limit applies to new users only; with the list full, known users can still
            // change their settings.
            if (m_document.MemberCount() >= kMaxUsers) {
                refuseTooLarge(res);
                return;
            }
            // This name is copied into the document's allocator, as it stays in the document,
            // whereas `name` above only borrows `userId`.
            HealthValue newName(userId.data(), static_cast<rapidjson::SizeType>(userId.size()), allocator);
            m_document.AddMember(newName, record, allocator);
            if (!saveWithinCap(true)) {
                // AddMember appends, so the last member is the one just added, and erasing it
                // leaves the others in their order.
                m_document.EraseMember(m_document.MemberEnd() - 1);
                refuseTooLarge(res);
                return;
            }
        }
        answer(res, userId);
        return;
    }
    answer(res, userId);
    // Nothing was edited here, so a refused save leaves nothing to put back.
    saveWithinCap(false);
}

// Reads without saving. An unknown user gets a normal reply with an empty "data".
void HttpApiHealth::getSettings(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document body;
    std::string userId;
    if (!readRequest(req, res, body, userId)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    answer(res, userId);
}

void HttpApiHealth::sendTestEmail(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document body;
    std::string userId;
    if (!readRequest(req, res, body, userId)) return;
    EmailRequest mail;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The mail is built from the record under the lock, so the sending needs neither the lock
        // nor the document. Without a record `mail` stays as constructed.
        if (const HealthValue* record = findRecord(userId)) mail = web::testEmailRequest(*record);
    }
    // One test mail never becomes a flood of connections to an address its
    // sender chose.
    if (mail.m_recipients.size() > CEmailSender::kMaxRecipients) {
        res.status = 405;
        res.set_content("{\"message\":\"a test mail goes to at most " + std::to_string(CEmailSender::kMaxRecipients) +
                            " receivers\"}",
                        kContentType);
        return;
    }
    if (!isApplicationCreated() || !getCommManager()) {
        const web::STestEmailOutcome none{web::kTestEmailFailedBase + CEmailSender::kNotInitialised,
                                          "no e-mail sender in this process"};
        std::lock_guard<std::mutex> lock(m_mutex);
        reply(res, makeUserReply(userId, none.code, none.message));
        return;
    }
    // The mail goes on a thread of its own; the request is answered when it
    // is done, without holding an HTTP thread meanwhile (or, called directly,
    // the caller waits).
    auto later = CHttpServerThread::replyLater();
    // Used only when the caller waits. The callback refers to this local, which stays alive
    // because the function does not return before the outcome of a started mail is in.
    std::promise<web::STestEmailOutcome> waited;
    // `userId` and `later` are captured by value, since this callback may run after the handler
    // has returned.
    auto finish = [this, userId, later](const web::STestEmailOutcome& outcome) {
        httplib::Response done;
        {
            // The lock covers only the making of the reply and is released before `later` sends
            // it.
            std::lock_guard<std::mutex> lock(m_mutex);
            reply(done, makeUserReply(userId, outcome.code, outcome.message));
        }
        later(std::move(done));
    };
    web::CTestEmailJobs::Done onDone;
    if (later) {
        onDone = finish;
    } else {
        onDone = [&waited](const web::STestEmailOutcome& outcome) { waited.set_value(outcome); };
    }
    // `mail` and `onDone` are moved away here and must not be used afterwards; `later` is still
    // needed for a refusal.
    const web::CTestEmailJobs::EStart started = m_testMails.start(userId, std::move(mail), std::move(onDone));
    if (started != web::CTestEmailJobs::EStart::Started) {
        using EStart = web::CTestEmailJobs::EStart;
        const web::STestEmailOutcome refused =
            started == EStart::UserBusy ? web::STestEmailOutcome{web::kTestEmailBusy, web::kTestEmailBusyText}
            : started == EStart::AllBusy
                ? web::STestEmailOutcome{web::kTestEmailAllBusy, web::kTestEmailAllBusyText}
                : web::STestEmailOutcome{web::kTestEmailFailedBase + CEmailSender::kOtherFailure, "sending was stopped"};
        httplib::Response busy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reply(busy, makeUserReply(userId, refused.code, refused.message));
        }
        // Once `later` has been obtained, the refusal must go through it as well; `res` is filled
        // only for a direct call.
        if (later) {
            later(std::move(busy));
        } else {
            res = std::move(busy);
        }
        return;
    }
    if (later) return;
    // The wait comes before the lock, otherwise every other settings request would stand still
    // while the mail is sent.
    const web::STestEmailOutcome outcome = waited.get_future().get();
    std::lock_guard<std::mutex> lock(m_mutex);
    reply(res, makeUserReply(userId, outcome.code, outcome.message));
}

// Common body of the key routes. The handler passes its own address, which must have a row in
// keyRoutes, as the search result is used directly. For an unknown user nothing is edited or
// saved, and the reply has an empty "data".
void HttpApiHealth::keyRoute(const httplib::Request& req, httplib::Response& res, KeyRouteHandler handler) {
    const auto& rows = keyRoutes();
    const int32_t routeId =
        std::find_if(rows.begin(), rows.end(), [&](const SKeyRoute& row) { return row.handler == handler; })->id;
    rapidjson::Document body;
    std::string userId;
    if (!readRequest(req, res, body, userId) || refuseTooDeep(body, routeId, res)) return;
    const std::vector<std::string>& keys = m_keeps.at(routeId).keys;
    std::lock_guard<std::mutex> lock(m_mutex);
    HealthValue* record = findRecord(userId);
    if (record) {
        auto& allocator = m_document.GetAllocator();
        // The keys' previous values, to put back should the save be refused.
        HealthValue before(rapidjson::kObjectType);
        for (const std::string& name : keys) {
            const char* key = name.c_str();
            auto stored = record->FindMember(key);
            // The first value seen is kept, so a key listed twice would still be put back to its
            // original value.
            if (stored != record->MemberEnd() && !before.HasMember(key))
                before.AddMember(HealthValue(key, allocator), HealthValue(stored->value, allocator), allocator);
        }
        bool changed = false;
        for (const std::string& name : keys) {
            const char* key = name.c_str();
            // The mask the replies show stands for the stored password.
            if (std::strcmp(key, kPasswordKey) == 0) {
                auto sent = body.FindMember(kPasswordKey);
                if (sent != body.MemberEnd() && isPasswordMask(sent->value)) continue;
            }
            // copyMember stands on the left of || on purpose: with `changed` first, the keys after
            // the first change would be skipped. Each key is judged alone, so one of the wrong
            // kind does not stop the others.
            changed = copyMember(body, *record, key, allocator) || changed;
        }
        if (!saveWithinCap(changed)) {
            // This undoes the edit completely: a key missing from `before` was not in the record
            // either, and copyMember does not add keys.
            for (auto& previous : before.GetObject()) {
                auto stored = record->FindMember(previous.name);
                if (stored != record->MemberEnd()) stored->value.Swap(previous.value);
            }
            refuseTooLarge(res);
            return;
        }
    }
    answer(res, userId);
}

void HttpApiHealth::setInputSignalInfo(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document body;
    std::string userId;
    if (!readRequest(req, res, body, userId) || refuseTooDeep(body, kInputSignalRoute, res)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    HealthValue* record = findRecord(userId);
    // Without a record this is an empty iterator, which the test of `record` below keeps from
    // being used.
    auto signals = record ? record->FindMember("InputSignals") : HealthValue::MemberIterator();
    int32_t slot = 0;
    int32_t boardType = 0;
    int32_t signalIndex = 0;
    // The request must name all three numbers itself; if one is absent or no int, no element is
    // selected and the reply shows the settings unchanged.
    const bool selecting = record && signals != record->MemberEnd() && signals->value.IsArray() &&
                           readRuleInt(body, "slot_number", false, slot) &&
                           readRuleInt(body, "board_type", false, boardType) &&
                           readRuleInt(body, "signal_index", false, signalIndex);
    if (selecting) {
        for (auto& element : signals->value.GetArray()) {
            // In a stored element an absent number counts as 0: one with only "slot_number" 2 is
            // selected by slot 2, board type 0 and signal index 0.
            int32_t ownSlot = 0;
            int32_t ownType = 0;
            int32_t ownIndex = 0;
            // Elements of another shape are never selected.
            if (!element.IsObject() || !readRuleInt(element, "slot_number", true, ownSlot) ||
                !readRuleInt(element, "board_type", true, ownType) ||
                !readRuleInt(element, "signal_index", true, ownIndex)) {
                continue;
            }
            if (ownSlot != slot || ownType != boardType || ownIndex != signalIndex) continue;
            auto& allocator = m_document.GetAllocator();
            // The element is copied whole before the edit, so a single swap can undo it.
            HealthValue before(element, allocator);
            bool changed = false;
            for (const std::string& key : m_keeps.at(kInputSignalRoute).keys)
                changed = copyMember(body, element, key.c_str(), allocator) || changed;
            if (!saveWithinCap(changed)) {
                element.Swap(before);
                refuseTooLarge(res);
                return;
            }
            // Only the first matching element is edited, even if a later one carries the same
            // three numbers.
            break;
        }
    }
    answer(res, userId);
}

void HttpApiHealth::setBInputAlert(const httplib::Request& req, httplib::Response& res) {
    // This and the setters below differ only in the address they pass. Handing over another
    // setter's address would apply that route's keys.
    keyRoute(req, res, &HttpApiHealth::setBInputAlert);
}

void HttpApiHealth::setScreenFreeze(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setScreenFreeze);
}

void HttpApiHealth::setScreenBlack(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setScreenBlack);
}

void HttpApiHealth::setScreenLightisZero(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setScreenLightisZero);
}

void HttpApiHealth::setRcvCableErrorRate(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setRcvCableErrorRate);
}

void HttpApiHealth::setBAlwaysDisplay(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setBAlwaysDisplay);
}

void HttpApiHealth::setRcvConnectLayout(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setRcvConnectLayout);
}

void HttpApiHealth::setRcvTemperatureInfo(const httplib::Request& req, httplib::Response& res) {
    // The switch and the limit travel together but are copied one by one: with an int limit
    // stored, a sent 70.5 is ignored while the switch still changes.
    keyRoute(req, res, &HttpApiHealth::setRcvTemperatureInfo);
}

void HttpApiHealth::setRcvHumidity(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setRcvHumidity);
}

void HttpApiHealth::setRcvVoltage(const httplib::Request& req, httplib::Response& res) {
    // A body that carries only "voltage1_max" changes that value and leaves the route's other five
    // keys as stored.
    keyRoute(req, res, &HttpApiHealth::setRcvVoltage);
}

void HttpApiHealth::setRcvPSU(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setRcvPSU);
}

void HttpApiHealth::setRcvFan(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setRcvFan);
}

void HttpApiHealth::setBEmailNotify(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setBEmailNotify);
}

void HttpApiHealth::setBRecoveryNotify(const httplib::Request& req, httplib::Response& res) {
    keyRoute(req, res, &HttpApiHealth::setBRecoveryNotify);
}

void HttpApiHealth::setSenderMail(const httplib::Request& req, httplib::Response& res) {
    // The masked password is skipped here, so a client can send back what it was shown and change
    // only "send_port", for example.
    keyRoute(req, res, &HttpApiHealth::setSenderMail);
}

void HttpApiHealth::setReceiverMails(const httplib::Request& req, httplib::Response& res) {
    // If the stored value is an array, only an array replaces it, and the sent list takes its
    // place as a whole.
    keyRoute(req, res, &HttpApiHealth::setReceiverMails);
}
