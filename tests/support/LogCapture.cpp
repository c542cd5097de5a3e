/*
 * Puts a hub of capture sinks behind spdlog's default logger and keeps what reaches them for tests
 * to search. A logged line passes from the logger to the hub, then to the CaptureSink of each live
 * LogCapture, which appends it to a Store. That Store is shared by sink and capture, and its mutex
 * guards both the lines and the registered looks. Queries copy lines out under that mutex, while
 * waitFor sleeps on the condition variable that the sink signals.
 */
#include "tests/support/LogCapture.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "core/LogRateLimit.h"

namespace zelvotest {

struct LogCapture::Store {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LoggedLine> lines;
    std::vector<std::pair<std::string, std::function<void()>>> looks;  // onLine's
};

namespace {

// base_sink holds its own mutex while sink_it_ runs, and the hub holds one too. A look therefore
// must not log through the default logger or start or end a capture: its thread would wait for a
// lock it already holds.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : m_store(std::move(store)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LoggedLine line{msg.level, std::string(msg.payload.data(), msg.payload.size()), std::chrono::steady_clock::now()};
        // Matching looks are copied out and run after the store's lock is released, so a look may
        // call lines() or find() on its capture. The line is stored by then and shows up in the
        // result.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(m_store->mutex);
            for (const auto& [text, look] : m_store->looks)
                if (line.text.find(text) != std::string::npos) due.push_back(look);
            m_store->lines.push_back(std::move(line));
        }
        m_store->changed.notify_all();
        for (const auto& look : due) look();
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::Store> m_store;
};

// Installed once per process: a default logger that writes to the old
// logger's sinks at the old logger's level, and to a hub that the captures
// join and leave. The old logger is kept, since threads may still hold it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> captureHub() {
    // The static initialiser swaps the logger on the first call only; later calls just return the
    // hub.
    static std::shared_ptr<spdlog::sinks::dist_sink_mt> hub = [] {
        static std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
        auto forward = std::make_shared<spdlog::sinks::dist_sink_mt>(previous->sinks());
        // The new logger passes everything from trace up, so the old level has to be applied here.
        // With an old level of info, a debug line stops at this sink but still reaches the
        // captures, where each sink's own level decides.
        forward->set_level(previous->level());
        auto captures = std::make_shared<spdlog::sinks::dist_sink_mt>();
        auto logger = std::make_shared<spdlog::logger>(previous->name(), spdlog::sinks_init_list{forward, captures});
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        return captures;
    }();
    return hub;
}

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level) : m_store(std::make_shared<Store>()) {
    // Lines held back as repeats of lines logged before the capture are let out.
    zelvo::LogRateLimit::forgetAll();
    auto sink = std::make_shared<CaptureSink>(m_store);
    // The level is set before the sink joins the hub; otherwise a line from another thread could
    // slip in below it.
    sink->set_level(level);
    captureHub()->add_sink(sink);
    m_sink = sink;
}

// m_sink is held as void because CaptureSink is known only in this source, so the cast restores
// the type that the hub compares by pointer.
LogCapture::~LogCapture() { captureHub()->remove_sink(std::static_pointer_cast<CaptureSink>(m_sink)); }

std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> texts;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    for (const LoggedLine& line : m_store->lines) texts.push_back(line.text);
    return texts;
}

std::string LogCapture::text() const {
    std::string all;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    for (const LoggedLine& line : m_store->lines) {
        const auto level = spdlog::level::to_string_view(line.level);
        all.append(level.data(), level.size()).append(" ").append(line.text).append("\n");
    }
    return all;
}

// Drops the lines only; looks registered with onLine stay in force.
void LogCapture::clear() {
    {
        std::lock_guard<std::mutex> lock(m_store->mutex);
        m_store->lines.clear();
    }
    zelvo::LogRateLimit::forgetAll();
}

// The level must match exactly, unlike the constructor's "and above": asking for warn leaves out
// errors. An empty text matches every line.
std::vector<LoggedLine> LogCapture::find(std::string_view text, spdlog::level::level_enum level) const {
    std::vector<LoggedLine> found;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    for (const LoggedLine& line : m_store->lines) {
        if (line.text.find(text) == std::string::npos) continue;
        if (level != spdlog::level::off && line.level != level) continue;
        found.push_back(line);
    }
    return found;
}

// The deadline is fixed at the start, so unrelated lines that wake the wait do not extend it.
// Matches are counted afresh on each pass, since clear() may have emptied the store meanwhile, and
// before the clock is checked, so a zero time-out still makes one look.
bool LogCapture::waitFor(std::string_view text, std::size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_store->mutex);
    for (;;) {
        std::size_t matches = 0;
        for (const LoggedLine& line : m_store->lines) {
            if (line.text.find(text) != std::string::npos) ++matches;
        }
        if (matches >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m_store->changed.wait_until(lock, deadline);
    }
}

// Applies to lines logged from now on, not to those already stored. A look cannot be withdrawn, so
// what it refers to must live as long as the capture.
void LogCapture::onLine(std::string text, std::function<void()> look) {
    std::lock_guard<std::mutex> lock(m_store->mutex);
    m_store->looks.emplace_back(std::move(text), std::move(look));
}

}  // namespace zelvotest
