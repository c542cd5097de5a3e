#pragma once
// GB2312 <-> UTF-8 for the texts that the host and the front panel exchange in
// GB2312 (glibc iconv). Failures give -1 or an empty text, never an exception.
// Thread-safe: each thread converts with converters of its own, kept open
// for its next texts.
#include <cstddef>
#include <string>

namespace zelvo {

// Converts `input` from `fromCode` to `toCode` into `output` (cleared first)
// and writes a terminating zero after the converted bytes. At most
// outputSize - 1 bytes of converted text are produced so the terminator always
// fits. Returns 0, or -1 when the converter cannot be opened, the input is
// invalid or incomplete, or the output has no room.
int convertCharset(const char* fromCode, const char* toCode, const char* input, size_t inputLength,
                   char* output, size_t outputSize);

std::string gb2312ToUtf8(const std::string& text);
// GBK (a superset of GB2312) to UTF-8; empty when the text is no GBK.
std::string gbkToUtf8(const std::string& text);
std::string utf8ToGb2312(const std::string& text);
// As utf8ToGb2312 for a zero-terminated text (null gives an empty text).
std::string utf8CStrToGb2312(const char* text);
// UTF-8 to GBK; when a character has no GBK form, the bytes converted before it.
std::string utf8ToGbk(const std::string& text);

}  // namespace zelvo
