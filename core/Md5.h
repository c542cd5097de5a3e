#pragma once
// MD5 (RFC 1321) with a lower-case hexadecimal result: file digests and the
// parameter profile; SHA-256 over the same calls where two files' contents are
// told equal by their digests, which no one can make collide. A context
// belongs to one caller at a time.
#include <cstddef>
#include <memory>
#include <string>

namespace zelvo {

class Md5Context;

struct Md5ContextDeleter {
    void operator()(Md5Context* context) const;
};
using Md5ContextPtr = std::unique_ptr<Md5Context, Md5ContextDeleter>;

// A fresh context; null only when the digest cannot be set up at all.
Md5ContextPtr md5Init();
// A SHA-256 context for the same calls (its result 64 hex digits).
Md5ContextPtr sha256Init();
void md5Update(Md5Context* context, const void* bytes, size_t length);
// The 16 digest bytes as 32 lower-case hex digits; the context is finished
// afterwards (further updates are ignored).
std::string md5FinalHex(Md5Context* context);

// The digest of one buffer, for callers that have all bytes at hand.
std::string md5Hex(const void* bytes, size_t length);

}  // namespace zelvo
