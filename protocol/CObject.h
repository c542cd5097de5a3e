#pragma once
// Root of the frame class tree: an object knows the class name it was created
// under (the registry key). Immutable after construction.
#include <string>

class CObject {
public:
    explicit CObject(std::string className) : m_className(std::move(className)) {}
    virtual ~CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    virtual std::string getClassName() const { return m_className; }

private:
    const std::string m_className;
};
