#pragma once
// An immutable text shared by every holder: copying one copies a pointer,
// never the bytes. For large texts handed from thread to thread (the health
// settings on their way to the save thread), made once and read by all.
// A plain value type; thread-safe as a shared_ptr to const is.
#include <memory>
#include <ostream>
#include <string>
#include <utility>

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : m_text(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    const std::string& str() const { return m_text ? *m_text : none(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return str().empty(); }
    size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    // Whether both hold the one text object (no bytes compared).
    bool sameObject(const SharedText& other) const { return m_text == other.m_text; }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.m_text == b.m_text || a.str() == b.str();
    }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

private:
    static const std::string& none() {
        static const std::string none;
        return none;
    }
    std::shared_ptr<const std::string> m_text;
};
