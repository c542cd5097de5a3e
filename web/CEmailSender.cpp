/*
 * Mails one request over SMTP through a single libcurl handle that lives as long as the sender, as
 * a separate message for each recipient. send holds the lock, marks the recipients as sent, lets
 * initEmailConnect put the server, login and TLS options on the handle, and then has sendEmail
 * loop over the recipients. For each message libcurl pulls the composed text through readPayload
 * and asks checkLimits whether to go on. Failures overwrite the preset results by address, and one
 * of them becomes the result of the whole request. The options stay on the handle, so
 * initEmailConnect has to run before sendEmail.
 */
#include "web/CEmailSender.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "core/LogRateLimit.h"
#include "platform/PropertyStore.h"

namespace {

constexpr const char* kNotInitialisedText = "curl handler is not initialized";
constexpr const char* kIncompleteText = "host, sender email address or password is empty";
constexpr const char* kNoRecipientsText = "recipient email list is empty";
constexpr const char* kLineBreakText = "a name, address or subject holds a line break";
constexpr const char* kCancelledText = "sending was stopped";
constexpr const char* kTimeOutText = "Timeout was reached";
constexpr const char* kTooManyRecipientsText = "too many recipients";

// What a send may still take: libcurl's progress callback aborts past it.
// libcurl's own connect time-out covers the server's greeting as well, so it
// is set to the connect and the greeting together, and the connect alone is
// held to its time here.
struct SendLimits {
    // Must be set before a transfer starts: checkLimits reads through it without a null check.
    const std::atomic<bool>* cancelled = nullptr;
    // Shared by all messages of one request, unlike connectBy, which is set anew for each.
    std::chrono::steady_clock::time_point deadline;
    CURL* curl = nullptr;
    std::chrono::steady_clock::time_point connectBy;  // of the message under way
};

// A return other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. The stop
// flag and the deadline count at any moment; the connect limit counts only once connectBy has
// passed, and then only if no connection has been made.
int checkLimits(void* limits, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* own = static_cast<const SendLimits*>(limits);
    if (!own) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (own->cancelled->load() || now >= own->deadline) return 1;
    if (now < own->connectBy) return 0;
    // libcurl reports a connect time of 0 until the connection stands, so 0 here means that it is
    // still trying.
    curl_off_t connected = 0;
    curl_easy_getinfo(own->curl, CURLINFO_CONNECT_TIME_T, &connected);
    return connected > 0 ? 0 : 1;
}

bool holdsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// "name <address>", or "<address>" without a name.
std::string mailbox(const std::string& name, const std::string& address) {
    return name.empty() ? "<" + address + ">" : name + " <" + address + ">";
}

// RFC 5322 date of now, in UTC; independent of the process's locale.
std::string mailDate() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    // tm_mon counts from 0 and tm_year from 1900: month 0 prints Jan and year 100 prints 2000. The
    // remainders keep both indexes inside their tables.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Builds the id from two random 64-bit numbers and the domain after the last @ of the sender's
// address. An address without an @, or with nothing behind it, gets localhost.
std::string messageId(const std::string& senderAddress) {
    // The generator is shared by all senders in the process, while m_sendMutex covers one sender
    // only, so it needs a lock of its own.
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    uint64_t a, b;
    {
        std::lock_guard<std::mutex> lock(mutex);
        a = random();
        b = random();
    }
    size_t at = senderAddress.rfind('@');
    std::string domain = at == std::string::npos || at + 1 >= senderAddress.size() ? "localhost"
                                                                                   : senderAddress.substr(at + 1);
    // Two numbers of 16 hex digits and the dot make 33 characters, which fit with the terminator.
    char local[40];
    std::snprintf(local, sizeof local, "%016llx.%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return "<" + std::string(local) + "@" + domain + ">";
}

}  // namespace

// Leaves m_curl null when no handle can be had; the object stays usable, and its sends then fail
// with kNotInitialised. m_globalInit remembers whether a curl_global_cleanup is owed.
CEmailSender::CEmailSender() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        spdlog::error("curl_global_init failed.");
    } else {
        m_globalInit = true;
    }
    m_curl = curl_easy_init();
    if (m_curl) {
        // The library's own CA store, put back whenever the setting is unset.
        char* builtIn = nullptr;
        if (curl_easy_getinfo(static_cast<CURL*>(m_curl), CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn)
            m_systemCaFile = builtIn;
    }
    if (!m_curl) {
        // The destructor does its global cleanup only when there is a handle, so without one it is
        // done here.
        if (m_globalInit) curl_global_cleanup();
        m_globalInit = false;
        spdlog::error("curl_easy_init failed.");
    }
}

CEmailSender::~CEmailSender() {
    if (m_curl) {
        // The handle goes first: libcurl must not be used after its global cleanup.
        curl_easy_cleanup(static_cast<CURL*>(m_curl));
        if (m_globalInit) curl_global_cleanup();
    }
}

// Gives the request and each of its recipients the same code and text, for failures that concern
// no single message.
void CEmailSender::failAll(EmailRequest& request, int code, const std::string& message) {
    request.m_resultCode = code;
    request.m_resultMessage = message;
    for (const auto& [address, name] : request.m_recipients) request.m_results[address] = {code, message};
}

bool CEmailSender::send(EmailRequest& request) {
    // One send at a time: the handle and the options on it are shared by all callers.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    request.m_resultCode = kSent;
    request.m_resultMessage.clear();
    // Success is the preset, so each path below that does not deliver has to write its own result
    // for the address.
    for (const auto& [address, name] : request.m_recipients) request.m_results[address] = {kSent, {}};
    if (!m_curl) {
        failAll(request, kNotInitialised, kNotInitialisedText);
        spdlog::error("CURL handle is null!");
        return false;
    }
    if (m_cancelled) {
        failAll(request, kOtherFailure, kCancelledText);
        return false;
    }
    if (!initEmailConnect(request)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "initEmailConnect failed!");
        return false;
    }
    if (!sendEmail(request)) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "sendEmail failed!");
        return false;
    }
    return true;
}

// Only sets options and contacts no server; the connection is made by curl_easy_perform in
// sendEmail. libcurl copies the strings it is given, so the local url, caFile and authzid may end
// with this method.
bool CEmailSender::initEmailConnect(EmailRequest& request) {
    if (!m_curl) {
        failAll(request, kNotInitialised, kNotInitialisedText);
        return false;
    }
    if (request.m_smtpServer.empty() || request.m_senderAddress.empty() || request.m_password.empty()) {
        failAll(request, kIncomplete, kIncompleteText);
        return false;
    }
    CURL* curl = static_cast<CURL*>(m_curl);
    // With smtps the connection is encrypted from its first byte; with smtp it starts plain and
    // changes over by STARTTLS.
    const std::string url =
        std::string(request.m_tls ? "smtps://" : "smtp://") + request.m_smtpServer + ":" + std::to_string(request.m_port);
    // A password is always sent, so TLS is required: a server without
    // STARTTLS fails before the login.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // The certificate must lead to a known CA, and the next option demands that it names the
    // server connected to.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Read at each send, so a changed setting applies from the next one on. The order is the
    // setting, then the library's own path, then none.
    std::string caFile = platform::getProperty(kCaFileSetting);
    if (caFile.empty()) caFile = m_systemCaFile;
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.m_senderAddress.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.m_password.c_str());
    std::string authzid = platform::getProperty(kAuthzidSetting);
    if (authzid.empty()) authzid = kDefaultAuthzid;
    curl_easy_setopt(curl, CURLOPT_SASL_AUTHZID, authzid.c_str());
    // Holds libcurl to the LOGIN mechanism, whatever else the server offers.
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, request.m_senderAddress.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds + kReplySeconds);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplySeconds);
    // Keeps libcurl from using signals for its time-outs, which would disturb the other threads of
    // the process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return true;
}

// An empty return means refused; sendEmail relies on that, and a composed message is never empty
// since it starts with its Date line.
std::string CEmailSender::composeMessage(const EmailRequest& request, const std::string& address,
                                         const std::string& name) {
    // A line break ends a header, so the rest of such a value would be read as another header or
    // as the body.
    if (holdsLineBreak(request.m_senderName) || holdsLineBreak(request.m_senderAddress) ||
        holdsLineBreak(request.m_subject) || holdsLineBreak(name) || holdsLineBreak(address))
        return {};
    std::string text;
    text += "Date: " + mailDate() + "\r\n";
    text += "From: " + mailbox(request.m_senderName, request.m_senderAddress) + "\r\n";
    text += "To: " + mailbox(name, address) + "\r\n";
    text += "Message-ID: " + messageId(request.m_senderAddress) + "\r\n";
    text += "Subject: " + request.m_subject + "\r\n";
    if (request.m_html) {
        text += "MIME-Version: 1.0\r\n";
        text += "Content-Type: text/html; charset=UTF-8\r\n";
    }
    // The empty line ends the headers; everything after it is body.
    text += "\r\n";
    text += request.m_body + "\r\n";
    return text;
}

// Narrows libcurl's codes to the few a request reports. A time-out counts as no connection even if
// the server had answered before and then fell silent; what is not listed, such as a refused
// recipient, becomes kOtherFailure.
int CEmailSender::resultCodeFor(int curlCode) {
    switch (curlCode) {
    case CURLE_OK:
        return kSent;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        return kNoConnection;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return kLoginRefused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
        return kTlsFailed;
    default:
        return kOtherFailure;
    }
}

bool CEmailSender::sendEmail(EmailRequest& request) {
    if (!m_curl) {
        failAll(request, kNotInitialised, kNotInitialisedText);
        return false;
    }
    // With no address to hold a result, only the request itself can carry the failure.
    if (request.m_recipients.empty()) {
        request.m_resultCode = kIncomplete;
        request.m_resultMessage = kNoRecipientsText;
        return false;
    }
    // Refuses the request as a whole, before the first message, so nobody on a list that is too
    // long gets mail.
    if (request.m_recipients.size() > kMaxRecipients) {
        ZELVO_LOG_LIMITED(spdlog::level::err, "brom send email refused: {} recipients, at most {}",
                          request.m_recipients.size(),
                          kMaxRecipients);
        failAll(request, kIncomplete, kTooManyRecipientsText);
        return false;
    }
    CURL* curl = static_cast<CURL*>(m_curl);
    // The handle points at this local while the loop runs, so the method must not return before
    // the options are reset below. The deadline covers all recipients together.
    SendLimits limits{&m_cancelled, std::chrono::steady_clock::now() + std::chrono::seconds(kSendSeconds), curl, {}};
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &checkLimits);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits);
    // libcurl calls the progress function only while this option is 0; without it neither a stop
    // nor the deadline would end a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    for (const auto& [address, name] : request.m_recipients) {
        // Goes on through the list instead of leaving the loop: the recipients not reached would
        // otherwise keep their preset kSent.
        if (m_cancelled || std::chrono::steady_clock::now() >= limits.deadline) {
            request.m_results[address] = m_cancelled ? std::pair<int, std::string>{kOtherFailure, kCancelledText}
                                                     : std::pair<int, std::string>{kNoConnection, kTimeOutText};
            continue;
        }
        const std::string text = composeMessage(request, address, name);
        if (text.empty()) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "brom send email to {} refused: {}", address, kLineBreakText);
            request.m_results[address] = {kIncomplete, kLineBreakText};
            continue;
        }
        // libcurl does not copy this list, so it has to last until curl_easy_perform returns and
        // is freed here afterwards.
        curl_slist* recipients = curl_slist_append(nullptr, address.c_str());
        // A new cursor for each message, so reading starts at the first byte of its text.
        ReadCursor cursor{&text, 0};
        limits.connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectSeconds);
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CEmailSender::readPayload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
        // Makes libcurl send a mail with the data from readPayload; without it an SMTP transfer
        // only issues a command.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        CURLcode code = curl_easy_perform(curl);
        // The list and the cursor end with this round, so the handle must not keep pointers to
        // them.
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
        curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
        curl_slist_free_all(recipients);
        // Only checkLimits aborts a transfer, and it does not say why: the stop flag tells a stop
        // from a time that ran out, be it the deadline or the connect limit.
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "brom send email to {} failed: {}", address,
                              m_cancelled ? kCancelledText : kTimeOutText);
            request.m_results[address] = m_cancelled ? std::pair<int, std::string>{kOtherFailure, kCancelledText}
                                                     : std::pair<int, std::string>{kNoConnection, kTimeOutText};
        } else if (code == CURLE_OK) {
            request.m_results[address] = {kSent, {}};
        } else {
            const char* reason = curl_easy_strerror(code);
            ZELVO_LOG_LIMITED(spdlog::level::err, "brom send email to {} failed[{}]: {}", address,
                              static_cast<int>(code), reason);
            request.m_results[address] = {resultCodeFor(code), reason};
        }
    }
    // Switches the callback off and drops the pointer to limits, which ends with this method while
    // the handle lives on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    // One failed address fails the request, though others may have their mail. The first failure
    // met lends its code and text; m_results tells who was reached.
    for (const auto& [address, result] : request.m_results) {
        if (result.first != kSent) {
            request.m_resultCode = result.first;
            request.m_resultMessage = result.second;
            return false;
        }
    }
    return true;
}

// libcurl calls this until it returns 0, the end of the message. A text of 10 bytes read into a
// buffer of 4 gives 4, 4, 2 and then 0.
size_t CEmailSender::readPayload(char* buffer, size_t size, size_t count, void* cursor) {
    auto* reader = static_cast<ReadCursor*>(cursor);
    if (size == 0 || count == 0 || size * count == 0 || !reader || !reader->text) return 0;
    // Keeps the product size * count below from wrapping round.
    if (count > SIZE_MAX / size) count = SIZE_MAX / size;
    // An offset past the end counts as the end, so the subtraction yields 0 instead of wrapping to
    // a huge length.
    const size_t left = reader->text->size() - std::min(reader->offset, reader->text->size());
    const size_t n = std::min(size * count, left);
    std::memcpy(buffer, reader->text->data() + reader->offset, n);
    reader->offset += n;
    return n;
}
