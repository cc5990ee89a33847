#include "util/base64.h"

#include <QRandomGenerator>

#include <random>

#include <gtest/gtest.h>

using namespace tarvex;

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors)
{
    struct Case {
        const char *bytes;
        const char *text;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        EXPECT_EQ(base64::decodeStrict(c.text), QByteArray(c.bytes));
    }
}

TEST(Base64Test, AgreesWithQtOnRandomDataOfEveryShortLength)
{
    QRandomGenerator random(4648);
    for (int length = 0; length <= 70; ++length) {
        SCOPED_TRACE(length);
        QByteArray bytes(length, Qt::Uninitialized);
        for (char &b : bytes)
            b = static_cast<char>(random.bounded(256));
        const QByteArray text = base64::encode(bytes);
        EXPECT_EQ(text, bytes.toBase64());
        EXPECT_EQ(base64::encodeUrlSafe(bytes), bytes.toBase64(QByteArray::Base64UrlEncoding));
        EXPECT_EQ(base64::decodeStrict(text), bytes);
        EXPECT_EQ(base64::decodeStrict(text),
                  QByteArray::fromBase64(text, QByteArray::AbortOnBase64DecodingErrors));
    }
}

TEST(Base64Test, UrlSafeSwapsOnlyTheTwoSymbols)
{
    const QByteArray bytes = QByteArray::fromHex("fbffbf00");
    EXPECT_EQ(base64::encode(bytes), "+/+/AA==");
    EXPECT_EQ(base64::encodeUrlSafe(bytes), "-_-_AA==");
}

TEST(Base64Test, RejectsAnythingButStrictText)
{
    const QByteArray cases[] = {
        "Zm9vYmF*", // outside the alphabet
        "Zm9vYm-y", // URL-safe alphabet
        "Zm9vYm_y",
        "Zm9v\xC3\xA9Ym", // non-ASCII
        QByteArray("Zm9v\0Ymy", 8),
        "Zm9v Yg=",     // whitespace inside
        "Zm9vYmFy    ", // trailing whitespace OpenSSL would trim
        "    Zm9vYmFy", // leading whitespace OpenSSL would skip
        "Zm9vYmFy\r\n\r\n",
        "Zm9vYg=", // length not a multiple of 4
        "Zm9vY",
        "Zm9vYg==Zg==", // padding in the middle
        "Zm=vYmFy",
        "Zm9vY=g=",
        "Zm9vY===", // too much padding
        "====",
    };
    for (const QByteArray &text : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(base64::decodeStrict(text).has_value());
    }
}

TEST(Base64Test, AppendKeepsTheTextBeforeAndDecodeIntoReusesTheBuffer)
{
    QByteArray out("line:");
    base64::encodeAppend("foobar", out);
    EXPECT_EQ(out, "line:Zm9vYmFy");

    QByteArray buffer;
    buffer.reserve(64);
    const char *storage = buffer.constData();
    ASSERT_TRUE(base64::decodeStrictInto("Zm9vYmE=", buffer));
    EXPECT_EQ(buffer, "fooba");
    EXPECT_EQ(buffer.constData(), storage);
    EXPECT_FALSE(base64::decodeStrictInto("Zm9vYmE", buffer));
    EXPECT_TRUE(buffer.isEmpty());
}

namespace {

// What strict decoding must give: the standard alphabet only, a length that is a multiple of
// 4 and "=" only as the last one or two characters; then Qt's decoding of it.
std::optional<QByteArray> strictReference(const QByteArray &text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    const qsizetype padding = text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0;
    static const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (qsizetype i = 0; i < text.size() - padding; ++i)
        if (!alphabet.contains(text[i]))
            return std::nullopt;
    return QByteArray::fromBase64(text);
}

} // namespace

// Encodings of random data, then bent: a byte replaced by any value, "=" put anywhere, a
// character added or taken away. The decoder takes and refuses exactly what the rules say.
TEST(Base64Test, TakesAndRefusesWhatTheRulesSayOnBentRandomText)
{
    std::mt19937 random(20270104);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray data(qsizetype(random() % 40), Qt::Uninitialized);
        for (char &c : data)
            c = char(random());
        QByteArray text = data.toBase64();
        switch (random() % 5) {
        case 0: break; // as it is
        case 1:
            if (!text.isEmpty())
                text[qsizetype(random() % text.size())] = char(random());
            break;
        case 2:
            if (!text.isEmpty())
                text[qsizetype(random() % text.size())] = '=';
            break;
        case 3: text.insert(qsizetype(random() % (text.size() + 1)), char(random())); break;
        case 4:
            if (!text.isEmpty())
                text.remove(qsizetype(random() % text.size()), 1);
            break;
        }
        SCOPED_TRACE(text.toBase64().toStdString());
        const std::optional<QByteArray> expected = strictReference(text);
        EXPECT_EQ(base64::decodeStrict(text), expected);
        (expected ? accepted : refused) += 1;
    }
    EXPECT_GT(accepted, 4000);
    EXPECT_GT(refused, 4000);
}
