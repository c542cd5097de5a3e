#pragma once
// Common part of the two parsers: the cache of frame objects (one per class
// name, reused for every frame of that class) and the hook through which
// tests watch what reaches a parser. A parser is entered by the frame
// dispatcher with the model lock held, so never from two threads at once.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/FrameWrapper.h"
#include "protocol/CBaseFrame.h"

class CAbstractParser {
public:
    explicit CAbstractParser(std::string name) : m_name(std::move(name)) {}
    virtual ~CAbstractParser() = default;
    CAbstractParser(const CAbstractParser&) = delete;
    CAbstractParser& operator=(const CAbstractParser&) = delete;

    // Runs the frame's processing to its end on the calling thread.
    virtual void parse(const FrameWrapperPtr& frame) = 0;

    const std::string& getName() const { return m_name; }

    // Tests: called with the parser's name for every frame a parser receives.
    using Observer = std::function<void(const std::string& parser, const FrameWrapperPtr& frame)>;
    static void setObserverForTesting(Observer observer);

protected:
    // The cached object of the frame's class, created on first need; null
    // (logged) when the class is not registered. Nothing is cached then.
    std::shared_ptr<CBaseFrame> getFrameObject(const FrameWrapperPtr& frame);
    void notifyObserver(const FrameWrapperPtr& frame);
    // ready/check (as the parser asks), process, then send each result.
    void runFrame(const std::shared_ptr<CBaseFrame>& object, const FrameWrapperPtr& frame, bool withCheck);

private:
    std::string m_name;
    std::map<std::string, std::shared_ptr<CBaseFrame>> m_cache;
};
