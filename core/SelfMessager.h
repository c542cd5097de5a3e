#pragma once
// The in-process publish/subscribe bus. Topics are texts (the table of numbered
// topics is in core/MessageTopics.h); each message type has its own subscriber
// table, so a message of another type never reaches a subscriber.
//
// publish() copies the topic's subscribers and the message and queues the
// delivery on the one message thread (CSelfMessagerThread), which delivers in
// publishing order; send() calls the subscribers at once on the caller's
// thread with the caller's own message, which they may fill in.
//
// Thread-safety: any thread may publish, send, subscribe or unsubscribe. The
// subscriber lists are read and changed under one reader/writer gate that lets
// writers go first; callbacks always run outside the gate, so a callback may
// publish, send, subscribe or unsubscribe. Once unsubscribe() returns, the
// removed callback is not running on another thread and will not be called
// again, so an owner may unsubscribe in its destructor and go.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/CSelfMessagerThread.h"
#include "core/ReaderWriterGate.h"

// One subscription: ordered by (first, second); the owner identifies it on
// removal. Every subscription of the service uses 1 and 1.
template <class T>
struct SelfMessagerSubscription {
    int32_t first = 1;
    int32_t second = 1;
    void* owner = nullptr;
    std::function<void(T&)> callback;
};

namespace selfmessager_detail {

// The bus's reader/writer gate: publishing and sending are readers,
// subscribing and unsubscribing writers; a new reader waits while a writer
// waits or writes.
zelvo::ReaderWriterGate& busGate();

class ReaderScope {
public:
    ReaderScope() { busGate().enterReader(); }
    ~ReaderScope() { busGate().leaveReader(); }
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;
};

class WriterScope {
public:
    WriterScope() { busGate().enterWriter(); }
    ~WriterScope() { busGate().leaveWriter(); }
    WriterScope(const WriterScope&) = delete;
    WriterScope& operator=(const WriterScope&) = delete;
};

// Whether a subscription is still wanted, and who is calling it right now.
// unsubscribe() retires it and waits until calls on other threads returned.
class Liveness {
public:
    bool enterCall();
    void leaveCall();
    void retire();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_active = true;
    std::vector<std::thread::id> m_callers;
};

void logCallbackFailure(const std::string& topic, const char* what);

template <class T>
struct Entry {
    SelfMessagerSubscription<T> subscription;
    std::shared_ptr<Liveness> liveness;
};

template <class T>
using EntryList = std::vector<Entry<T>>;

// One table per message type, created on first use and kept until exit (never
// destroyed, so owners that unsubscribe during exit still find it).
template <class T>
std::unordered_map<std::string, EntryList<T>>& table() {
    static auto* topics = [] {
        auto* map = new std::unordered_map<std::string, EntryList<T>>();
        map->max_load_factor(1.0f);
        return map;
    }();
    return *topics;
}

template <class T>
void callEach(const std::string& topic, const EntryList<T>& entries, T& message) {
    for (const auto& entry : entries) {
        if (!entry.liveness->enterCall()) continue;
        try {
            entry.subscription.callback(message);
        } catch (const std::exception& e) {
            logCallbackFailure(topic, e.what());
        } catch (...) {
            logCallbackFailure(topic, "unknown exception");
        }
        entry.liveness->leaveCall();
    }
}

}  // namespace selfmessager_detail

class SelfMessager {
public:
    // Queues one delivery of a copy of `message` to the topic's present
    // subscribers; returns at once. A topic nobody subscribed to gets none.
    template <class T>
    static void publish(const std::string& topic, const T& message) {
        using namespace selfmessager_detail;
        std::shared_ptr<EntryList<T>> entries;
        {
            ReaderScope reader;
            auto& topics = table<T>();
            auto it = topics.find(topic);
            if (it == topics.end()) return;
            entries = std::make_shared<EntryList<T>>(it->second);
            // Queued while the gate is held so that deliveries keep the order
            // in which publishers passed it.
            auto copy = std::make_shared<T>(message);
            CSelfMessagerThread::postDelivery(
                [topic, entries, copy] { callEach<T>(topic, *entries, *copy); });
        }
    }

    // Calls the topic's subscribers now, on this thread, with `message`.
    template <class T>
    static void send(const std::string& topic, T& message) {
        using namespace selfmessager_detail;
        EntryList<T> entries;
        {
            ReaderScope reader;
            auto& topics = table<T>();
            auto it = topics.find(topic);
            if (it == topics.end()) return;
            entries = it->second;
        }
        callEach<T>(topic, entries, message);
    }

    // Adds the subscription after those with equal ordering numbers.
    template <class T>
    static void subscribe(const std::string& topic, SelfMessagerSubscription<T> subscription) {
        using namespace selfmessager_detail;
        if (!subscription.callback) {
            spdlog::warn("SelfMessager/{} empty callback on {}", __func__, topic);
            return;
        }
        WriterScope writer;
        auto& list = table<T>()[topic];
        auto pos = std::upper_bound(list.begin(), list.end(), subscription, [](const auto& s, const Entry<T>& e) {
            return std::pair(s.first, s.second) < std::pair(e.subscription.first, e.subscription.second);
        });
        list.insert(pos, Entry<T>{std::move(subscription), std::make_shared<Liveness>()});
    }

    // Removes the first subscription of the topic whose owner matches; the
    // ordering numbers and callback are not compared. The topic itself stays.
    template <class T>
    static void unsubscribe(const std::string& topic, const SelfMessagerSubscription<T>& subscription) {
        using namespace selfmessager_detail;
        std::shared_ptr<Liveness> removed;
        {
            WriterScope writer;
            auto& topics = table<T>();
            auto it = topics.find(topic);
            if (it == topics.end()) return;
            auto& list = it->second;
            auto pos = std::find_if(list.begin(), list.end(),
                                    [&](const Entry<T>& e) { return e.subscription.owner == subscription.owner; });
            if (pos == list.end()) return;
            removed = pos->liveness;
            list.erase(pos);
        }
        // Outside the gate: a running callback may itself need the gate.
        removed->retire();
    }
};
