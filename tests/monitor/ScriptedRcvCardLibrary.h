/*
 * Each library call locks the one mutex, appends its text line to the shared log and answers from
 * the tables the setters filled, so a test thread can change the script while another thread makes
 * calls. Failures come back as negative codes: -3 for a port outside the table, -5 for a card
 * outside its port, -7 for an unknown key. To stop a caller midway, a test calls holdCard(), polls
 * isHolding() until the call has arrived, does its work and then calls release().
 */
#pragma once
// A receiving-card library scripted by the test: its devices, ports (marks,
// keys, failing marks) and card records, with a log of every call. Installed
// as the library in use for the life of the object. One card call can be held
// until the test releases it, to stop a pass in the middle of a port.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RcvCardLibrary.h"

namespace zelvotest {

class ScriptedRcvCardLibrary : public IRcvCardLibrary {
public:
    // One scripted port. Its position in the vector given to setPorts() is the absolute port index
    // that the calls ask for.
    struct Port {
        SRcvPortMark mark;
        int32_t markResult = 0;  // negative: the mark cannot be read
        std::vector<SRcvCardInfo> cards;
    };

    ScriptedRcvCardLibrary() { platform::setRcvCardLibrary(this); }
    // Wakes a held call before the library is uninstalled. release() does not wait for that call
    // to return, so the calling thread must be finished before the members go.
    ~ScriptedRcvCardLibrary() override {
        release();
        platform::setRcvCardLibrary(nullptr);
    }

    // A card whose record carries the index and model, the rest zero.
    static SRcvCardInfo card(uint32_t recvIndex, int32_t model = 0) {
        SRcvCardInfo c;
        c.write(RcvCard_recvIndex, recvIndex);
        c.write(RcvCard_model, model);
        return c;
    }
    // A port of `cards` cards with indexes 0.. and the given model.
    static Port port(int32_t boardId, int32_t boardType, int32_t interfaceId, int cards, int32_t model = 0) {
        Port p;
        p.mark.boardId = boardId;
        p.mark.boardType = boardType;
        p.mark.interfaceId = interfaceId;
        for (int i = 0; i < cards; ++i) p.cards.push_back(card(uint32_t(i), model));
        return p;
    }

    // A negative portCount means the table's own size. Another value makes the reported count
    // disagree with the table: with two ports and a count of 4, ports 2 and 3 are announced but
    // fail with -3.
    void setPorts(std::vector<Port> ports, int32_t portCount = -1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ports = std::move(ports);
        m_portCount = portCount < 0 ? int32_t(m_ports.size()) : portCount;
    }
    // Stored as given, so unlike through setPorts() a negative count can be reported as well.
    void setPortCount(int32_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_portCount = count;
    }
    void setDeviceCount(int32_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deviceCount = count;
    }
    // The absolute index a port key resolves to (unknown keys fail).
    void setPortKey(int32_t boardId, int32_t interfaceId, int32_t absPortIndex) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys[{boardId, interfaceId}] = absPortIndex;
    }
    // The next call for this card waits until release().
    void holdCard(int32_t absPortIndex, int32_t cardIndex) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = {absPortIndex, cardIndex};
        m_holding = false;
        // This arms the hold. release() leaves m_hold as it is, so later calls for the card pass
        // until holdCard() arms it again.
        m_released = false;
    }
    // Can be polled during a hold because the waiting call gives up the mutex. After release() it
    // may still be true until the held thread has woken.
    bool isHolding() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_holding;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so a call cannot miss it between testing the flag and going to
        // sleep. A release that comes before the card's call means that call does not wait.
        m_released = true;
        m_cond.notify_all();
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }
    // The calls of the device search among `calls`.
    static std::vector<std::string> searchCalls(const std::vector<std::string>& calls) {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // rfind with position 0 matches only at the start, so the arguments after the name do
            // not matter. The last prefix covers both the board count and the output port
            // detection.
            if (c.rfind("VekSetIsUseLoopbackIP", 0) == 0 || c.rfind("VekSearchAllDeviceWithObject", 0) == 0 ||
                c.rfind("VekGetDeviceCounts", 0) == 0 || c.rfind("VekProcessorVDetect", 0) == 0)
                out.push_back(c);
        }
        return out;
    }

    int32_t VekSetIsUseLoopbackIP(int32_t use) override { return record("VekSetIsUseLoopbackIP " + std::to_string(use), 0); }
    int32_t VekSearchAllDeviceWithObject(int32_t how) override {
        return record("VekSearchAllDeviceWithObject " + std::to_string(how), 0);
    }
    // Does not go through record(): its result must be read under the lock, and record() takes the
    // same non-recursive mutex itself.
    int32_t VekGetDeviceCounts() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("VekGetDeviceCounts");
        return m_deviceCount;
    }
    int32_t VekProcessorVDetectBoardCountInfo(int32_t device) override {
        return record("VekProcessorVDetectBoardCountInfo " + std::to_string(device), 0);
    }
    int32_t VekProcessorVDetectAllOutputPortInfo(int32_t device) override {
        return record("VekProcessorVDetectAllOutputPortInfo " + std::to_string(device), 0);
    }
    int32_t VekProcessorVGetAbsPortIndexByPortMark(int32_t device, SRcvPortKey key, int32_t* absPortIndex) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("VekProcessorVGetAbsPortIndexByPortMark " + std::to_string(key.boardId) + " " +
                          std::to_string(key.interfaceId));
        const auto it = m_keys.find({key.boardId, key.interfaceId});
        // The output index stays unwritten for an unknown key. The device is not looked at, so all
        // devices share one key table.
        if (it == m_keys.end()) return -7;
        *absPortIndex = it->second;
        return 0;
    }
    int32_t VekProcessorVGetPortCount(int32_t device, int32_t kind) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("VekProcessorVGetPortCount " + std::to_string(device) + " " + std::to_string(kind));
        return m_portCount;
    }
    int32_t VekProcessorVGetPortMarkByAbsPortIndex(int32_t device, int32_t absPortIndex, SRcvPortMark* mark) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("VekProcessorVGetPortMarkByAbsPortIndex " + std::to_string(absPortIndex));
        // Checked against the table, not m_portCount, which may be scripted to differ.
        if (absPortIndex < 0 || size_t(absPortIndex) >= m_ports.size()) return -3;
        const Port& port = m_ports[size_t(absPortIndex)];
        if (port.markResult < 0) return port.markResult;
        *mark = port.mark;
        return 0;
    }
    int32_t VekReceiverDetectOneFast(int32_t device, int32_t absPortIndex, int32_t cardIndex,
                                     const void** record) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Logged before the hold, so calls() already shows the card while its call is waiting.
        m_calls.push_back("VekReceiverDetectOneFast " + std::to_string(absPortIndex) + " " + std::to_string(cardIndex));
        if (m_hold == std::pair(absPortIndex, cardIndex) && !m_released) {
            m_holding = true;
            // The predicate keeps a spurious wakeup from ending the hold early.
            m_cond.wait(lock, [this] { return m_released; });
            m_holding = false;
        }
        *record = nullptr;
        if (absPortIndex < 0 || size_t(absPortIndex) >= m_ports.size()) return -3;
        // A reference, not a copy: the record pointer handed out points into m_ports and is valid
        // only until setPorts() replaces the table or the object goes.
        const Port& port = m_ports[size_t(absPortIndex)];
        if (cardIndex < 0 || size_t(cardIndex) >= port.cards.size()) return -5;
        *record = port.cards[size_t(cardIndex)].bytes.data();
        return 0;
    }

private:
    // For calls with a fixed result. It locks m_mutex, so the caller must not hold it.
    int32_t record(std::string call, int32_t result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
        return result;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Port> m_ports;
    int32_t m_portCount = 0;
    int32_t m_deviceCount = 1;
    std::map<std::pair<int32_t, int32_t>, int32_t> m_keys;
    std::pair<int32_t, int32_t> m_hold{-1, -1};
    bool m_holding = false;
    // Starts true so that nothing waits before holdCard(), not even a call for port -1 and card
    // -1, which would equal the initial m_hold.
    bool m_released = true;
    std::vector<std::string> m_calls;
};

}  // namespace zelvotest
