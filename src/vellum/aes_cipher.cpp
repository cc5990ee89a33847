#include "aes_cipher.h"

#include "errors.h"
#include "format.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>

namespace tarvex::vellum {

namespace {
const QString kBadKey = QStringLiteral("The encryption key has to be a 32 byte (256 bit) array.");
const QString kBadPadding = QStringLiteral("Invalid or corrupted pad block");
} // namespace

Result<std::shared_ptr<AesCipher>> AesCipher::create(const QByteArray &key)
{
    if (key.size() != format::kAesKeySize)
        return Result<std::shared_ptr<AesCipher>>::failure(kBadKey);
    std::shared_ptr<AesCipher> cipher(new AesCipher());
    std::memcpy(cipher->m_key, key.constData(), sizeof cipher->m_key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(cipher->m_key, sizeof cipher->m_key, digest);
    cipher->m_keyChecksum = static_cast<uint32_t>(crc32(0, digest, sizeof digest));
    cipher->m_ctx = EVP_CIPHER_CTX_new();
    if (!cipher->m_ctx)
        return Result<std::shared_ptr<AesCipher>>::failure(QStringLiteral("Out of memory."));
    return cipher;
}

AesCipher::~AesCipher()
{
    EVP_CIPHER_CTX_free(m_ctx);
    OPENSSL_cleanse(m_key, sizeof m_key);
}

void AesCipher::encrypt(const char *plain, qsizetype size, QByteArray &out)
{
    const qsizetype start = out.size();
    const qsizetype padded = (size / format::kAesBlockSize + 1) * format::kAesBlockSize;
    out.resize(start + format::kIvSize + padded);
    auto *iv = reinterpret_cast<unsigned char *>(out.data() + start);
    auto *dst = iv + format::kIvSize;
    int written = 0;
    int tail = 0;
    if (RAND_bytes(iv, format::kIvSize) != 1
        || EVP_EncryptInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, m_key, iv) != 1
        || EVP_EncryptUpdate(m_ctx, dst, &written, reinterpret_cast<const unsigned char *>(plain),
                             static_cast<int>(size))
               != 1
        || EVP_EncryptFinal_ex(m_ctx, dst + written, &tail) != 1)
        throw FormatError(QStringLiteral("Encryption failed."));
    out.resize(start + format::kIvSize + written + tail);
}

void AesCipher::decrypt(const char *data, qsizetype size, QByteArray &out)
{
    const qsizetype cipherSize = size - format::kIvSize;
    if (cipherSize <= 0 || cipherSize % format::kAesBlockSize != 0)
        throw FormatError(kBadPadding);
    // OpenSSL asks for room for one block more than the input.
    if (out.size() < cipherSize + format::kAesBlockSize)
        out.resize(cipherSize + format::kAesBlockSize);
    const auto *iv = reinterpret_cast<const unsigned char *>(data);
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, m_key, iv) != 1
        || EVP_DecryptUpdate(m_ctx, dst, &written, iv + format::kIvSize,
                             static_cast<int>(cipherSize))
               != 1
        || EVP_DecryptFinal_ex(m_ctx, dst + written, &tail) != 1)
        throw FormatError(kBadPadding);
    out.resize(written + tail);
}

} // namespace tarvex::vellum
