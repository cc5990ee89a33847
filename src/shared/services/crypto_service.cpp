#include "crypto_service.h"

#include "util/base64.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace tarvex
{

namespace
{

template<auto FreeFunction> struct FreeWith {
    template<typename T> void operator()(T *handle) const { FreeFunction(handle); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;

constexpr qsizetype kSealOverhead = CryptoService::kNonceSize + CryptoService::kTagSize;
constexpr char kSessionKeyInfo[] = "tarvex-session-key-v1";

unsigned char *ucharData(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

const unsigned char *ucharData(QByteArrayView bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.data());
}

// A failed OpenSSL call leaves entries in the thread's error queue; they must not be mistaken
// for errors of later, unrelated calls (Qt's TLS code reads the same queue).
Status opensslFailure(const char *message)
{
    ERR_clear_error();
    return Status::failure(QString::fromLatin1(message));
}

// The text is Base64 only if it is Latin-1; anything else turns into '?' and is rejected.
std::optional<QByteArray> decodeText(const QString &text)
{
    return base64::decodeStrict(text.toLatin1());
}

// Decrypts nonce || ciphertext || tag in place; false unless the tag verifies.
bool decryptInPlace(QByteArray &sealed, const SessionKey &key)
{
    const qsizetype size = sealed.size() - kSealOverhead;
    if (size > INT_MAX)
        return false;
    unsigned char *nonce = ucharData(sealed);
    unsigned char *body = nonce + CryptoService::kNonceSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int tail = 0;
    return ctx &&
           EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
           EVP_DecryptUpdate(ctx.get(), body, &written, body, static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, CryptoService::kTagSize,
                               body + size) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), body + written, &tail) == 1;
}

} // namespace

Result<SessionKey> SessionKey::fromText(const QString &base64)
{
    const std::optional<QByteArray> raw = decodeText(base64);
    if (!raw || raw->size() != kSize)
        return Result<SessionKey>::failure(
            QStringLiteral("The session key is not Base64 of 32 bytes."));
    SessionKey key;
    std::memcpy(key.m_bytes.data(), raw->constData(), kSize);
    return key;
}

QString SessionKey::text() const
{
    return QString::fromLatin1(base64::encode(bytes()));
}

void X25519KeyPair::Free::operator()(evp_pkey_st *key) const
{
    EVP_PKEY_free(key);
}

X25519KeyPair::X25519KeyPair(evp_pkey_st *key) : m_key(key)
{
    if (!key)
        ERR_clear_error();
}

X25519KeyPair X25519KeyPair::generate()
{
    return X25519KeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
}

X25519KeyPair X25519KeyPair::fromPrivateKey(QByteArrayView privateKey)
{
    if (privateKey.size() != kKeySize)
        return {};
    return X25519KeyPair(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ucharData(privateKey), kKeySize));
}

QByteArray X25519KeyPair::publicKey() const
{
    QByteArray raw(kKeySize, Qt::Uninitialized);
    size_t size = kKeySize;
    if (!m_key || EVP_PKEY_get_raw_public_key(m_key.get(), ucharData(raw), &size) != 1 ||
        size != kKeySize) {
        ERR_clear_error();
        return {};
    }
    return raw;
}

QString CryptoService::generateSessionKey() const
{
    std::array<unsigned char, SessionKey::kSize> raw;
    if (RAND_bytes(raw.data(), raw.size()) != 1) {
        ERR_clear_error();
        return {};
    }
    return QString::fromLatin1(base64::encode(QByteArrayView(raw.data(), raw.size())));
}

X25519KeyPair CryptoService::generateEphemeralKeyPair() const
{
    return X25519KeyPair::generate();
}

QString CryptoService::publicKeyBase64(const X25519KeyPair &pair) const
{
    return QString::fromLatin1(base64::encode(pair.publicKey()));
}

Result<QByteArray> CryptoService::sharedSecretBytes(const X25519KeyPair &own,
                                                    const QString &peerPublicKeyBase64) const
{
    const std::optional<QByteArray> peerRaw = decodeText(peerPublicKeyBase64);
    if (!peerRaw || peerRaw->size() != X25519KeyPair::kKeySize)
        return Status::failure(QStringLiteral("The peer's public key is not Base64 of 32 bytes."));
    const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ucharData(*peerRaw),
                                                X25519KeyPair::kKeySize));
    const PkeyCtx ctx(peer && !own.isNull()
                          ? EVP_PKEY_CTX_new_from_pkey(nullptr, own.m_key.get(), nullptr)
                          : nullptr);
    QByteArray secret(X25519KeyPair::kKeySize, Qt::Uninitialized);
    size_t size = secret.size();
    // OpenSSL refuses an all-zero result, which is what a low-order peer key produces.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), ucharData(secret), &size) != 1 || size != size_t(secret.size()))
        return opensslFailure("The key agreement failed.");
    return secret;
}

QString CryptoService::deriveSessionKey(const QByteArray &sharedSecret) const
{
    const QByteArray key =
        hkdfSha256(sharedSecret, {}, QByteArrayView(kSessionKeyInfo), SessionKey::kSize);
    return QString::fromLatin1(base64::encode(key));
}

QString CryptoService::deriveSasCode(const QByteArray &sharedSecret, const QString &publicKeyA,
                                     const QString &publicKeyB) const
{
    const auto [first, second] = std::minmax(publicKeyA, publicKeyB);
    QByteArray message = (first + QLatin1Char('|') + second).toUtf8();
    message += sharedSecret;
    return sasCodeFromDigest(QCryptographicHash::hash(message, QCryptographicHash::Sha256));
}

Result<QString> CryptoService::encryptString(const QString &plaintext,
                                             const QString &sessionKeyText) const
{
    const Result<SessionKey> key = SessionKey::fromText(sessionKeyText);
    if (!key)
        return key.status();
    QByteArray sealed;
    if (!seal(plaintext.toUtf8(), key.value(), sealed))
        return Status::failure(QStringLiteral("The message could not be encrypted."));
    return QString::fromLatin1(sealed);
}

Result<QString> CryptoService::decryptString(const QString &encrypted,
                                             const QString &sessionKeyText) const
{
    const Result<SessionKey> key = SessionKey::fromText(sessionKeyText);
    if (!key)
        return key.status();
    const Result<QByteArray> plain = open(encrypted.toLatin1(), key.value());
    if (!plain)
        return plain.status();
    return QString::fromUtf8(plain.value());
}

bool CryptoService::seal(QByteArrayView plaintextUtf8, const SessionKey &key,
                         QByteArray &outBase64) const
{
    const qsizetype size = plaintextUtf8.size();
    if (size > INT_MAX - kSealOverhead)
        return false;
    QByteArray sealed(size + kSealOverhead, Qt::Uninitialized);
    unsigned char *nonce = ucharData(sealed);
    unsigned char *body = nonce + kNonceSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int tail = 0;
    if (!ctx || RAND_bytes(nonce, kNonceSize) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &written, ucharData(plaintextUtf8),
                          static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + written, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + size) != 1) {
        ERR_clear_error();
        return false;
    }
    base64::encodeAppend(sealed, outBase64);
    return true;
}

Result<QByteArray> CryptoService::open(QByteArrayView sealedBase64, const SessionKey &key) const
{
    QByteArray buffer;
    if (!base64::decodeStrictInto(sealedBase64, buffer))
        return Status::failure(QStringLiteral("The encrypted message is not valid Base64."));
    if (buffer.size() < kSealOverhead)
        return Status::failure(QStringLiteral("The encrypted message is too short."));
    if (!decryptInPlace(buffer, key))
        return opensslFailure("The message could not be decrypted: wrong key or damaged data.");
    buffer.chop(kTagSize);
    buffer.remove(0, kNonceSize); // moves the start pointer only, the plaintext stays put
    if (!buffer.isValidUtf8())
        return Status::failure(QStringLiteral("The decrypted message is not valid UTF-8."));
    return buffer;
}

QByteArray CryptoService::hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info,
                                     int length)
{
    const Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    const KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx || length <= 0)
        return {};
    char digest[] = "SHA256";
    const auto octets = [](const char *name, QByteArrayView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<char *>(bytes.data()),
                                                 size_t(bytes.size()));
    };
    // An empty salt or info is the same as none; leaving them out spares OpenSSL empty buffers.
    std::array<OSSL_PARAM, 5> params;
    size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = octets(OSSL_KDF_PARAM_KEY, ikm);
    if (!salt.isEmpty())
        params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.isEmpty())
        params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[count] = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), ucharData(out), size_t(length), params.data()) != 1) {
        ERR_clear_error();
        return {};
    }
    return out;
}

QString CryptoService::sasCodeFromDigest(QByteArrayView digest)
{
    if (digest.size() < 4)
        return {};
    const quint32 value = qFromBigEndian<quint32>(digest.data()) & 0x7FFFFFFFu;
    return QStringLiteral("%1").arg(value % 1000000u, 6, 10, QLatin1Char('0'));
}

} // namespace tarvex
