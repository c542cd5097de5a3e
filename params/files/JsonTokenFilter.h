#pragma once
// The text of a parameter document on its way from the file to the JSON
// parser, with what no loader reads taken out before the parser holds it:
// the value of a key the loaders never read (isReadDocumentKey), however
// long or deep, comes out as `0`, and a key longer than any read key as "".
// The parser holds a token whole, and a copy of it for its messages; here a
// string or number is held only up to kMaxTokenBytes, so a document costs
// bounded memory outside its parsed tree whatever one token holds. A longer
// token that a loader would read, or nesting deeper than kMaxDepth, ends the
// text early (the parse then fails) with refused() set. One per parse.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

class JsonTokenFilter {
public:
    static constexpr std::size_t kMaxTokenBytes = 1 << 20;
    static constexpr std::size_t kMaxDepth = 512;

    explicit JsonTokenFilter(std::istream& in) : m_in(in) {}

    // The next character of the filtered text, or EOF.
    int get();
    bool refused() const { return m_refused; }
    const char* refusal() const { return m_refusal; }

    // An input iterator over the filtered text, for the parser.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        explicit Iterator(JsonTokenFilter* filter) : m_filter(filter) { advance(); }
        const char& operator*() const { return m_current; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            advance();
            return before;
        }
        bool operator==(const Iterator& other) const { return m_filter == other.m_filter; }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        void advance();
        JsonTokenFilter* m_filter = nullptr;  // null at the end
        char m_current = 0;
    };
    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

private:
    struct SLevel {
        bool object;
        bool keyUnread;  // the last key of this object is read by no loader
    };
    void refuse(const char* why);
    // Reads a string whose opening quote was read into m_out, whole when it
    // fits the bound; false when it does not (the rest left unread).
    bool readString();
    // Reads what is left of a string, holding nothing.
    void skipStringRest();
    // Reads a whole value (its first character `c`), holding nothing.
    void skipValue(int c);
    bool valueUnread() const { return !m_levels.empty() && m_levels.back().object && m_levels.back().keyUnread; }

    std::istream& m_in;
    std::string m_out;  // characters waiting to go out
    std::size_t m_outAt = 0;
    std::vector<SLevel> m_levels;
    bool m_expectKey = false;
    bool m_afterColon = false;  // the next character starts a member's value
    bool m_inWhite = false;
    std::size_t m_run = 0;  // characters of the number or literal under way
    bool m_refused = false;
    const char* m_refusal = "";
};
