/*
 * Wraps OpenSSL's EVP digests so that MD5 and SHA-256 share one context type and the same update
 * and final calls; only the init function picks the algorithm. A context takes its updates, then
 * one final, after which `finished` turns further calls into no-ops.
 */
#include "core/Md5.h"

#include <openssl/evp.h>

namespace zelvo {

class Md5Context {
public:
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
};

void Md5ContextDeleter::operator()(Md5Context* context) const {
    if (!context) return;
    EVP_MD_CTX_free(context->ctx);
    delete context;
}

namespace {
Md5ContextPtr digestInit(const EVP_MD* kind) {
    Md5ContextPtr context(new Md5Context);
    context->ctx = EVP_MD_CTX_new();
    // On failure the smart pointer's deleter frees what was built; EVP_MD_CTX_free accepts null.
    if (!context->ctx || EVP_DigestInit_ex(context->ctx, kind, nullptr) != 1) return nullptr;
    return context;
}
}  // namespace

Md5ContextPtr md5Init() { return digestInit(EVP_md5()); }

Md5ContextPtr sha256Init() { return digestInit(EVP_sha256()); }

void md5Update(Md5Context* context, const void* bytes, size_t length) {
    if (!context || context->finished || length == 0) return;
    EVP_DigestUpdate(context->ctx, bytes, length);
}

std::string md5FinalHex(Md5Context* context) {
    if (!context || context->finished) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Set before the final step, so a failed one also ends the context.
    context->finished = true;
    if (EVP_DigestFinal_ex(context->ctx, digest, &size) != 1) return {};
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0x3A becomes "3a".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0F];
    }
    return text;
}

std::string md5Hex(const void* bytes, size_t length) {
    auto context = md5Init();
    md5Update(context.get(), bytes, length);
    return md5FinalHex(context.get());
}

}  // namespace zelvo
