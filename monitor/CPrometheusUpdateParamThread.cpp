/*
 * Serves device and receiving card readings as Prometheus text over HTTP, from a thread of its
 * own. run() binds the server, then works in generations: a generation is a fresh registry whose
 * port and card layout is fixed by the first refresh that finds cards, and a refresh that finds
 * another layout ends it. After a refresh the gauges are serialised into one text, swapped in
 * under a mutex; scrapes take a handle to that text and don't touch the registry. start() launches
 * the thread; stop() wakes it from its sleeps and joins it.
 */
#include "monitor/CPrometheusUpdateParamThread.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/EventHttpServer.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "core/SharedText.h"
#include "core/ThreadUtils.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "monitor/MonitorMessage.h"

namespace {

constexpr uint32_t kStartDelaySeconds = 5;
constexpr uint32_t kBindRetrySeconds = 5;
constexpr double kCardTemperatureLimit = 142.9;  // above: a reading error, published as 0
constexpr const char* kMetricsPath = "/metrics";

// The metrics text as last made; empty between two generations. The text is
// made once a refresh and shared by every scrape (sent from it as the
// connection drains, never copied whole).
zelvo::SHttpReply metricsReply(const std::string& method, const std::string& path, const SharedText& text) {
    zelvo::SHttpReply reply;
    if (path != kMetricsPath || (method != "GET" && method != "HEAD")) {
        reply.status = 404;
        return reply;
    }
    // Between generations there is no text: the reply then keeps its default status and carries no
    // body.
    if (!text.empty()) {
        reply.producedSize = text.size();
        // The lambda holds its own handle on the text, so a reply still draining stays whole when
        // a refresh swaps in the next one. It hands out up to max bytes from offset, and -1 once
        // the offset reaches the end.
        reply.producer = [text](uint64_t offset, char* out, size_t max) -> ssize_t {
            const std::string& bytes = text.str();
            if (offset >= bytes.size()) return -1;
            const size_t n = std::min<uint64_t>(max, bytes.size() - offset);
            std::memcpy(out, bytes.data() + offset, n);
            return static_cast<ssize_t>(n);
        };
    }
    reply.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    return reply;
}

SharedText metricsText(const prometheus::Registry& registry) {
    return SharedText(prometheus::TextSerializer().Serialize(registry.Collect()));
}

// One series that is published only while there is a reading: a scraper
// sees no sample rather than a made-up 0 (Prometheus' own way of saying
// "no data", which absent() and alerts understand).
struct SReadingSeries {
    prometheus::Gauge* gauge = nullptr;

    // A finite reading adds the series if it is absent and sets it; a missing, NaN or infinite one
    // takes the series out of the family.
    void publish(prometheus::Family<prometheus::Gauge>& family, const prometheus::Labels& labels,
                 std::optional<double> reading) {
        if (reading && std::isfinite(*reading)) {
            if (!gauge) gauge = &family.Add(labels);
            gauge->Set(*reading);
        } else if (gauge) {
            family.Remove(gauge);
            // Remove destroys the gauge, so the pointer must go too; the next finite reading then
            // adds a new one.
            gauge = nullptr;
        }
    }
};

struct SCardSeries {
    // Kept so the series can be added again under the same labels after a gap in its readings.
    prometheus::Labels labels;
    SReadingSeries temperature;
    SReadingSeries voltage;
};

struct SPortGauges {
    prometheus::Gauge* count = nullptr;
    std::vector<SCardSeries> cards;
};

// A card's temperature as published: above the limit a misreading shown as 0.
std::optional<double> cardTemperature(float value) {
    // Infinity counts as no reading, so it drops the series, while a finite 150 is published as 0.
    if (!std::isfinite(value)) return std::nullopt;
    return value > kCardTemperatureLimit ? 0.0 : static_cast<double>(value);
}

}  // namespace

// The raw family and gauge pointers belong to the registry held here, so none may be used once the
// generation is gone. The port table stays empty until a refresh finds cards; from then on its
// ports and card counts don't change.
struct CPrometheusUpdateParamThread::SGeneration {
    std::shared_ptr<prometheus::Registry> registry =
        std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Merge);
    prometheus::Family<prometheus::Gauge>* deviceDetect = nullptr;
    prometheus::Family<prometheus::Gauge>* deviceTemperature = nullptr;
    prometheus::Family<prometheus::Gauge>* cardDetect = nullptr;
    prometheus::Family<prometheus::Gauge>* portCount = nullptr;
    prometheus::Family<prometheus::Gauge>* cardTemperature = nullptr;
    prometheus::Family<prometheus::Gauge>* cardVoltage = nullptr;
    SReadingSeries deviceTemperatureSeries;
    prometheus::Gauge* deviceDetectGauge = nullptr;
    prometheus::Gauge* cardDetectGauge = nullptr;
    std::map<uint32_t, SPortGauges> ports;
    std::map<uint32_t, uint32_t> counts;  // of the last refresh

    SGeneration() {
        auto family = [this](const char* name, const char* help) {
            return &prometheus::BuildGauge().Name(name).Help(help).Register(*registry);
        };
        deviceDetect = family("device_detect_status", "The detect status of device");
        deviceTemperature = family("device_temperature", "The temperature of device");
        cardDetect = family("receiving_card_detect_status", "The detect status of receiving card");
        portCount = family("netport_receiving_card_count", "The count of receiving card for the netport");
        cardTemperature = family("receiving_card_temperature", "The temperature of receiving card");
        cardVoltage = family("receiving_card_voltage", "The voltage of receiving card");
        deviceDetectGauge = &deviceDetect->Add({});
        cardDetectGauge = &cardDetect->Add({});
        // The text served before the first refresh already shows both detect gauges, at 0.
        deviceDetectGauge->Set(0);
        cardDetectGauge->Set(0);
    }
};

CPrometheusUpdateParamThread::CPrometheusUpdateParamThread(int port) : m_port(port) {}

CPrometheusUpdateParamThread::~CPrometheusUpdateParamThread() { stop(); }

void CPrometheusUpdateParamThread::start(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // A thread not yet joined by stop() makes a second start do nothing: even a different host is
    // ignored.
    if (m_thread.joinable()) return;
    m_host = host;
    // Set before the thread exists, since run() reads the host and this flag without taking
    // m_threadMutex.
    m_running = true;
    m_listenState = 0;
    m_thread = std::thread([this] { run(); });
}

void CPrometheusUpdateParamThread::stop() {
    // Held through the join, so a start() from another thread waits until the old thread is gone.
    std::lock_guard<std::mutex> lock(m_threadMutex);
    {
        std::lock_guard<std::mutex> wait(m_waitMutex);
        // Cleared under the mutex sleepSeconds() waits with: otherwise the change could fall
        // between its check and its wait, and the wake-up would be lost.
        m_running = false;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// Polls every 10 ms. A failed bind (-1) doesn't end the wait, as run() tries again; a timeout of 0
// returns false without looking at the state.
bool CPrometheusUpdateParamThread::waitUntilListening(int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (m_listenState.load() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True after the full time, false as soon as stop() clears m_running, so callers take false as the
// order to quit.
bool CPrometheusUpdateParamThread::sleepSeconds(uint32_t seconds) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return !m_wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return !m_running.load(); });
}

// Sizes each port's lists by its number of entries, then places the readings by card index.
// Entries with index 0, 1 and 5 give three slots: slot 2 stays NaN, which later means no series,
// and index 5 falls outside and is skipped.
std::map<uint32_t, CPrometheusUpdateParamThread::SCardValues> CPrometheusUpdateParamThread::cardLayout(
    const std::vector<SRcvCardEntry>& cards) {
    std::map<uint32_t, SCardValues> layout;
    std::map<uint32_t, size_t> counts;
    for (const SRcvCardEntry& entry : cards) ++counts[static_cast<uint32_t>(entry.portMark.interfaceId)];
    for (const auto& [port, count] : counts) {
        layout[port].temperatures.assign(count, std::numeric_limits<float>::quiet_NaN());
        layout[port].voltages.assign(count, std::numeric_limits<float>::quiet_NaN());
    }
    for (const SRcvCardEntry& entry : cards) {
        SCardValues& values = layout[static_cast<uint32_t>(entry.portMark.interfaceId)];
        const uint32_t index = entry.card.recvIndex();
        if (index >= values.temperatures.size()) continue;
        values.temperatures[index] = entry.card.read<float>(RcvCard_temperature);
        values.voltages[index] = entry.card.read<float>(RcvCard_batteryVoltage);
    }
    return layout;
}

// Returns false, before any gauge is touched, when the ports or card counts differ from the
// generation's; run() then starts a new one.
bool CPrometheusUpdateParamThread::refresh(SGeneration& generation) {
    const auto started = std::chrono::steady_clock::now();
    MonitorMessage::tagMonitorRecvInfo recv;
    recv.shared = true;  // read only: the stored table, not a copy of it
    SelfMessager::send(getMessageTopic(EMessageTopic_MonitorInfoGetRecvInfo), recv);
    const std::map<uint32_t, SCardValues> layout = cardLayout(recv.table ? *recv.table : recv.recvInfos);
    std::map<uint32_t, uint32_t> counts;
    for (const auto& [port, values] : layout) counts[port] = static_cast<uint32_t>(values.temperatures.size());

    // An empty port table is filled in place, so cards that turn up after a refresh without any
    // need no new generation.
    if (!generation.ports.empty()) {
        if (counts != generation.counts) return false;
    } else {
        for (const auto& [port, count] : counts) {
            SPortGauges& gauges = generation.ports[port];
            const std::string id = std::to_string(port);
            gauges.count = &generation.portCount->Add({{"netport_id", id}});
            const std::string label = "netport_" + id + "_receiving_card_id";
            gauges.cards.resize(count);
            // Sets up the labels alone; publish() adds a series with its first reading. Card 0 on
            // port 2 gets the label netport_2_receiving_card_id with the value 0.
            for (uint32_t card = 0; card < count; ++card) gauges.cards[card].labels = {{label, std::to_string(card)}};
        }
        generation.cardDetectGauge->Set(generation.ports.empty() ? 0 : 1);
    }

    for (auto& [port, gauges] : generation.ports) {
        // Cannot throw, and the card indexes below stay in range: the generation's counts were
        // either just taken from this layout or found equal to it.
        const SCardValues& values = layout.at(port);
        gauges.count->Set(static_cast<double>(values.temperatures.size()));
        for (size_t card = 0; card < values.temperatures.size(); ++card) {
            SCardSeries& series = gauges.cards[card];
            series.temperature.publish(*generation.cardTemperature, series.labels,
                                       cardTemperature(values.temperatures[card]));
            series.voltage.publish(*generation.cardVoltage, series.labels,
                                   static_cast<double>(values.voltages[card]));
        }
    }

    CHardwareMonitor& monitor = hardwareMonitor();
    monitor.markStateReported();
    const std::optional<int64_t> millidegrees = monitor.getTemperatureReading();
    generation.deviceDetectGauge->Set(1);
    // The thermal zone's signed millidegrees, whole (the block's 16-bit field is not).
    generation.deviceTemperatureSeries.publish(*generation.deviceTemperature, {},
                                               millidegrees ? std::optional<double>(static_cast<double>(*millidegrees))
                                                            : std::nullopt);
    generation.counts = std::move(counts);
    // A refresh that returned false above leaves the previous time in place.
    m_lastRefreshMicros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    return true;
}

void CPrometheusUpdateParamThread::run() {
    zelvo::setThreadName(m_name);
    onStart();
    if (!sleepSeconds(kStartDelaySeconds)) return;

    const std::string address = m_host + ":" + std::to_string(m_port);
    // The text served now: made from the registry when its values change.
    std::mutex servedMutex;
    // The handler captures this text and its mutex by reference, so both are declared before the
    // server and must outlive it.
    SharedText served;
    auto serve = [&servedMutex, &served](SharedText text) {
        std::lock_guard<std::mutex> lock(servedMutex);
        served = std::move(text);
    };
    auto handler = [&servedMutex, &served](zelvo::SHttpRequest&& request, zelvo::EventHttpServer::Responder respond) {
        SharedText text;
        {
            std::lock_guard<std::mutex> lock(servedMutex);
            // Copies just the handle under the lock; the reply is built after its release, so a
            // scrape doesn't hold up serve().
            text = served;
        }
        respond(metricsReply(request.method, request.path, text));
    };
    // The server keeps a memory budget of its own: a flood of the web API
    // never takes what the scrapes need.
    zelvo::EventHttpServer::SLimits limits;
    limits.maxBodyBytes = 0;
    zelvo::EventHttpServer server;
    bool failedBefore = false;
    while (m_running && !server.isRunning()) {
        if (!server.start(m_host, m_port, limits, handler, {}, "PrometheusHttp")) {
            m_listenState = -1;
            // Logged on the first failure only, though the bind is retried until it works or
            // stop() is called.
            if (!failedBefore) spdlog::error("{}: cannot listen on {}: address unusable or in use; trying again every {} s",
                                             m_name, address, kBindRetrySeconds);
            failedBefore = true;
            if (!sleepSeconds(kBindRetrySeconds)) return;
        }
    }
    // The loop above also ends when stop() clears m_running before a bind succeeded.
    if (!server.isRunning()) return;
    // Stored before the state turns 1, so whoever sees the service listening finds its port set.
    m_boundPort = server.port();
    m_listenState = 1;
    // The port bound: a test's service asks for 0 and reads the kernel's pick here.
    spdlog::info("{}: metrics on {}:{}", m_name, m_host, server.port());

    while (m_running) {
        auto generation = std::make_unique<SGeneration>();
        serve(metricsText(*generation->registry));
        // Starts at the interval so that the first refresh runs at once.
        uint32_t counter = m_interval;
        while (m_running) {
            // Waits in steps of one second, reading m_interval afresh each time. At 10, a refresh
            // leaves the counter at 0 and ten sleeps pass before the next; at 0 it refreshes about
            // once a second.
            if (counter < m_interval) {
                if (!sleepSeconds(1)) break;
                ++counter;
                continue;
            }
            if (!refresh(*generation)) break;
            serve(metricsText(*generation->registry));
            // Counted once its values are what a scrape gets.
            ++m_refreshes;
            counter = 0;
            if (!sleepSeconds(1)) break;
            ++counter;
        }
        // Scrapes get no values from here until the next generation serves its own text, so
        // readings of the old layout don't linger. A stop() during the inner loop passes here too.
        serve(SharedText());
        generation.reset();
        if (!sleepSeconds(1)) break;
    }
    // Stopped while the mutex and text its handler refers to still exist.
    server.stop();
    m_boundPort = 0;
    // From here waitUntilListening() no longer succeeds until a new thread has bound its port.
    m_listenState = -1;
}
