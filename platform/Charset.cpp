#include "platform/Charset.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace zelvo {

int convertCharset(const char* fromCode, const char* toCode, const char* input, size_t inputLength,
                   char* output, size_t outputSize) {
    if (!output || outputSize == 0 || (!input && inputLength > 0)) return -1;
    iconv_t cd = ::iconv_open(toCode, fromCode);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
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
    ::iconv_close(cd);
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
    // As GB2312: a GBK character of 2 bytes takes at most 3 in UTF-8.
    return convert("gbk", "utf-8", text.data(), text.size(), 2 * text.size() + 1);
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
