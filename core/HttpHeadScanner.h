#pragma once
// Reads an HTTP request head (the request line and the header fields up to
// the empty line) as its bytes come, and says what they make of it: whole,
// too large, or refused for a field a proxy in front could read otherwise.
// It keeps a few counters and the first bytes of the line it is in, never
// the head itself, so a head trickled a byte per packet costs the same per
// byte as one that comes whole. Not thread-safe: one per connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvo {

class HttpHeadScanner {
public:
    enum class EHead { Incomplete, Complete, TooLarge, TooManyFields, BadField, Coded };

    // `maxBytes`: the request line and fields together; `maxFields`: header
    // fields, query arguments and cookies together; `poolRoom`: what the
    // library holding the head has for its bytes and its records of them.
    HttpHeadScanner(size_t maxBytes, size_t maxFields, size_t poolRoom)
        : m_maxBytes(maxBytes), m_maxFields(maxFields), m_poolRoom(poolRoom) {}

    // Takes the next bytes the client sent; the verdict so far. Bytes after
    // a verdict are not looked at.
    EHead feed(std::string_view bytes);
    EHead verdict() const { return m_verdict; }
    // Once Complete: whether the head states a body (a length above 0).
    bool statesBody() const { return m_length > 0; }
    // Once Complete: the stated body length (0 for none).
    unsigned long long statedLength() const { return m_length; }

    // The library's records beside the head's bytes: one per field (in
    // this version 56 bytes, rounded up) and a few of its own; a cookie
    // header is held twice.
    static constexpr size_t kPoolBytesPerField = 64;
    static constexpr size_t kPoolOwnRecords = 8;

private:
    enum class ELine { RequestLine, Field, Folded };
    enum class EValue { Leading, Digits, Trailing, Invalid };
    static constexpr size_t kPrefixBytes = 18;  // "transfer-encoding:"

    void take(char byte);  // one byte of a line (a CR before its LF excluded)
    void endLine();
    void finishHead();
    bool prefixIs(std::string_view lowerName) const;

    const size_t m_maxBytes;
    const size_t m_maxFields;
    const size_t m_poolRoom;
    EHead m_verdict = EHead::Incomplete;
    size_t m_at = 0;  // bytes taken so far
    size_t m_fields = 0;
    size_t m_cookieBytes = 0;
    bool m_requestLineDone = false;
    bool m_bad = false;
    bool m_coded = false;
    bool m_lengthSeen = false;
    unsigned long long m_length = 0;
    // The line being read.
    bool m_pendingCr = false;  // a CR that ends the line if LF comes next
    size_t m_lineBytes = 0;
    ELine m_line = ELine::RequestLine;
    char m_prefix[kPrefixBytes] = {};  // its first bytes, in lower case
    char m_last = 0;
    bool m_colonSeen = false;
    bool m_spaceInName = false;
    bool m_lengthLine = false;  // a "Content-Length:" field
    size_t m_semicolons = 0;
    bool m_inQuery = false;
    bool m_querySeen = false;
    // A length field's value: white space, digits, white space.
    EValue m_value = EValue::Leading;
    size_t m_digits = 0;
    unsigned long long m_number = 0;
};

}  // namespace zelvo
