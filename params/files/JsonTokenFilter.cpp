/*
 * Reads a JSON text once, character by character, and hands the parser a reduced copy of it. The
 * parser pulls through Iterator, whose advance() calls get(); get() first empties m_out, then
 * reads on from the stream. The stack m_levels with m_expectKey and m_afterColon tells a key from
 * a value, and a key judged unread makes get() replace the value after it. Syntax is not checked
 * here: malformed text is passed on for the parser to reject.
 */
#include "params/files/JsonTokenFilter.h"

#include <cstdio>

#include "params/store/DocumentKeys.h"

namespace {

bool isWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// At the end the filter pointer becomes null, which makes the iterator equal to end(). Copies of
// an iterator share the filter's position, so advancing one uses up input for the others.
void JsonTokenFilter::Iterator::advance() {
    const int c = m_filter ? m_filter->get() : EOF;
    if (c == EOF)
        m_filter = nullptr;
    else
        m_current = static_cast<char>(c);
}

// Drops the part of the token already held, so the parser gets none of it; from then on get()
// returns EOF.
void JsonTokenFilter::refuse(const char* why) {
    m_refused = true;
    m_refusal = why;
    m_out.clear();
    m_outAt = 0;
}

bool JsonTokenFilter::readString() {
    for (;;) {
        const int c = m_in.get();
        if (c == EOF) return true;  // cut short: the parser says so
        m_out.push_back(static_cast<char>(c));
        // The escaped character is taken along with its backslash, so \" does not end the string.
        // The size test thus never stops between the two, and skipStringRest can start cleanly.
        if (c == '\\') {
            const int escaped = m_in.get();
            if (escaped == EOF) return true;
            m_out.push_back(static_cast<char>(escaped));
        } else if (c == '"') {
            return true;
        }
        // Tested after the closing quote is handled, so a string passes with up to kMaxTokenBytes
        // + 1 bytes, both quotes counted.
        if (m_out.size() > kMaxTokenBytes) return false;
    }
}

void JsonTokenFilter::skipStringRest() {
    for (int c = m_in.get(); c != EOF && c != '"'; c = m_in.get())
        if (c == '\\' && m_in.get() == EOF) return;
}

void JsonTokenFilter::skipValue(int c) {
    if (c == '"') {
        skipStringRest();
        return;
    }
    if (c == '{' || c == '[') {
        // Strings are skipped as units so that brackets in them do not count: in {"a":"}"} only
        // the last brace brings depth to 0. Depth is a mere counter, so kMaxDepth does not apply
        // here.
        for (std::size_t depth = 1; depth > 0;) {
            const int d = m_in.get();
            if (d == EOF) return;
            if (d == '"')
                skipStringRest();
            else if (d == '{' || d == '[')
                ++depth;
            else if (d == '}' || d == ']')
                --depth;
        }
        return;
    }
    // A number or a literal: up to the character that ends it, left unread.
    for (int d = m_in.peek(); d != EOF && d != ',' && d != '}' && d != ']' && !isWhite(d); d = m_in.peek()) m_in.get();
}

int JsonTokenFilter::get() {
    for (;;) {
        // The cast keeps a byte such as 0xFF from looking like EOF, which is negative.
        if (m_outAt < m_out.size()) return static_cast<unsigned char>(m_out[m_outAt++]);
        m_out.clear();
        m_outAt = 0;
        if (m_refused) return EOF;
        const int c = m_in.get();
        if (c == EOF) return EOF;
        // A run of white space is one character to the parser, which holds
        // what lies between two tokens for its messages.
        if (isWhite(c)) {
            if (m_inWhite) continue;
            m_inWhite = true;
            m_run = 0;
            return c;
        }
        m_inWhite = false;
        // White space was handled above without touching m_afterColon, so in "k" : 5 the 5 still
        // counts as the start of the value.
        const bool valueStarts = m_afterColon;
        m_afterColon = false;
        if (valueStarts && valueUnread()) {
            // No loader reads it: the parser sees a number it skips.
            skipValue(c);
            m_out = "0";
            continue;
        }
        switch (c) {
            case '"': {
                const bool key = m_expectKey && !m_levels.empty() && m_levels.back().object;
                m_out.push_back('"');
                const bool whole = readString();
                if (key) {
                    m_expectKey = false;
                    if (whole) {
                        // A key written with escapes may be a read one: the
                        // loader decides.
                        const std::string_view text(m_out.data() + 1, m_out.size() > 1 ? m_out.size() - 2 : 0);
                        m_levels.back().keyUnread =
                            text.find('\\') == std::string_view::npos && !isReadDocumentKey(text);
                    } else {
                        // Longer than any key a loader reads.
                        m_levels.back().keyUnread = true;
                        skipStringRest();
                        // The value is dropped later by keyUnread, so an overlong key with the
                        // value [1,2] comes out as "":0.
                        m_out = "\"\"";
                    }
                    continue;
                }
                if (!whole) {
                    refuse("a string longer than the bound of a token");
                    return EOF;
                }
                continue;
            }
            case '{':
            case '[':
                // 512 open levels pass and the 513th is refused. Levels inside a skipped value are
                // never pushed and do not count.
                if (m_levels.size() >= kMaxDepth) {
                    refuse("nesting deeper than the bound");
                    return EOF;
                }
                m_levels.push_back({c == '{', false});
                m_expectKey = c == '{';
                m_run = 0;
                return c;
            case '}':
            case ']':
                if (!m_levels.empty()) m_levels.pop_back();
                m_expectKey = false;
                m_run = 0;
                return c;
            case ',':
                // After a comma a string is a key in an object but a value in an array.
                m_expectKey = !m_levels.empty() && m_levels.back().object;
                m_run = 0;
                return c;
            case ':':
                m_expectKey = false;
                m_afterColon = true;
                m_run = 0;
                return c;
            default:
                // A number or a literal.
                if (++m_run > kMaxTokenBytes) {
                    refuse("a number longer than the bound of a token");
                    return EOF;
                }
                return c;
        }
    }
}
