#pragma once

#include "util/result.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarvex::vellum {

// AES-256-CBC with PKCS#7 padding for the values of an encrypted box, and the key checksum
// that seeds its frames' CRC-32. One instance per key; not thread-safe (it reuses one context).
class AesCipher
{
public:
    static Result<std::shared_ptr<AesCipher>> create(const QByteArray &key);
    ~AesCipher();

    // CRC-32 of the SHA-256 digest of the key.
    uint32_t keyChecksum() const { return m_keyChecksum; }

    // Appends a fresh random IV and the ciphertext of plain to out.
    void encrypt(const char *plain, qsizetype size, QByteArray &out);
    // Decrypts IV + ciphertext into out (resized to the plain size); throws FormatError on a
    // bad length or bad padding.
    void decrypt(const char *data, qsizetype size, QByteArray &out);

private:
    AesCipher() = default;
    unsigned char m_key[32] = {};
    uint32_t m_keyChecksum = 0;
    EVP_CIPHER_CTX *m_ctx = nullptr;
};

} // namespace tarvex::vellum
