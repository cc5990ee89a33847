#pragma once

#include "util/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <memory>

struct evp_pkey_st; // OpenSSL's EVP_PKEY, kept out of this header

namespace tarvex
{

// The symmetric key of a paired session: 32 raw bytes, written as Base64 text.
class SessionKey
{
public:
    static constexpr qsizetype kSize = 32;

    // Fails unless the text is strict Base64 of exactly 32 bytes.
    static Result<SessionKey> fromText(const QString &base64);
    QString text() const;
    const unsigned char *data() const { return m_bytes.data(); }
    QByteArrayView bytes() const { return QByteArrayView(m_bytes.data(), kSize); }

private:
    SessionKey() = default;
    std::array<unsigned char, kSize> m_bytes{};
};

// One X25519 private key (and so its public key). Null when it could not be made.
class X25519KeyPair
{
public:
    static constexpr qsizetype kKeySize = 32;

    X25519KeyPair() = default;
    static X25519KeyPair generate();
    // For known keys; null unless privateKey is 32 bytes.
    static X25519KeyPair fromPrivateKey(QByteArrayView privateKey);

    bool isNull() const { return !m_key; }
    QByteArray publicKey() const; // raw 32 bytes, empty when null

private:
    friend class CryptoService;
    struct Free {
        void operator()(evp_pkey_st *key) const;
    };
    explicit X25519KeyPair(evp_pkey_st *key);
    std::unique_ptr<evp_pkey_st, Free> m_key;
};

// Session cryptography for the peer link: X25519 agreement, HKDF session keys, the six digit
// code both users compare, and AES-256-GCM sealing of every line. Holds no state, so one
// instance serves every connection and thread.
class CryptoService
{
public:
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // 32 random bytes as Base64 (44 characters); empty if the random source fails.
    QString generateSessionKey() const;

    X25519KeyPair generateEphemeralKeyPair() const;
    QString publicKeyBase64(const X25519KeyPair &pair) const;
    Result<QByteArray> sharedSecretBytes(const X25519KeyPair &own,
                                         const QString &peerPublicKeyBase64) const;
    // HKDF-SHA-256 of the shared secret to the 32 byte session key, as Base64.
    QString deriveSessionKey(const QByteArray &sharedSecret) const;
    // The same on both sides whatever order the public keys are given in.
    QString deriveSasCode(const QByteArray &sharedSecret, const QString &publicKeyA,
                          const QString &publicKeyB) const;

    // Sealed text is Base64(nonce || ciphertext || tag).
    Result<QString> encryptString(const QString &plaintext, const QString &sessionKeyText) const;
    Result<QString> decryptString(const QString &encrypted, const QString &sessionKeyText) const;
    // The per-line paths: seal appends the sealed text to outBase64 (unchanged on failure);
    // open gives the plaintext bytes, which are checked to be UTF-8.
    bool seal(QByteArrayView plaintextUtf8, const SessionKey &key, QByteArray &outBase64) const;
    Result<QByteArray> open(QByteArrayView sealedBase64, const SessionKey &key) const;

    // Empty on failure.
    static QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info,
                                 int length);
    // Six decimal digits from the first four bytes of a digest.
    static QString sasCodeFromDigest(QByteArrayView digest);
};

} // namespace tarvex
