#include "platform/Charset.h"

#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelvo {

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The converters a thread has opened, kept open for its next texts: glibc
// loads a code's module when a converter opens and unloads it once the last
// one closes, so a converter opened per text cost a module load and unload
// (and the page-table work of both) for each of the thousands of texts a
// save of many screens converts. A few pairs of codes are in use; past
// kKept pairs, a converter is opened for its one text as before.
class ThreadConverters {
public:
    ThreadConverters() = default;
    ThreadConverters(const ThreadConverters&) = delete;
    ThreadConverters& operator=(const ThreadConverters&) = delete;
    ~ThreadConverters() {
        for (const SOpen& open : m_open) ::iconv_close(open.cd);
    }

    // A converter in its initial state, or kNoConverter; `kept` tells
    // whether it stays open (else the caller closes it).
    iconv_t take(const char* fromCode, const char* toCode, bool& kept) {
        for (const SOpen& open : m_open) {
            if (open.from == fromCode && open.to == toCode) {
                kept = true;
                ::iconv(open.cd, nullptr, nullptr, nullptr, nullptr);  // a failed text may leave a shift state
                return open.cd;
            }
        }
        const iconv_t cd = ::iconv_open(toCode, fromCode);
        kept = cd != kNoConverter && m_open.size() < kKept;
        if (kept) m_open.push_back({fromCode, toCode, cd});
        return cd;
    }

private:
    static constexpr std::size_t kKept = 8;
    struct SOpen {
        std::string from;
        std::string to;
        iconv_t cd;
    };
    std::vector<SOpen> m_open;
};

}  // namespace

int convertCharset(const char* fromCode, const char* toCode, const char* input, size_t inputLength,
                   char* output, size_t outputSize) {
    if (!output || outputSize == 0 || (!input && inputLength > 0) || !fromCode || !toCode) return -1;
    thread_local ThreadConverters converters;
    bool kept = false;
    iconv_t cd = converters.take(fromCode, toCode, kept);
    if (cd == kNoConverter) return -1;
    std::memset(output, 0, outputSize);
    char* in = const_cast<char*>(input);
    size_t inLeft = inputLength;
    char* out = output;
    // One byte stays free for the terminator.
    size_t outLeft = outputSize - 1;
    size_t result = ::iconv(cd, &in, &inLeft, &out, &outLeft);
    if (result != static_cast<size_t>(-1)) {
        // Flush any shift state (none for these codes, but harmless).
        result = ::iconv(cd, nullptr, nullptr, &out, &outLeft);
    }
    if (!kept) ::iconv_close(cd);
    if (result == static_cast<size_t>(-1)) return -1;
    *out = '\0';
    return 0;
}

namespace {

std::string convert(const char* from, const char* to, const char* input, size_t length, size_t outputSize) {
    std::vector<char> buffer(outputSize);
    if (convertCharset(from, to, input, length, buffer.data(), buffer.size()) != 0) return {};
    return std::string(buffer.data());
}

}  // namespace

std::string gb2312ToUtf8(const std::string& text) {
    // Every GB2312 character needs at most 3 UTF-8 bytes for its 2 bytes, so 2n + 1 suffices.
    return convert("gb2312", "utf-8", text.data(), text.size(), 2 * text.size() + 1);
}

std::string gbkToUtf8(const std::string& text) {
    // No GBK byte or pair takes more than 3 UTF-8 bytes.
    return convert("gbk", "utf-8", text.data(), text.size(), 3 * text.size() + 1);
}

std::string utf8ToGb2312(const std::string& text) {
    return convert("utf-8", "gb2312", text.data(), text.size(), text.size() + 1);
}

std::string utf8CStrToGb2312(const char* text) {
    if (!text) return {};
    size_t length = std::strlen(text);
    return convert("utf-8", "gb2312", text, length, length + 1);
}

std::string utf8ToGbk(const std::string& text) {
    // A GBK character never takes more bytes than its UTF-8 form.
    std::vector<char> buffer(text.size() + 1, 0);
    // The converter stops at the first character it cannot convert and keeps
    // what it wrote before it (the buffer is zero-filled).
    convertCharset("utf-8", "gbk", text.data(), text.size(), buffer.data(), buffer.size());
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace zelvo
