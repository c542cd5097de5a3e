#pragma once
// AES-128 (FIPS-197) in electronic-codebook mode, in place, block by block.
// The host protocol uses it to decrypt the protected payloads of a few
// account, login and clock commands. This is obfuscation the host protocol
// requires, not a security boundary: the key is shared by every device.
//
// The key is 16 ASCII characters: the system property "persist.zelvo.aeskey"
// when it holds exactly 16 characters, else the built-in default; it is read
// once per process. The key is never logged. An object keeps its own key schedule, so objects may be used
// on different threads at once; one object is not thread-safe.
#include <cstdint>
#include <string>

class CAES {
public:
    CAES();
    // A raw 16-byte key (tests, and the key from the setting).
    explicit CAES(const uint8_t key[16]);

    // Encrypts / decrypts `len` bytes in place. A length of 0 or not a multiple
    // of 16 leaves the buffer unchanged and prints a message to standard output.
    void Aes(uint8_t* buf, int len);
    void DeAes(uint8_t* buf, int len);

    static bool checkKeyLen(int len) { return len == 16; }

    // The key the parameterless constructor uses (setting or default), read
    // from the setting on first use.
    static std::string configuredKey();
    // Tests: read the setting again on next use.
    static void resetKeyCacheForTesting();

    // FIPS-197 steps on the state (row, column).
    void extendKey();
    void addRoundKey(int round);
    void subBytes();
    void deSubBytes();
    void shiftRows();
    void deShiftRows();
    void mixColumns();
    void deMixColumns();
    static int GFMul2(int s);
    static int GFMul3(int s);
    static int GFMul4(int s);
    static int GFMul8(int s);
    static int GFMul9(int s);
    static int GFMul11(int s);
    static int GFMul12(int s);
    static int GFMul13(int s);
    static int GFMul14(int s);
    static int GFMul(int n, int s);
    static int getNumFromSBox(int index);
    static int getNumFromS1Box(int index);
    void convertToIntArray(const uint8_t* block);
    void convertArrayToStr(uint8_t* block) const;

private:
    void encryptBlock(uint8_t* block);
    void decryptBlock(uint8_t* block);

    uint8_t m_key[17] = {};
    uint32_t m_w[44] = {};
    int m_state[4][4] = {};
};
