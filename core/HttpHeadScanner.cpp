#include "core/HttpHeadScanner.h"

namespace zelvo {

namespace {

bool space(char byte) { return byte == ' ' || byte == '\t'; }
bool digit(char byte) { return byte >= '0' && byte <= '9'; }
char lower(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

constexpr std::string_view kLength = "content-length:";
constexpr std::string_view kCookie = "cookie:";
constexpr std::string_view kCoding = "transfer-encoding:";
// A length has at most so many digits (below 2^64).
constexpr size_t kMaxDigits = 19;

}  // namespace

// Fields count as the library stores them: each header, each query argument,
// each cookie. A head the library could not hold with its records beside it
// in the pool's room is too large as well. What a proxy in front could read
// otherwise than the library is a bad field: a length stated twice with two
// numbers (the same number again is the same length), a length that is no
// plain number, a field name with white space in it, a field folded over a
// line starting with white space. A body framed by a transfer coding is
// refused whatever the coding (`Coded`). Empty lines before the request line
// are skipped, as the library does; a line ends with LF, with or without CR
// before it.
HttpHeadScanner::EHead HttpHeadScanner::feed(std::string_view bytes) {
    for (const char byte : bytes) {
        if (m_verdict != EHead::Incomplete) break;
        if (m_at >= m_maxBytes) {
            m_verdict = EHead::TooLarge;
            break;
        }
        ++m_at;
        if (byte == '\n') {
            m_pendingCr = false;
            endLine();
            continue;
        }
        if (m_pendingCr) take('\r');
        m_pendingCr = byte == '\r';
        if (!m_pendingCr) take(byte);
    }
    return m_verdict;
}

bool HttpHeadScanner::prefixIs(std::string_view lowerName) const {
    return m_lineBytes >= lowerName.size() && std::string_view(m_prefix, lowerName.size()) == lowerName;
}

void HttpHeadScanner::take(char byte) {
    if (m_lineBytes == 0) {
        m_line = !m_requestLineDone ? ELine::RequestLine : space(byte) ? ELine::Folded : ELine::Field;
        m_colonSeen = false;
        m_spaceInName = false;
        m_lengthLine = false;
        m_semicolons = 0;
        m_value = EValue::Leading;
        m_digits = 0;
        m_number = 0;
    }
    const size_t index = m_lineBytes++;
    m_last = byte;
    switch (m_line) {
        case ELine::RequestLine:
            // Query arguments: from the first '?' to the space after it.
            if (byte == '?' && !m_querySeen) {
                m_querySeen = true;
                m_inQuery = true;
                ++m_fields;
            } else if (m_inQuery) {
                if (byte == '&') ++m_fields;
                if (byte == ' ') m_inQuery = false;
            }
            return;
        case ELine::Folded:
            return;
        case ELine::Field:
            break;
    }
    if (index < kPrefixBytes) m_prefix[index] = lower(byte);
    if (m_lineBytes == kLength.size()) m_lengthLine = prefixIs(kLength);
    if (!m_colonSeen) {
        if (byte == ':') m_colonSeen = true;
        if (space(byte)) m_spaceInName = true;
    }
    if (byte == ';') ++m_semicolons;
    if (!m_lengthLine || index < kLength.size()) return;
    switch (m_value) {
        case EValue::Leading:
            if (digit(byte)) {
                m_value = EValue::Digits;
                m_digits = 1;
                m_number = static_cast<unsigned>(byte - '0');
            } else if (!space(byte)) {
                m_value = EValue::Invalid;
            }
            return;
        case EValue::Digits:
            if (digit(byte)) {
                if (++m_digits <= kMaxDigits) m_number = m_number * 10 + static_cast<unsigned>(byte - '0');
            } else {
                m_value = space(byte) ? EValue::Trailing : EValue::Invalid;
            }
            return;
        case EValue::Trailing:
            if (!space(byte)) m_value = EValue::Invalid;
            return;
        case EValue::Invalid:
            return;
    }
}

void HttpHeadScanner::endLine() {
    const size_t bytes = m_lineBytes;
    m_lineBytes = 0;
    if (bytes == 0) {
        if (m_requestLineDone) finishHead();
        return;
    }
    switch (m_line) {
        case ELine::RequestLine:
            m_requestLineDone = true;
            m_inQuery = false;
            return;
        case ELine::Folded:
            m_bad = true;
            return;
        case ELine::Field:
            break;
    }
    ++m_fields;
    if (!m_colonSeen || m_spaceInName) m_bad = true;
    if (bytes > kCookie.size() && std::string_view(m_prefix, kCookie.size()) == kCookie) {
        m_fields += 1 + m_semicolons;
        m_cookieBytes += bytes;
    }
    if (m_lengthLine) {
        const bool number = (m_value == EValue::Digits || m_value == EValue::Trailing) && m_digits <= kMaxDigits;
        if (!number || (m_lengthSeen && m_number != m_length)) m_bad = true;
        // White space after the number is allowed, but the library then
        // answers with a broken reply of its own.
        if (space(m_last)) m_bad = true;
        m_lengthSeen = true;
        m_length = m_number;
    }
    if (bytes >= kCoding.size() && std::string_view(m_prefix, kCoding.size()) == kCoding) m_coded = true;
}

void HttpHeadScanner::finishHead() {
    if (m_fields > m_maxFields) {
        m_verdict = EHead::TooManyFields;
    } else if (m_at + (m_fields + kPoolOwnRecords) * kPoolBytesPerField + m_cookieBytes > m_poolRoom) {
        m_verdict = EHead::TooLarge;
    } else if (m_bad) {
        m_verdict = EHead::BadField;
    } else {
        m_verdict = m_coded ? EHead::Coded : EHead::Complete;
    }
}

}  // namespace zelvo
