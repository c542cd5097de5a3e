/*
 * Encrypts and decrypts buffers in place with AES-128, each 16-byte block on its own. The public
 * calls check the length, expand m_key into the round keys in m_w, then load each block into
 * m_state, run the rounds on it and write it back. The step methods share m_state and m_w, so they
 * work only in the right order: extendKey before any addRoundKey, and a block loaded before any
 * step. The key comes from the caller or from a process-wide cache guarded by a mutex.
 */
#include "protocol/CAES.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/PropertyStore.h"

namespace {

// Built-in key; a device may override it with the property below.
constexpr char kDefaultKey[] = "6105278493150827";
constexpr char kKeyProperty[] = "persist.zelvo.aeskey";

constexpr uint8_t kSBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// The inverse S-box, built once from the S-box.
struct InverseSBox {
    uint8_t v[256];
    // Swaps index and value: kSBox[0] is 0x63, so v[0x63] becomes 0. This needs every byte value
    // to occur exactly once in kSBox.
    constexpr InverseSBox() : v{} {
        for (int i = 0; i < 256; ++i) v[kSBox[i]] = static_cast<uint8_t>(i);
    }
};
constexpr InverseSBox kS1Box{};

// Round constants, held in the top byte. Each is the GF(2^8) double of the one before, so 0x80 is
// followed by 0x1b and then 0x36.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

uint32_t subWord(uint32_t w) {
    return (uint32_t(kSBox[(w >> 24) & 0xff]) << 24) | (uint32_t(kSBox[(w >> 16) & 0xff]) << 16) |
           (uint32_t(kSBox[(w >> 8) & 0xff]) << 8) | uint32_t(kSBox[w & 0xff]);
}

// Rotates left by one byte: 0x01020304 becomes 0x02030401.
uint32_t rotWord(uint32_t w) { return (w << 8) | (w >> 24); }

}  // namespace

namespace {

std::mutex g_keyMutex;
std::string g_cachedKey;  // empty until first read

}  // namespace

std::string CAES::configuredKey() {
    // Read once: on the device a property read starts a program.
    std::lock_guard<std::mutex> lock(g_keyMutex);
    // An empty string means "not read yet", which works because each path below stores a key of 16
    // characters.
    if (!g_cachedKey.empty()) return g_cachedKey;
    std::string fromSetting = platform::getProperty(kKeyProperty);
    if (fromSetting.empty()) {
        g_cachedKey = kDefaultKey;
    } else if (!checkKeyLen(static_cast<int>(fromSetting.size()))) {
        // Names the property but not its value, which keeps the key out of the log.
        spdlog::warn("CAES: {} must hold 16 characters; using the built-in key", kKeyProperty);
        g_cachedKey = kDefaultKey;
    } else {
        g_cachedKey = fromSetting;
    }
    return g_cachedKey;
}

// Objects that already exist keep the key they copied; only later default-constructed ones see a
// new setting.
void CAES::resetKeyCacheForTesting() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_cachedKey.clear();
}

CAES::CAES() {
    std::string key = configuredKey();
    // configuredKey returns exactly 16 characters, from the default or a length-checked setting,
    // so this copy stays in range.
    std::memcpy(m_key, key.data(), 16);
    m_key[16] = 0;
}

// Reads 16 bytes whatever the caller passes, so the pointer must not be null. The zero in
// m_key[16] is not part of the key; extendKey reads only the first 16 bytes.
CAES::CAES(const uint8_t key[16]) {
    std::memcpy(m_key, key, 16);
    m_key[16] = 0;
}

// The whole length is checked before the first block is touched, so a refused buffer is never
// partly encrypted. The caller must pad the data. Blocks do not influence each other: equal
// plaintext blocks give equal ciphertext blocks.
void CAES::Aes(uint8_t* buf, int len) {
    if (len <= 0 || len % 16 != 0) {
        // A negative multiple of 16 is refused without a message.
        if (len >= 0 || len % 16 != 0)
            std::printf("The length of the plaintext character must be a multiple of 16,now len = %d\n", len);
        return;
    }
    if (buf == nullptr) return;
    extendKey();
    for (int i = 0; i < len; i += 16) encryptBlock(buf + i);
}

// Refuses the same lengths as Aes: -5 prints the message, -16 returns silently. Padding is neither
// checked nor removed.
void CAES::DeAes(uint8_t* buf, int len) {
    if (len <= 0 || len % 16 != 0) {
        if (len >= 0 || len % 16 != 0)
            std::printf("The length of the ciphertext character must be a multiple of 16,now len = %d\n", len);
        return;
    }
    if (buf == nullptr) return;
    extendKey();
    for (int i = 0; i < len; i += 16) decryptBlock(buf + i);
}

// Fills 44 words, four for each of the 11 round keys. The first four are the key itself, with its
// first byte in the top bits of m_w[0].
void CAES::extendKey() {
    for (int i = 0; i < 4; ++i)
        m_w[i] = (uint32_t(m_key[4 * i]) << 24) | (uint32_t(m_key[4 * i + 1]) << 16) |
                 (uint32_t(m_key[4 * i + 2]) << 8) | uint32_t(m_key[4 * i + 3]);
    for (int i = 4; i < 44; ++i) {
        uint32_t t = m_w[i - 1];
        // Only the first word of each round key gets this extra mixing; i = 4 uses kRcon[0] and i
        // = 40 uses kRcon[9], the last entry.
        if (i % 4 == 0) t = subWord(rotWord(t)) ^ kRcon[i / 4 - 1];
        m_w[i] = m_w[i - 4] ^ t;
    }
}

// Round n uses words 4n to 4n + 3, one per column, with the top byte going to row 0. XOR undoes
// itself, so decryption uses the same method.
void CAES::addRoundKey(int round) {
    for (int c = 0; c < 4; ++c) {
        uint32_t w = m_w[round * 4 + c];
        for (int r = 0; r < 4; ++r) m_state[r][c] ^= static_cast<int>((w >> (24 - 8 * r)) & 0xff);
    }
}

void CAES::subBytes() {
    for (auto& row : m_state)
        for (int& v : row) v = getNumFromSBox(v);
}

void CAES::deSubBytes() {
    for (auto& row : m_state)
        for (int& v : row) v = getNumFromS1Box(v);
}

// Row r rotates left by r places and row 0 stays: row 1 holding a b c d becomes b c d a. The copy
// in tmp keeps values from being overwritten before they are read.
void CAES::shiftRows() {
    for (int r = 1; r < 4; ++r) {
        int tmp[4];
        for (int c = 0; c < 4; ++c) tmp[c] = m_state[r][(c + r) % 4];
        for (int c = 0; c < 4; ++c) m_state[r][c] = tmp[c];
    }
}

// Writes to the index that shiftRows reads from, which makes it the exact inverse.
void CAES::deShiftRows() {
    for (int r = 1; r < 4; ++r) {
        int tmp[4];
        for (int c = 0; c < 4; ++c) tmp[(c + r) % 4] = m_state[r][c];
        for (int c = 0; c < 4; ++c) m_state[r][c] = tmp[c];
    }
}

void CAES::mixColumns() {
    for (int c = 0; c < 4; ++c) {
        // All four results need the old column, so it is copied before the first write.
        int s0 = m_state[0][c], s1 = m_state[1][c], s2 = m_state[2][c], s3 = m_state[3][c];
        m_state[0][c] = GFMul2(s0) ^ GFMul3(s1) ^ s2 ^ s3;
        m_state[1][c] = s0 ^ GFMul2(s1) ^ GFMul3(s2) ^ s3;
        m_state[2][c] = s0 ^ s1 ^ GFMul2(s2) ^ GFMul3(s3);
        m_state[3][c] = GFMul3(s0) ^ s1 ^ s2 ^ GFMul2(s3);
    }
}

// Multiplies each column by the inverse of the mixColumns matrix, so running one after the other
// restores the state.
void CAES::deMixColumns() {
    for (int c = 0; c < 4; ++c) {
        int s0 = m_state[0][c], s1 = m_state[1][c], s2 = m_state[2][c], s3 = m_state[3][c];
        m_state[0][c] = GFMul14(s0) ^ GFMul11(s1) ^ GFMul13(s2) ^ GFMul9(s3);
        m_state[1][c] = GFMul9(s0) ^ GFMul14(s1) ^ GFMul11(s2) ^ GFMul13(s3);
        m_state[2][c] = GFMul13(s0) ^ GFMul9(s1) ^ GFMul14(s2) ^ GFMul11(s3);
        m_state[3][c] = GFMul11(s0) ^ GFMul13(s1) ^ GFMul9(s2) ^ GFMul14(s3);
    }
}

// Doubles a byte in GF(2^8). A bit shifted out at the top is folded back with 0x1b: 0x57 gives
// 0xae, while 0x80 gives 0x1b.
int CAES::GFMul2(int s) {
    int r = (s << 1) & 0xff;
    if (s & 0x80) r ^= 0x1b;
    return r;
}
int CAES::GFMul3(int s) { return GFMul2(s) ^ s; }
int CAES::GFMul4(int s) { return GFMul2(GFMul2(s)); }
int CAES::GFMul8(int s) { return GFMul2(GFMul4(s)); }
// Addition in this field is XOR, so the larger factors are built from smaller ones: 9 = 8 + 1, 11
// = 9 + 2, 12 = 8 + 4, 13 = 12 + 1, 14 = 12 + 2.
int CAES::GFMul9(int s) { return GFMul8(s) ^ s; }
int CAES::GFMul11(int s) { return GFMul9(s) ^ GFMul2(s); }
int CAES::GFMul12(int s) { return GFMul8(s) ^ GFMul4(s); }
int CAES::GFMul13(int s) { return GFMul12(s) ^ s; }
int CAES::GFMul14(int s) { return GFMul12(s) ^ GFMul2(s); }

// General product by doubling and adding, one bit of n at a time. For n = 3 and s = 0x57 it XORs
// 0x57 with 0xae and returns 0xf9, the same as GFMul3.
int CAES::GFMul(int n, int s) {
    int result = 0;
    int a = s & 0xff;
    for (int b = n & 0xff; b; b >>= 1) {
        if (b & 1) result ^= a;
        a = GFMul2(a);
    }
    return result;
}

int CAES::getNumFromSBox(int index) { return kSBox[index & 0xff]; }
int CAES::getNumFromS1Box(int index) { return kS1Box.v[index & 0xff]; }

// Fills the state column by column: byte 4 goes to row 0, column 1, and byte 5 to row 1, column 1.
// convertArrayToStr must use the same mapping.
void CAES::convertToIntArray(const uint8_t* block) {
    for (int i = 0; i < 16; ++i) m_state[i % 4][i / 4] = block[i];
}

void CAES::convertArrayToStr(uint8_t* block) const {
    for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(m_state[i % 4][i / 4]);
}

void CAES::encryptBlock(uint8_t* block) {
    convertToIntArray(block);
    addRoundKey(0);
    for (int round = 1; round < 10; ++round) {
        subBytes();
        shiftRows();
        mixColumns();
        addRoundKey(round);
    }
    // The last round leaves out mixColumns, as the AES standard requires; decryptBlock relies on
    // that.
    subBytes();
    shiftRows();
    addRoundKey(10);
    convertArrayToStr(block);
}

// Undoes encryptBlock with the round keys taken from 10 down to 0. Within a round the key must be
// removed before deMixColumns, because encryption added it after mixing.
void CAES::decryptBlock(uint8_t* block) {
    convertToIntArray(block);
    addRoundKey(10);
    for (int round = 9; round > 0; --round) {
        deShiftRows();
        deSubBytes();
        addRoundKey(round);
        deMixColumns();
    }
    deShiftRows();
    deSubBytes();
    addRoundKey(0);
    convertArrayToStr(block);
}
