#pragma once
// Common part of the two parsers: the cache of frame objects (one per class
// name, reused for every frame of that class), the plain parse path that the
// FPGA parser uses, and the hook through which tests watch what reaches a
// parser. Parsing runs with the model lock held (taken here and by the frame
// dispatcher), so a parser and its cached objects never run on two threads
// at once.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>

#include "core/FrameWrapper.h"
#include "protocol/CBaseFrame.h"

class CAbstractParser {
public:
    explicit CAbstractParser(std::string name) : m_name(std::move(name)) {}
    virtual ~CAbstractParser() = default;
    CAbstractParser(const CAbstractParser&) = delete;
    CAbstractParser& operator=(const CAbstractParser&) = delete;

    // Finds the frame's object, hands the frame over, and when the object is
    // ready and the frame checks out, processes it and sends each result.
    virtual void parse(const FrameWrapperPtr& frame);

    // The cached object of the frame's class, created on first need; empty
    // (logged "Failed to create frame: {}") when the class is not registered.
    // Nothing is cached then, so the next such frame is logged again.
    std::shared_ptr<CBaseFrame> getFrame(const FrameWrapperPtr& frame);

    const std::string& getName() const { return m_name; }

    // Tests: called with the parser's name for every frame a parser receives.
    using Observer = std::function<void(const std::string& parser, const FrameWrapperPtr& frame)>;
    static void setObserverForTesting(Observer observer);

protected:
    void notifyObserver(const FrameWrapperPtr& frame);

private:
    std::string m_name;
    std::map<std::string, std::shared_ptr<CBaseFrame>> m_cache;
};

// The process-wide parser of a kind: made on first use, deleted only by
// release(), so that a parser left at exit is never destroyed after the
// logger it logs to. Thread-safe.
template <typename Parser>
class CParserInstance {
public:
    static Parser* get() {
        std::lock_guard<std::mutex> lock(mutex());
        if (!instance()) instance() = new Parser;
        return instance();
    }
    static void release() {
        Parser* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex());
            std::swap(old, instance());
        }
        delete old;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Parser*& instance() {
        static Parser* p = nullptr;
        return p;
    }
};
