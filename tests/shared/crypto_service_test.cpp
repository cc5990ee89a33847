#include "shared/services/crypto_service.h"
#include "support/test_util.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarvex;
using tarvex::test::fromHex;

namespace
{

QString toText(const QByteArray &bytes)
{
    return QString::fromLatin1(base64::encode(bytes));
}

QByteArray byteRange(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += static_cast<char>(first + i);
    return bytes;
}

// RFC 7748 section 6.1.
const char kAlicePrivate[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char kAlicePublic[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char kBobPrivate[] = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char kBobPublic[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char kShared[] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

class CryptoServiceTest : public ::testing::Test
{
protected:
    CryptoService crypto;
    const QString key = crypto.generateSessionKey();
};

} // namespace

TEST_F(CryptoServiceTest, X25519MatchesRfc7748Vectors)
{
    struct Case {
        const char *scalar;
        const char *u;
        const char *output;
    };
    // The second u has its top bit set, which X25519 has to ignore.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case &c : cases) {
        const X25519KeyPair pair = X25519KeyPair::fromPrivateKey(fromHex(c.scalar));
        ASSERT_FALSE(pair.isNull());
        const Result<QByteArray> secret = crypto.sharedSecretBytes(pair, toText(fromHex(c.u)));
        ASSERT_TRUE(secret.ok()) << secret.error().toStdString();
        EXPECT_EQ(secret.value().toHex(), c.output);
    }
}

TEST_F(CryptoServiceTest, AliceAndBobAgreeAsInRfc7748)
{
    const X25519KeyPair alice = X25519KeyPair::fromPrivateKey(fromHex(kAlicePrivate));
    const X25519KeyPair bob = X25519KeyPair::fromPrivateKey(fromHex(kBobPrivate));
    EXPECT_EQ(crypto.publicKeyBase64(alice), toText(fromHex(kAlicePublic)));
    EXPECT_EQ(crypto.publicKeyBase64(bob), toText(fromHex(kBobPublic)));

    const Result<QByteArray> aliceSide =
        crypto.sharedSecretBytes(alice, toText(fromHex(kBobPublic)));
    const Result<QByteArray> bobSide = crypto.sharedSecretBytes(bob, toText(fromHex(kAlicePublic)));
    ASSERT_TRUE(aliceSide.ok() && bobSide.ok());
    EXPECT_EQ(aliceSide.value().toHex(), kShared);
    EXPECT_EQ(bobSide.value().toHex(), kShared);
}

TEST_F(CryptoServiceTest, KeyAgreementRejectsBadPeerKeys)
{
    const X25519KeyPair own = crypto.generateEphemeralKeyPair();
    const QString cases[] = {
        QString(),
        QStringLiteral("not base64"),
        toText(QByteArray(31, 'k')),
        toText(QByteArray(33, 'k')),
        toText(fromHex(kBobPublic)).insert(4, u' '),
        toText(QByteArray(32, '\0')), // low order: the secret would be all zeros
    };
    for (const QString &peer : cases) {
        SCOPED_TRACE(peer.toStdString());
        EXPECT_FALSE(crypto.sharedSecretBytes(own, peer).ok());
    }
    EXPECT_FALSE(crypto.sharedSecretBytes(X25519KeyPair(), toText(fromHex(kBobPublic))).ok());
    EXPECT_TRUE(X25519KeyPair::fromPrivateKey(QByteArray(31, 'k')).isNull());
}

TEST_F(CryptoServiceTest, HkdfMatchesRfc5869)
{
    struct Case {
        QByteArray ikm;
        QByteArray salt;
        QByteArray info;
        int length;
        const char *okm;
    };
    const Case cases[] = {
        {QByteArray(22, '\x0b'), byteRange(0x00, 13), byteRange(0xf0, 10), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {byteRange(0x00, 80), byteRange(0x60, 80), byteRange(0xb0, 80), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {QByteArray(22, '\x0b'),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CryptoService::hkdfSha256(c.ikm, c.salt, c.info, c.length).toHex(), c.okm);
}

TEST_F(CryptoServiceTest, SasCodeTakesTheFirstFourBytesModuloAMillion)
{
    struct Case {
        const char *digestStart;
        const char *code;
    };
    const Case cases[] = {
        {"80000000", "000000"}, // the top bit is dropped
        {"000f4240", "000000"}, {"000f4241", "000001"},
        {"ffffffff", "483647"}, {"12345678", "419896"},
    };
    for (const Case &c : cases) {
        const QByteArray digest = fromHex(c.digestStart) + QByteArray(28, '\xff');
        EXPECT_EQ(CryptoService::sasCodeFromDigest(digest), QLatin1String(c.code));
    }
}

// Reference values computed separately with Python's hmac and hashlib; the peer has to get
// the same, so a change here breaks pairing.
TEST_F(CryptoServiceTest, SessionKeyAndCodeOfKnownKeysAreFixed)
{
    const QByteArray secret = fromHex(kShared);
    const QString alice = toText(fromHex(kAlicePublic));
    const QString bob = toText(fromHex(kBobPublic));
    EXPECT_EQ(crypto.deriveSessionKey(secret),
              QStringLiteral("oiTLyV6NiBrpUs8Dofvhhk4Zu0DFFZYHRgmJemjUn30="));
    EXPECT_EQ(crypto.deriveSasCode(secret, alice, bob), QStringLiteral("214579"));
    EXPECT_EQ(crypto.deriveSasCode(secret, bob, alice), QStringLiteral("214579"));
}

TEST_F(CryptoServiceTest, BothSidesOfAPinPairingDeriveTheSameKeyAndCode)
{
    const X25519KeyPair desktop = crypto.generateEphemeralKeyPair();
    const X25519KeyPair phone = crypto.generateEphemeralKeyPair();
    const QString desktopPublic = crypto.publicKeyBase64(desktop);
    const QString phonePublic = crypto.publicKeyBase64(phone);
    ASSERT_EQ(desktopPublic.size(), 44);
    ASSERT_NE(desktopPublic, phonePublic);

    const Result<QByteArray> desktopSecret = crypto.sharedSecretBytes(desktop, phonePublic);
    const Result<QByteArray> phoneSecret = crypto.sharedSecretBytes(phone, desktopPublic);
    ASSERT_TRUE(desktopSecret.ok() && phoneSecret.ok());

    const QString desktopKey = crypto.deriveSessionKey(desktopSecret.value());
    EXPECT_EQ(desktopKey.size(), 44);
    EXPECT_EQ(desktopKey, crypto.deriveSessionKey(phoneSecret.value()));
    const QString desktopCode =
        crypto.deriveSasCode(desktopSecret.value(), desktopPublic, phonePublic);
    EXPECT_EQ(desktopCode, crypto.deriveSasCode(phoneSecret.value(), phonePublic, desktopPublic));
    EXPECT_EQ(desktopCode.size(), 6);
    EXPECT_TRUE(std::all_of(desktopCode.begin(), desktopCode.end(),
                            [](QChar c) { return c >= u'0' && c <= u'9'; }));
}

TEST_F(CryptoServiceTest, SessionKeyTextMustBe32Bytes)
{
    ASSERT_EQ(key.size(), 44);
    ASSERT_NE(key, crypto.generateSessionKey());
    const Result<SessionKey> parsed = SessionKey::fromText(key);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().text(), key);

    const QString bad[] = {QString(), toText(QByteArray(31, 'k')), toText(QByteArray(33, 'k')),
                           QString(key).replace(0, 1, u'*')};
    for (const QString &text : bad) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(SessionKey::fromText(text).ok());
        EXPECT_FALSE(crypto.encryptString(QStringLiteral("hi"), text).ok());
        EXPECT_FALSE(
            crypto.decryptString(crypto.encryptString(QStringLiteral("hi"), key).value(), text)
                .ok());
    }
}

TEST_F(CryptoServiceTest, EncryptionIsRandomizedAndBothTextsDecrypt)
{
    const QString plain = QStringLiteral("Grüße – 剪贴板 😀");
    const Result<QString> first = crypto.encryptString(plain, key);
    const Result<QString> second = crypto.encryptString(plain, key);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(crypto.decryptString(first.value(), key).value(), plain);
    EXPECT_EQ(crypto.decryptString(second.value(), key).value(), plain);
}

TEST_F(CryptoServiceTest, EmptyTextSealsToNonceAndTagOnly)
{
    const Result<QString> sealed = crypto.encryptString(QString(), key);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed.value().size(), 40);
    const Result<QString> opened = crypto.decryptString(sealed.value(), key);
    ASSERT_TRUE(opened.ok()) << opened.error().toStdString();
    EXPECT_EQ(opened.value(), QString());
}

// AES-256-GCM test cases 13 and 14 of McGrew and Viega (zero key and nonce), laid out as
// nonce || ciphertext || tag: pins both the cipher and the wire layout.
TEST_F(CryptoServiceTest, OpensPublishedGcmVectors)
{
    const QString zeroKey = toText(QByteArray(32, '\0'));
    const QString empty =
        toText(QByteArray(12, '\0') + fromHex("530f8afbc74536b9a963b4f1c4cb738b"));
    const QString block =
        toText(QByteArray(12, '\0') + fromHex("cea7403d4d606b6e074ec5d3baf39d18"
                                              "d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(crypto.decryptString(empty, zeroKey).value(), QString());
    EXPECT_EQ(crypto.decryptString(block, zeroKey).value(), QString(16, QChar(0)));
}

TEST_F(CryptoServiceTest, DecryptionFailures)
{
    const QString sealed = crypto.encryptString(QStringLiteral("clipboard text"), key).value();
    const QByteArray raw = QByteArray::fromBase64(sealed.toLatin1());
    const auto tampered = [&](qsizetype at) {
        QByteArray copy = raw;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return toText(copy);
    };
    const SessionKey sessionKey = SessionKey::fromText(key).value();
    QByteArray notUtf8;
    ASSERT_TRUE(crypto.seal("\xFF\xFE", sessionKey, notUtf8));

    struct Case {
        const char *name;
        QString text;
        QString key;
        const char *reason;
    };
    const Case cases[] = {
        {"27 bytes", toText(QByteArray(27, 'x')), key, "too short"},
        {"wrong key", sealed, crypto.generateSessionKey(), "could not be decrypted"},
        {"nonce changed", tampered(0), key, "could not be decrypted"},
        {"ciphertext changed", tampered(12), key, "could not be decrypted"},
        {"tag changed", tampered(raw.size() - 1), key, "could not be decrypted"},
        {"cut short", toText(raw.chopped(1)), key, "could not be decrypted"},
        {"not UTF-8", QString::fromLatin1(notUtf8), key, "UTF-8"},
        {"not Base64", QStringLiteral("clipboard text!!"), key, "Base64"},
        {"Base64 with a line break", QString(sealed).insert(8, u'\n'), key, "Base64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result<QString> result = crypto.decryptString(c.text, c.key);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().contains(QLatin1String(c.reason)))
            << result.error().toStdString();
    }
}

TEST_F(CryptoServiceTest, SealAppendsAndOpenGivesBackTheBytes)
{
    const SessionKey sessionKey = SessionKey::fromText(key).value();
    QByteArray chunk(1024 * 1024 + 1, Qt::Uninitialized);
    for (qsizetype i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('a' + i % 26);

    QByteArray line("DATA ");
    ASSERT_TRUE(crypto.seal(chunk, sessionKey, line));
    ASSERT_TRUE(line.startsWith("DATA "));
    const QByteArrayView sealed = QByteArrayView(line).sliced(5);
    EXPECT_EQ(sealed.size(), (chunk.size() + 28 + 2) / 3 * 4);

    const Result<QByteArray> opened = crypto.open(sealed, sessionKey);
    ASSERT_TRUE(opened.ok()) << opened.error().toStdString();
    EXPECT_TRUE(opened.value() == chunk);
    // The byte path and the text path share one format.
    EXPECT_TRUE(crypto.decryptString(QString::fromLatin1(sealed), key).value().toUtf8() == chunk);
}
